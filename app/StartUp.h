// What the program does at start beyond building its window, kept because
// the start-up target needs it (bench/RESULTS.md, target 5: the window
// shown and painted in at most 1.5 times a bare Qt window's time; the same
// file says what the piece saves and what was tried and dropped). Only
// main() makes it: the window and its controls are built as they would be
// without it.
//
// One piece, leaning on what Qt does inside. When the desktop names no icon
// theme of its own, Qt takes its fallback theme, hicolor, which by the
// freedesktop conventions holds applications' icons and no folders or
// drives. Asked for the folder and drive pictures, Qt still reads hicolor's
// index of some 650 directories (a quarter of the instructions of the
// window's whole start here) before it falls back to its own pictures. With
// no theme of the desktop's own, Qt is given no folder to look for themes
// in, and takes its own pictures at once: the same ones.
#pragma once

namespace ostrin {

class StartUp {
 public:
  // Make it once QApplication is built, before the window.
  StartUp();
};

}  // namespace ostrin
