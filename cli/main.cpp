// ostrin-report FILE...: the window's clipboard report for each FILE, on
// standard output, for scripts.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/MemoryWindow.h"
#include "app/Pipeline.h"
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

// The folder File1 would list and the name it would select for `arg`.
void SplitPick(const std::string& arg, std::string& folder, std::string& name) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(arg, ec);
  if (ec) p = std::filesystem::path(arg);
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  folder = p.has_filename() ? p.parent_path().string() : p.string();
  name = p.filename().string();
}

bool WriteAll(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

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
  for (const std::string& f : files) {
    std::string folder, name;
    SplitPick(f, folder, name);
    ostrin::MemoryWindow frm(folder, name);
    if (ostrin::File1_Click(frm) != 0) status = 1;
    if (!WriteAll(ostrin::ReportText(frm))) return 2;
  }
  if (std::fflush(stdout) != 0) return 2;
  return status;
}
