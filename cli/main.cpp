// ostrin-report FILE...: the window's clipboard report for each FILE, on
// standard output, for scripts.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/MemoryWindow.h"
#include "inspect/Pipeline.h"
#include "report/Report.h"

#ifndef OSTRIN_VERSION
#define OSTRIN_VERSION "0.0.0"
#endif

namespace {

constexpr const char* kUsage =
    "Usage: ostrin-report [--help] [--version] [--] FILE...\n"
    "\n"
    "Prints for each FILE (a Windows EXE or DLL) the report that Ostrin's\n"
    "\"Copy To Clipboard\" makes: the title, the version summary, the header\n"
    "flags, image base and section names, the exported names, and the\n"
    "functions imported by name with their DLL. The text is UTF-8 with CR LF\n"
    "line ends, byte for byte what the clipboard holds.\n"
    "\n"
    "Exit status: 0 when every FILE could be opened, 1 when one could not\n"
    "(its report is still printed, with the error text), 2 on a usage error.\n";

// The folder File1 would list and the name it would select for `arg`, so
// that the pipeline opens exactly `arg`: a relative path is put behind the
// current folder, and nothing else is changed. Collapsing "dir/.." would
// name another file where dir is a link, and dropping a trailing "/" would
// open a file that the path, as given, does not name.
void SplitPick(const std::string& arg, std::string& folder, std::string& name) {
  std::string path = arg;
  if (!path.starts_with('/')) {
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    // A current folder that is gone still opens relative names.
    std::string cwd = ec ? std::string(1, '.') : here.string();
    if (!cwd.ends_with('/')) cwd += '/';
    path = cwd.append(arg);
  }
  // FullPath puts the "/" back between the two.
  const size_t slash = path.rfind('/');
  folder = path.substr(0, slash);
  name = path.substr(slash + 1);
}

// The last file's window, still reachable at exit so that leak checkers do
// not count it; volatile so that the store is never optimised away.
ostrin::MemoryWindow* volatile gLastWindow = nullptr;

// Standard output through a buffer of our own: a report is handed over in
// small pieces, each a copy into the buffer rather than a locked call into
// stdio.
class Output {
 public:
  void Put(std::string_view s) {
    if (s.size() > sizeof buf_ - used_) {
      Flush();
      if (s.size() > sizeof buf_) {
        Write(s.data(), s.size());
        return;
      }
    }
    std::memcpy(buf_ + used_, s.data(), s.size());
    used_ += s.size();
  }
  // False once any write has failed.
  bool Flush() {
    Write(buf_, used_);
    used_ = 0;
    return ok_;
  }

 private:
  void Write(const char* p, size_t n) {
    if (ok_ && n > 0) ok_ = std::fwrite(p, 1, n, stdout) == n;
  }
  char buf_[64 * 1024];
  size_t used_ = 0;
  bool ok_ = true;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (options && a == "--") {
      options = false;
    } else if (options && (a == "--help" || a == "-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (options && a == "--version") {
      std::fputs("ostrin-report " OSTRIN_VERSION "\n", stdout);
      return 0;
    } else if (options && a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "ostrin-report: unknown option '%s'\n%s", argv[i], kUsage);
      return 2;
    } else {
      files.emplace_back(a);
    }
  }
  if (files.empty()) {
    std::fputs("ostrin-report: no FILE given\n", stderr);
    std::fputs(kUsage, stderr);
    return 2;
  }
  int status = 0;
  Output out;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string folder, name;
    SplitPick(files[i], folder, name);
    auto frm = std::make_unique<ostrin::MemoryWindow>(folder, name);
    if (ostrin::File1_Click(*frm) != 0) status = 1;
    // Byte for byte ReportText(*frm), without holding the whole text.
    ostrin::ForEachReportPiece(*frm, [&out](std::string_view piece) { out.Put(piece); });
    if (!out.Flush()) return 2;
    // The process ends after the last file: its window, which may hold
    // hundreds of thousands of rows, is left for the exit to release rather
    // than freed row by row (a sixth of the run on a 100,000-name DLL).
    if (i + 1 == files.size()) gLastWindow = frm.release();
  }
  if (std::fflush(stdout) != 0) return 2;
  return status;
}
