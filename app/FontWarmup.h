// Fonts are loaded ahead of the first control that lays out text, on the
// ahead thread (app/Ahead.h), while the window builds its other controls:
// - fontconfig's configuration (dozens of XML files) and its font caches,
//   which fontconfig loads the first time anything asks for a font;
// - Qt's font database, the list of every installed font that Qt fills
//   from fontconfig at its first font lookup.
// Together they were about a fifth of the window's start.
#pragma once

namespace ostrin {

// Queues fontconfig's load. Call it once, first thing in main; without a
// thread to be had, Qt loads the fonts when it needs them.
void StartFontWarmup();

// Queues the filling of Qt's font database. Call it once the QApplication
// exists, before queuing other work ahead.
void StartFontDatabaseWarmup();

// Waits until the loads queued above are done; returns at once for those
// never queued. A font lookup made while a load runs would do the work a
// second time instead of waiting for it.
void WaitForFonts();

}  // namespace ostrin
