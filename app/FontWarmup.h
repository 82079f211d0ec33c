// Fontconfig loads its configuration (dozens of XML files) and its font
// caches the first time anything asks for a font, which in a Qt program is
// the first control that lays out text: about a fifth of the window's start.
// StartFontWarmup queues that load on the ahead thread (app/Ahead.h) before
// QApplication is built; the window builds its controls without text
// meanwhile and calls WaitForFonts before the first one with text.
#pragma once

namespace ostrin {

// Queues fontconfig's load. Call it once in main, before QApplication is
// built; without a thread to be had, Qt loads the fonts when it needs them.
void StartFontWarmup();

// Waits until the load queued by StartFontWarmup is done; returns at once
// when none was queued. A font lookup made while the load runs would load
// everything a second time instead of waiting for it.
void WaitForFonts();

}  // namespace ostrin
