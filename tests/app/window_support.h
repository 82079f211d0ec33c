// Shared by the widget tests: a home folder with Wine's system32 holding
// fixture files, the window's controls by name, the window model read as
// one value, and a way to answer a modal message box.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QMessageBox>
#include <QObject>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/Browser.h"
#include "model/QuandelWindow.h"
#include "support/test_files.h"

namespace apptest {

// A temporary home folder; while it lives, HOME points at it.
class TempHome {
 public:
  // `system32` lists the fixtures to copy into .wine/drive_c/windows/system32;
  // with `withWine` false there is no .wine folder at all.
  explicit TempHome(const std::vector<std::string>& system32 = {}, bool withWine = true);
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  std::string Home() const;
  std::string System32() const;
  // Writes a file of `bytes` text into `folder`, a path relative to home.
  void Write(const std::string& relative, const std::string& bytes) const;

 private:
  ostrintest::TempDir dir_;
  QByteArray oldHome_;
  bool hadHome_;
};

// A length of the layout, `twips`, in pixels of a screen of `dpi` logical
// dots per inch: 1440 twips to the inch.
int Pixels(int twips, int dpi);

// The names File1 lists, in its order.
std::vector<std::string> Names(const ostrin::FileList& list);

// Everything the window shows about the last pick.
struct Shown {
  std::string caption, version, details, exportsCaption, importsCaption;
  std::vector<std::string> exports;
  std::vector<std::string> imports;  // "function (dll)"
  bool operator==(const Shown&) const = default;
};
Shown Read(const ostrin::QuandelWindow& frm);
void PrintTo(const Shown& s, std::ostream* os);

// True when `shown` is `added` sorted ascending by `column` (0 the
// function, 1 the DLL) without regard to ASCII case, rows with equal keys
// in the order they were added.
::testing::AssertionResult SortedStably(const std::vector<ostrin::ImportRow>& added,
                                        const std::vector<ostrin::ImportRow>& shown, int column);

// Runs `act`; the modal message box it opens is handed to `answer`, then
// closed with OK. Fails the test when no box appears within five seconds.
void AnswerMessageBox(const std::function<void()>& act, const std::function<void(QMessageBox&)>& answer);

// Runs the event loop until `condition` holds; false when it still does
// not after five seconds.
bool Eventually(const std::function<bool()>& condition);

// Control `name` of `frm`, of type T; the test fails when it is missing.
template <typename T>
T& Control(const QObject& frm, const char* name) {
  T* control = frm.findChild<T*>(QString::fromLatin1(name));
  if (control == nullptr) throw std::runtime_error(std::string("no control ") + name);
  return *control;
}

}  // namespace apptest
