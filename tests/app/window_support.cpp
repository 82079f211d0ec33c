/*
 * Gives the window tests a throwaway home folder and the means to read, compare and wait on a
 * window. A TempHome must exist before the window is built, because it redirects HOME and puts the
 * old value back when it goes. Read gathers a window's texts and rows into one value that tests
 * compare whole, and PrintTo spells that value out when they differ. The sort check and the two
 * waiting helpers report failure after a bounded effort instead of hanging on a condition or
 * message box that never comes.
 */
#include "window_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "support/window_lists.h"

namespace apptest {

namespace fs = std::filesystem;

namespace {
// Has to stay relative: joining an absolute path with the / operator would discard the temporary
// folder in front of it.
constexpr const char* kWineSystem32 = ".wine/drive_c/windows/system32";
}

// The old HOME is saved before the body overwrites it. The flag is needed because qgetenv gives an
// empty value both for an unset variable and for an empty one.
TempHome::TempHome(const std::vector<std::string>& system32, bool withWine)
    : oldHome_(qgetenv("HOME")), hadHome_(qEnvironmentVariableIsSet("HOME")) {
  if (withWine) fs::create_directories(dir_.path() / kWineSystem32);
  // copy_file makes no folders, so naming fixtures while withWine is false throws.
  for (const std::string& name : system32) fs::copy_file(ostrintest::Fixture(name), dir_.path() / kWineSystem32 / name);
  qputenv("HOME", QByteArray::fromStdString(Home()));
}

TempHome::~TempHome() {
  if (hadHome_)
    qputenv("HOME", oldHome_);
  else
    qunsetenv("HOME");
}

// Resolves links in the temporary path so that it can be compared as text with the paths the
// window shows.
std::string TempHome::Home() const { return fs::canonical(dir_.path()).string(); }

std::string TempHome::System32() const { return Home() + "/" + kWineSystem32; }

void TempHome::Write(const std::string& relative, const std::string& bytes) const {
  const fs::path p = fs::path(Home()) / relative;
  fs::create_directories(p.parent_path());
  // The stream is a temporary and closes at the end of this statement, so the bytes are written
  // out before the caller goes on.
  std::ofstream(p, std::ios::binary) << bytes;
}

std::vector<std::string> Names(const ostrin::FileList& list) {
  std::vector<std::string> names;
  for (size_t i = 0; i < list.Count(); ++i) names.push_back(list.Name(i));
  return names;
}

// An inch has 1440 twips. 3192 twips at 96 dpi are 212.8, rounded to 213 pixels.
int Pixels(int twips, int dpi) { return static_cast<int>(std::lround(twips * dpi / 1440.0)); }

Shown Read(const ostrin::QuandelWindow& frm) {
  // The values are matched to Shown's members by position, so this order must follow the
  // declaration.
  Shown s{frm.Caption(), frm.VersionText(), frm.DetailsText(), frm.ExportsCaption(), frm.ImportsCaption(), {}, {}};
  s.exports = ostrintest::ExportRows(frm);
  s.imports = ostrintest::ImportRowTexts(frm);
  return s;
}

void PrintTo(const Shown& s, std::ostream* os) {
  *os << "{caption=" << ::testing::PrintToString(s.caption) << " version=" << ::testing::PrintToString(s.version)
      << " details=" << ::testing::PrintToString(s.details) << " " << s.exportsCaption << " "
      << ::testing::PrintToString(s.exports) << " " << s.importsCaption << " " << ::testing::PrintToString(s.imports)
      << "}";
}

namespace {
// Folds ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
bool SameRow(const ostrin::ImportRow& a, const ostrin::ImportRow& b) {
  return a.function == b.function && a.dll == b.dll;
}
}  // namespace

::testing::AssertionResult SortedStably(const std::vector<ostrin::ImportRow>& added,
                                        const std::vector<ostrin::ImportRow>& shown, int column) {
  // With equal sizes, and each shown row claiming a different added row below, nothing can be
  // missing or doubled.
  if (added.size() != shown.size())
    return ::testing::AssertionFailure() << added.size() << " rows added, " << shown.size() << " shown";
  // Where each shown row came from: the first unused equal row of `added`.
  std::vector<bool> used(added.size(), false);
  std::vector<size_t> from;
  for (const ostrin::ImportRow& r : shown) {
    // Taking the first unused match gives identical rows rising positions, so they never look
    // swapped. If A, b, a were added and A, a, b are shown, the positions are 0, 2, 1; showing a
    // before A would give 2 before 0 and fail.
    size_t i = 0;
    while (i < added.size() && (used[i] || !SameRow(added[i], r))) ++i;
    if (i == added.size()) return ::testing::AssertionFailure() << "row " << r.function << " was never added";
    used[i] = true;
    from.push_back(i);
  }
  // Column 1 sorts by DLL; any other number means the function.
  const auto key = [column](const ostrin::ImportRow& r) {
    return Lower(std::string(column == 1 ? r.dll : r.function));
  };
  for (size_t i = 1; i < shown.size(); ++i) {
    const std::string a = key(shown[i - 1]), b = key(shown[i]);
    if (a > b) return ::testing::AssertionFailure() << "'" << a << "' shown before '" << b << "'";
    if (a == b && from[i - 1] > from[i])
      return ::testing::AssertionFailure() << "rows with key '" << a << "' lost their order";
  }
  return ::testing::AssertionSuccess();
}

bool Eventually(const std::function<bool()>& condition) {
  QElapsedTimer waited;
  waited.start();
  // The condition is tested before any waiting, so one that already holds returns at once.
  while (!condition()) {
    if (waited.elapsed() > 5000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // processEvents returns early when nothing is pending; the short sleep keeps the loop from
    // spinning.
    QThread::msleep(5);
  }
  return true;
}

void AnswerMessageBox(const std::function<void()>& act, const std::function<void(QMessageBox&)>& answer) {
  bool answered = false;
  QElapsedTimer waited;
  waited.start();
  QTimer poll;
  poll.setInterval(10);
  // The act blocks in the message box's own event loop, and this timer fires inside that loop. It
  // must therefore be started before the act.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box != nullptr && box->isVisible()) {
      // Stopped first, so that an answer which runs events cannot bring this handler in a second
      // time.
      poll.stop();
      answered = true;
      answer(*box);
      // The box has to be closed here, or the act would never return.
      box->button(QMessageBox::Ok) != nullptr ? box->button(QMessageBox::Ok)->click() : box->reject();
    } else if (waited.elapsed() > 5000) {
      poll.stop();
      // Close whatever modal is open so the test cannot hang.
      if (QWidget* w = QApplication::activeModalWidget()) w->close();
    }
  });
  poll.start();
  act();
  // Covers an act that returned without showing a box, when the timer is still running.
  poll.stop();
  EXPECT_TRUE(answered) << "no message box was shown";
}

}  // namespace apptest
