#include "app/FontWarmup.h"

#include <fontconfig/fontconfig.h>

#include <system_error>

namespace ostrin {

// FcInit is thread-safe and keeps the first configuration it loads; Qt's
// font database calls it again and then finds it loaded.
FontWarmup::FontWarmup() {
  try {
    thread_ = std::thread([] { FcInit(); });
  } catch (const std::system_error&) {
    // No thread to be had: Qt loads the configuration when it needs it.
  }
}

FontWarmup::~FontWarmup() { Wait(); }

void FontWarmup::Wait() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace ostrin
