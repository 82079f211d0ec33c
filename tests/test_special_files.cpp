// Special files given to the command line, and a file the user may not
// read: each gives its error text at once.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "inspect/Pipeline.h"
#include "model/MemoryWindow.h"
#include "report/Report.h"
#include "support/template_image.h"
#include "support/test_files.h"

using namespace ostrin;
using ostrintest::TempDir;
using petest::Template;

namespace {

using CliRun = ostrintest::CommandRun;

// ostrin-report on `path`, stopped after 10 seconds if it has not ended
// (its status is then timeout's 124).
CliRun RunReport(const std::string& path) {
  return ostrintest::RunCommand(std::string("timeout 10 '") + OSTRIN_REPORT_BIN + "' -- '" + path + "' 2>/dev/null");
}

std::string ErrorBlock(int err) {
  return "\r\n**********\r\nError " + std::to_string(err) + ": " + std::strerror(err) + "\r\n**********\r\n";
}

}  // namespace

TEST(SpecialFiles, TheCommandLineGivesAnErrorTextAtOnce) {
  TempDir dir;
  const auto at = [&](const char* name) { return (dir.path() / name).string(); };
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  const int sock = ostrintest::BoundUnixSocket(at("socket"));
  ASSERT_GE(sock, 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  std::filesystem::create_directory(at("folder.dll"));
  std::filesystem::create_symlink(at("nowhere.dll"), at("dangling.dll"));
  std::filesystem::create_symlink(at("loop2.dll"), at("loop1.dll"));
  std::filesystem::create_symlink(at("loop1.dll"), at("loop2.dll"));
  std::filesystem::create_symlink(at("fifo"), at("link-to-fifo.dll"));

  struct Case {
    std::string path;
    int err;
  };
  const std::vector<Case> cases = {
      {at("fifo"), ESPIPE},  // no writer: a blocking open would wait for ever
      {at("link-to-fifo.dll"), ESPIPE},
      {at("socket"), ENXIO},
      {"/dev/zero", ENODEV},  // endless
      {"/dev/null", ENODEV},
      {at("folder.dll"), EISDIR},
      {at("dangling.dll"), ENOENT},
      {at("loop1.dll"), ELOOP},
  };
  for (const Case& c : cases) {
    const CliRun r = RunReport(c.path);
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_NE(r.out.find(ErrorBlock(c.err)), std::string::npos) << c.path << ":\n" << r.out;
  }
  ::close(sock);
}

TEST(SpecialFiles, AnUnreadableFileGivesPermissionDenied) {
  TempDir dir;
  const std::string path = dir.Write("locked.dll", Template().bytes);
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Root reads any file whatever its mode; the pick then runs in a child
  // that has given up root for an ordinary user.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
    if (::access(path.c_str(), R_OK) == 0) _exit(4);  // still able to read it
    MemoryWindow frm(dir.path().string(), "locked.dll");
    const int rc = File1_Click(frm);
    const std::string report = ReportText(frm);
    const bool written = ::write(out[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    _exit(written ? (rc == EACCES ? 0 : 5) : 6);
  }
  ::close(out[1]);
  const std::string report = ostrintest::ReadToEnd(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4) GTEST_SKIP() << "cannot give up the right to read the file";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(report.find(ErrorBlock(EACCES)), std::string::npos) << report;
}
