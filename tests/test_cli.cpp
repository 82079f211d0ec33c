// ostrin-report as a script sees it: bytes on standard output, exit codes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "model/MemoryWindow.h"
#include "inspect/Pipeline.h"
#include "report/Report.h"
#include "support/test_files.h"

using ostrintest::Fixture;
using ostrintest::TempDir;

namespace {

struct CliRun {
  int status;
  std::string out;
};

// Runs ostrin-report with `args` (already quoted) from `cwd`.
CliRun Report(const std::string& args, const std::string& cwd = ".") {
  const std::string cmd = "cd '" + cwd + "' && '" + OSTRIN_REPORT_BIN + "' " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, {}};
  std::string out;
  std::array<char, 65536> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int rc = ::pclose(p);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

std::string ExpectedReport(const std::string& folder, const std::string& name) {
  ostrin::MemoryWindow frm(folder, name);
  ostrin::File1_Click(frm);
  return ostrin::ReportText(frm);
}

}  // namespace

TEST(OstrinReport, PrintsTheClipboardReportByteForByte) {
  const std::string folder = std::filesystem::canonical(Fixture("")).string();
  // A relative path is made absolute, as the file list would show it.
  const CliRun r = Report("ostrintest32.dll", folder);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ExpectedReport(folder, "ostrintest32.dll"));
  EXPECT_TRUE(r.out.starts_with("vokOstrin: " + folder + "/ostrintest32.dll\r\n**********\r\n"));
  EXPECT_NE(r.out.find("\r\nFILE CHARACTERISTICS:\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("\r\nExports: 6\r\nGetOstrinValue\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("\r\nImports: 26\r\n"), std::string::npos);
  EXPECT_EQ(r.out.find('\n'), r.out.find("\r\n") + 1);  // no bare LF anywhere first
}

TEST(OstrinReport, ReportsEveryFileAndExitsOneWhenOneCannotBeOpened) {
  const std::string folder = std::filesystem::canonical(Fixture("")).string();
  const CliRun r = Report("hello64.exe missing.dll", folder);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, ExpectedReport(folder, "hello64.exe") + ExpectedReport(folder, "missing.dll"));
  EXPECT_NE(r.out.find("**********\r\nError 2: No such file or directory\r\n**********"), std::string::npos);
}

TEST(OstrinReport, ANonPeFileIsNotAnError) {
  TempDir dir;
  dir.Write("readme.txt", std::string("hello"));
  const CliRun r = Report("readme.txt", dir.path().string());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("   No PE signature\r\n"), std::string::npos);
}

TEST(OstrinReport, UsageErrorsAndInformation) {
  struct Case {
    const char* args;
    int status;
    const char* outStart;  // nullptr: nothing on standard output
  };
  const Case cases[] = {
      {"", 2, nullptr},
      {"--bogus a.dll", 2, nullptr},
      {"--help", 0, "Usage: ostrin-report"},
      {"--version", 0, "ostrin-report "},
  };
  for (const Case& c : cases) {
    const CliRun r = Report(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    if (c.outStart == nullptr)
      EXPECT_EQ(r.out, "") << c.args;
    else
      EXPECT_TRUE(r.out.starts_with(c.outStart)) << c.args;
  }
  // After "--" a name that looks like an option is a file.
  TempDir dir;
  dir.Write("--help", std::string("x"));
  const CliRun r = Report("-- --help", dir.path().string());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("vokOstrin: " + dir.path().string() + "/--help\r\n"));
}

TEST(OstrinReport, OpensExactlyThePathGivenAndShowsItWhole) {
  // link -> a/b, so link/.. is the folder a, where a different x.dll lies
  // than the one beside link: the path names a/x.dll, as the system
  // resolves it, and the title shows it as given, behind the current folder.
  TempDir dir;
  const std::string top = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directories(dir.path() / "a" / "b");
  std::filesystem::copy_file(Fixture("hello32.exe"), dir.path() / "x.dll");
  std::filesystem::copy_file(Fixture("hello64.exe"), dir.path() / "a" / "x.dll");
  std::filesystem::create_directory_symlink("a/b", dir.path() / "link");

  const CliRun linked = Report("link/../x.dll", top);
  EXPECT_EQ(linked.status, 0);
  EXPECT_EQ(linked.out, ExpectedReport(top + "/link/..", "x.dll"));
  EXPECT_TRUE(linked.out.starts_with("vokOstrin: " + top + "/link/../x.dll\r\n")) << linked.out.substr(0, 200);
  const std::string inA = ExpectedReport(top + "/a", "x.dll");
  EXPECT_EQ(linked.out.substr(linked.out.find("\r\n")), inA.substr(inA.find("\r\n")));

  // A trailing "/" names a folder, which x.dll is not: nothing is opened.
  const CliRun slash = Report("x.dll/", top);
  EXPECT_EQ(slash.status, 1);
  EXPECT_TRUE(slash.out.starts_with("vokOstrin: " + top + "/x.dll/\r\n")) << slash.out.substr(0, 200);
  EXPECT_NE(slash.out.find("Error 20: Not a directory"), std::string::npos);
}
