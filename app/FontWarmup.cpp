#include "app/FontWarmup.h"

#include <fontconfig/fontconfig.h>

#include <system_error>
#include <thread>

namespace ostrin {

namespace {

// Joined by WaitForFonts, or at the latest when the program exits.
struct Warmup {
  std::thread thread;
  ~Warmup() { Join(); }
  void Join() {
    if (thread.joinable()) thread.join();
  }
};

Warmup warmup;

}  // namespace

// FcInit is thread-safe and keeps the first configuration it loads; Qt's
// font database calls it again and then finds it loaded.
void StartFontWarmup() {
  if (warmup.thread.joinable()) return;
  try {
    warmup.thread = std::thread([] { FcInit(); });
  } catch (const std::system_error&) {
    // No thread to be had: Qt loads the configuration when it needs it.
  }
}

void WaitForFonts() { warmup.Join(); }

}  // namespace ostrin
