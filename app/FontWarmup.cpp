#include "app/FontWarmup.h"

#include <fontconfig/fontconfig.h>

#include <future>

#include "app/Ahead.h"

namespace ostrin {

namespace {

std::future<void> configLoaded;

}  // namespace

// FcInit is thread-safe and keeps the first configuration it loads; Qt's
// font database calls it again and then finds it loaded.
void StartFontWarmup() {
  if (!configLoaded.valid()) configLoaded = RunAhead([] { FcInit(); });
}

void WaitForFonts() {
  if (configLoaded.valid()) configLoaded.get();
}

}  // namespace ostrin
