// Fontconfig loads its configuration (dozens of XML files) and its font
// caches the first time anything asks for a font, which in a Qt program is
// the first control that lays out text: about a fifth of the window's start.
// FontWarmup starts that load on another thread before QApplication is
// built, so the two overlap on a machine with more than one core.
#pragma once

#include <thread>

namespace ostrin {

class FontWarmup {
 public:
  FontWarmup();
  ~FontWarmup();
  FontWarmup(const FontWarmup&) = delete;
  FontWarmup& operator=(const FontWarmup&) = delete;

  // Waits until fontconfig has its configuration. Call it before the first
  // control is built: a font lookup that started meanwhile would load the
  // configuration a second time instead of waiting for this one.
  void Wait();

 private:
  std::thread thread_;
};

}  // namespace ostrin
