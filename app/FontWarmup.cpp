#include "app/FontWarmup.h"

#include <fontconfig/fontconfig.h>

#include <QFontDatabase>
#include <QStringList>
#include <future>

#include "app/Ahead.h"

namespace ostrin {

namespace {

std::future<void> configLoaded;
std::future<void> databaseFilled;

}  // namespace

// FcInit is thread-safe and keeps the first configuration it loads; Qt's
// font database calls it again and then finds it loaded.
void StartFontWarmup() {
  if (!configLoaded.valid()) configLoaded = RunAhead([] { FcInit(); });
}

// Qt's font database is guarded by its own lock and may be used from any
// thread; it is filled once, by whichever thread asks first.
void StartFontDatabaseWarmup() {
  if (!databaseFilled.valid()) databaseFilled = RunAhead([] { (void)QFontDatabase::families(); });
}

void WaitForFonts() {
  if (configLoaded.valid()) configLoaded.get();
  if (databaseFilled.valid()) databaseFilled.get();
}

}  // namespace ostrin
