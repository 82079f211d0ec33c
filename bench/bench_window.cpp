// bench_window: Ostrin's window measured from inside, on the platform that
// QT_QPA_PLATFORM names (offscreen for the benchmarks). The window is the
// real one, built from the same library as the program (and linked with
// nothing more than the program is), driven through its controls as a user
// drives it.
//
//   bench_window start [-v] [--plain]
//       builds and shows the window as the program does (the browser opens
//       in HOME's Wine system folder) and exits once it is on screen;
//       --plain leaves out app/StartUp.h, to measure what it saves
//   bench_window pick FILE OTHER [RUNS]
//       opens the folder of FILE, then RUNS times clicks OTHER (a small file
//       in the same folder, not timed) and then FILE, timing the click on
//       FILE until both lists are filled and repainted
//   bench_window folder DIR [RUNS]
//       RUNS times opens DIR from its parent folder, timing the open until
//       the file list is filled and repainted
//
// pick and folder print one line: "median_ms=... min_ms=... max_ms=...
// first_ms=... runs=... ...".
#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Browser.h"
#include "app/ListView.h"
#include "app/StartUp.h"
#include "app/frmQuandel.h"
#include "shown.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "Usage: bench_window start [-v] [--plain]\n"
    "       bench_window pick FILE OTHER [RUNS]\n"
    "       bench_window folder DIR [RUNS]\n";

template <typename T>
T& Control(const QObject& frm, const char* name) {
  T* control = frm.findChild<T*>(QString::fromLatin1(name));
  if (control == nullptr) {
    std::fprintf(stderr, "bench_window: the window has no control %s\n", name);
    std::exit(1);
  }
  return *control;
}

// Runs the event loop's pending work until every counter has seen a paint,
// as the user sees the result; false after ten seconds without.
bool UntilPainted(const std::vector<benchwin::PaintCounter*>& counters) {
  QElapsedTimer waited;
  waited.start();
  for (;;) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (std::all_of(counters.begin(), counters.end(), [](const benchwin::PaintCounter* c) { return c->paints > 0; }))
      return true;
    if (waited.elapsed() > 10000) return false;
  }
}

// A left click at `at` in `w`, delivered as the window system delivers one.
void Click(QWidget* w, QPoint at) {
  const QPointF local(at);
  const QPointF global(w->mapToGlobal(at));
  QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &release);
}

void Settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// The first run is the one in a new process, before the heap has grown.
void PrintTimes(std::vector<double> ms, const std::string& extra) {
  const double first = ms.front();
  std::sort(ms.begin(), ms.end());
  const size_t n = ms.size();
  const double median = n % 2 == 1 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
  std::printf("median_ms=%.3f min_ms=%.3f max_ms=%.3f first_ms=%.3f runs=%zu %s\n", median, ms.front(), ms.back(),
              first, n, extra.c_str());
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int Start(bool verbose) {
  ostrin::frmQuandel frm;
  const int rc = benchwin::ShowUntilPainted(frm);
  if (verbose) {
    const auto& files = Control<ostrin::FileList>(frm, "File1");
    std::fprintf(stderr, "File1 lists %zu files of %s\n", files.Count(), files.Folder().c_str());
  }
  return rc;
}

// The row of `name` in File1, scrolled into view.
QPoint RowCentre(ostrin::FileList& files, const std::string& name) {
  for (size_t i = 0; i < files.Count(); ++i) {
    if (files.Name(i) == name) {
      const QModelIndex index = files.model()->index(static_cast<int>(i), 0);
      files.scrollTo(index);
      Settle();
      return files.visualRect(index).center();
    }
  }
  std::fprintf(stderr, "bench_window: %s is not listed\n", name.c_str());
  std::exit(1);
}

int Pick(const std::string& file, const std::string& other, int runs) {
  namespace fs = std::filesystem;
  const fs::path path = fs::absolute(file);
  const std::string folder = path.parent_path().string();
  ostrin::frmQuandel frm;
  if (benchwin::ShowUntilPainted(frm) != 0) return 1;
  Control<ostrin::FolderList>(frm, "Dir1").SetPath(folder);
  Settle();
  auto& files = Control<ostrin::FileList>(frm, "File1");
  auto& exports = Control<ostrin::ListView>(frm, "lvExports");
  auto& imports = Control<ostrin::ListView>(frm, "lvImports");

  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    Click(files.viewport(), RowCentre(files, fs::path(other).filename().string()));
    Settle();
    const QPoint at = RowCentre(files, path.filename().string());
    benchwin::PaintCounter exportsPainted, importsPainted;
    exports.viewport()->installEventFilter(&exportsPainted);
    imports.viewport()->installEventFilter(&importsPainted);

    const Clock::time_point start = Clock::now();
    Click(files.viewport(), at);
    const bool painted = UntilPainted({&exportsPainted, &importsPainted});
    const Clock::time_point end = Clock::now();

    exports.viewport()->removeEventFilter(&exportsPainted);
    imports.viewport()->removeEventFilter(&importsPainted);
    if (!painted || frm.FileName() != path.filename().string()) {
      std::fprintf(stderr, "bench_window: the pick of %s did not show (painted %d/%d, picked '%s')\n", file.c_str(),
                   exportsPainted.paints, importsPainted.paints, frm.FileName().c_str());
      return 1;
    }
    times.push_back(Ms(end - start));
  }
  PrintTimes(times, "exports=" + std::to_string(frm.ExportCount()) + " imports=" + std::to_string(frm.ImportCount()));
  return 0;
}

int Folder(const std::string& dir, int runs) {
  namespace fs = std::filesystem;
  const std::string folder = fs::canonical(dir).string();
  const std::string parent = fs::path(folder).parent_path().string();
  ostrin::frmQuandel frm;
  if (benchwin::ShowUntilPainted(frm) != 0) return 1;
  auto& folders = Control<ostrin::FolderList>(frm, "Dir1");
  auto& files = Control<ostrin::FileList>(frm, "File1");

  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    folders.SetPath(parent);
    Settle();
    benchwin::PaintCounter listPainted;
    files.viewport()->installEventFilter(&listPainted);

    // What a double-click on the folder in Dir1 does.
    const Clock::time_point start = Clock::now();
    folders.SetPath(folder);
    const bool painted = UntilPainted({&listPainted});
    const Clock::time_point end = Clock::now();

    files.viewport()->removeEventFilter(&listPainted);
    if (!painted || files.Folder() != folder) {
      std::fprintf(stderr, "bench_window: %s did not show\n", folder.c_str());
      return 1;
    }
    times.push_back(Ms(end - start));
  }
  PrintTimes(times, "files=" + std::to_string(files.Count()));
  return 0;
}

int Runs(int argc, char** argv, int at, int fallback) {
  if (argc <= at) return fallback;
  const int n = std::atoi(argv[at]);
  return n > 0 ? n : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view cmd = argc > 1 ? argv[1] : "";
  bool verbose = false, plain = false, startArgs = cmd == "start";
  for (int i = 2; cmd == "start" && i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-v")
      verbose = true;
    else if (arg == "--plain")
      plain = true;
    else
      startArgs = false;
  }
  // As app/main.cpp starts the program.
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(ostrin::kAppTitle));
  std::optional<ostrin::StartUp> startUp;
  if (!plain) startUp.emplace();
  if (cmd == "start" && startArgs) return Start(verbose);
  if (cmd == "pick" && argc >= 4 && argc <= 5) return Pick(argv[2], argv[3], Runs(argc, argv, 4, 10));
  if (cmd == "folder" && argc >= 3 && argc <= 4) return Folder(argv[2], Runs(argc, argv, 3, 10));
  std::fputs(kUsage, stderr);
  return 2;
}
