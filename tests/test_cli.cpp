// ostrin-report as a script sees it: bytes on standard output, exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cli/Folders.h"
#include "inspect/Pipeline.h"
#include "model/MemoryWindow.h"
#include "report/Json.h"
#include "report/Report.h"
#include "support/json_members.h"
#include "support/pe_builder.h"
#include "support/test_files.h"
#include "support/worst_cases.h"

using ostrintest::Fixture;
using ostrintest::TempDir;

namespace {

using CliRun = ostrintest::CommandRun;

// Runs ostrin-report with `args` (already quoted) from `cwd`.
CliRun Report(const std::string& args, const std::string& cwd = ".") {
  return ostrintest::RunCommand("cd '" + cwd + "' && '" + OSTRIN_REPORT_BIN + "' " + args + " 2>/dev/null");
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

TEST(OstrinReport, UsageErrorsAndInformation) {
  struct Case {
    const char* args;
    int status;
    const char* outStart;  // nullptr: nothing on standard output
  };
  const Case cases[] = {
      {"", 2, nullptr},
      {"--bogus a.dll", 2, nullptr},
      {"--digests a.dll", 2, nullptr},  // only with --json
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
  EXPECT_EQ(r.status, 5);  // one byte "x": not a PE file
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

namespace {

struct FullRun {
  int status;
  std::string out;
  std::string err;
};

// Runs ostrin-report with `args` (already quoted) from `cwd`, standard
// output to `out` (a path; empty for a file of our own), standard error kept.
FullRun ReportWithStderr(const std::string& args, const std::string& cwd, const std::string& out = "") {
  TempDir io;
  const std::string outFile = out.empty() ? (io.path() / "out").string() : out;
  const std::string errFile = (io.path() / "err").string();
  const std::string cmd =
      "cd '" + cwd + "' && '" + OSTRIN_REPORT_BIN + "' " + args + " >'" + outFile + "' 2>'" + errFile + "'";
  const int rc = std::system(cmd.c_str());
  const auto slurp = [](const std::string& path) {
    std::string s;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      std::array<char, 65536> buf;
      size_t n;
      while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) s.append(buf.data(), n);
      std::fclose(f);
    }
    return s;
  };
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out.empty() ? slurp(outFile) : std::string(), slurp(errFile)};
}

// Upper-case hexadecimal digits of `v`, as the messages write offsets.
std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
  return buf;
}

// Runs ostrin-report with `args`, its standard output the writing end of a
// pipe whose reading end is already closed; standard error kept.
FullRun ReportIntoClosedPipe(const std::vector<std::string>& args) {
  TempDir io;
  const std::string errFile = (io.path() / "err").string();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, {}, {}};
  ::close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> words{OSTRIN_REPORT_BIN};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, OSTRIN_REPORT_BIN, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  int rc = 0;
  if (spawned != 0 || ::waitpid(pid, &rc, 0) != pid) return {-1, {}, {}};
  std::string err;
  if (FILE* f = std::fopen(errFile.c_str(), "rb")) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) err.append(buf.data(), n);
    std::fclose(f);
  }
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, {}, err};
}

}  // namespace

// The conventions of both modes: one standard error line per problem, and
// an exit status for each kind of problem.
TEST(OstrinReport, ExitStatusesAndStandardErrorLines) {
  TempDir dir;
  // Imports whose lookup table the file no longer holds: damaged, in both modes.
  petest::Image cut = petest::PeBuilder().imports({{"kernel32.dll", {{"Sleep"}, {"ExitProcess"}}}}).build();
  cut.truncate(cut.where("import.lookup.0") + 4);
  cut.writeTo((dir.path() / "cut.dll").string());
  // The walk reads a descriptor's DLL name before its lookup table; the
  // builder writes the name after the tables, past the cut.
  const std::string cutLine =
      "ostrin-report: cut.dll: Import table is damaged (at 0x" + Hex(cut.rvaOf(cut.where("import.dllname.0"))) + ").\n";
  std::filesystem::copy_file(Fixture("hello32.exe"), dir.path() / "clean.exe");
  dir.Write("notes.txt", std::string("hello\n"));
  const std::string notPeLine = "ostrin-report: notes.txt: not a PE file (no MZ header)\n";
  const std::string missingLine = "ostrin-report: missing.dll: No such file or directory\n";
  // An empty prefix for --deps, which finds no DLL that cut.dll names.
  std::filesystem::create_directory(dir.path() / "prefix");

  struct Case {
    std::string args;
    const char* out;  // standard output's target; nullptr for a file
    int status;
    std::string err;  // all of standard error; for status 2, how it starts
  };
  const Case cases[] = {
      {"clean.exe", nullptr, 0, ""},
      {"--json clean.exe", nullptr, 0, ""},
      {"missing.dll", nullptr, 1, missingLine},
      {"--json missing.dll", nullptr, 1, missingLine},
      {"notes.txt", nullptr, 5, notPeLine},
      {"--json notes.txt", nullptr, 5, notPeLine},
      {"cut.dll", nullptr, 3, cutLine},
      {"--json cut.dll", nullptr, 3, cutLine},
      // Over several files: 1 wins over 5, and 5 over 3, whatever the order.
      {"cut.dll missing.dll", nullptr, 1, cutLine + missingLine},
      {"--json missing.dll cut.dll", nullptr, 1, missingLine + cutLine},
      {"notes.txt missing.dll", nullptr, 1, notPeLine + missingLine},
      {"cut.dll notes.txt", nullptr, 5, cutLine + notPeLine},
      {"--json notes.txt cut.dll clean.exe", nullptr, 5, notPeLine + cutLine},
      {"clean.exe", "/dev/full", 4, "ostrin-report: clean.exe: cannot write the report: No space left on device\n"},
      {"--json clean.exe", "/dev/full", 4,
       "ostrin-report: clean.exe: cannot write the report: No space left on device\n"},
      {"--bogus", nullptr, 2, "ostrin-report: unknown option '--bogus'\n"},
      {"--digests clean.exe", nullptr, 2, "ostrin-report: --digests needs --json\n"},
      {"--json --digests cut.dll", nullptr, 3, cutLine},
      // The walk reads the program's tables as the report does: their
      // damage is named once, in the report's words, in both modes.
      {"--deps --prefix prefix cut.dll", nullptr, 3, cutLine},
      {"--deps --json --prefix prefix cut.dll", nullptr, 3, cutLine},
  };
  for (const Case& c : cases) {
    const FullRun r = ReportWithStderr(c.args, dir.path().string(), c.out == nullptr ? "" : c.out);
    EXPECT_EQ(r.status, c.status) << c.args;
    if (c.status == 2)
      EXPECT_TRUE(r.err.starts_with(c.err)) << c.args << ": " << r.err;
    else
      EXPECT_EQ(r.err, c.err) << c.args;
  }
}

TEST(OstrinReport, AClosedPipeEndsTheRunQuietly) {
  // Standard output is a pipe whose reading end is closed before the
  // program starts, so its first write fails with EPIPE. Lines about the
  // files before it still go out; the pipe itself is not complained about.
  const std::string hello = Fixture("hello32.exe");
  const std::string missing = Fixture("missing.dll");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{hello}, ""},
      {{"--json", hello}, ""},
      {{hello, hello, hello}, ""},
      {{missing, hello}, "ostrin-report: " + missing + ": No such file or directory\n"},
      {{"--json", missing}, "ostrin-report: " + missing + ": No such file or directory\n"},
      {{"--help"}, ""},
      {{"--version"}, ""},
  };
  for (const Case& c : cases) {
    const FullRun r = ReportIntoClosedPipe(c.args);
    EXPECT_EQ(r.status, 4) << c.args.front();
    EXPECT_EQ(r.err, c.err) << c.args.front();
  }
}

TEST(OstrinReport, AFileWithoutAPeSignatureIsNamedAndHasItsOwnStatus) {
  TempDir dir;
  // The first 4 KiB of an ELF program: ostrin-report itself.
  std::string elf(4096, '\0');
  if (FILE* f = std::fopen(OSTRIN_REPORT_BIN, "rb")) {
    elf.resize(std::fread(elf.data(), 1, elf.size(), f));
    std::fclose(f);
  }
  ASSERT_TRUE(
      elf.starts_with("\x7F"
                      "ELF"));
  dir.Write("tool.elf", elf);
  dir.Write("empty.dll", std::string());
  dir.Write("notes.txt", std::string("Hello, world.\n"));
  dir.Write("mz.exe", std::string("MZ\x90\0\x03\0\0\0", 8));  // cut inside its DOS header
  // A whole DOS header whose e_lfanew points past the end of the file.
  std::string dos(64, '\0');
  dos[0] = 'M';
  dos[1] = 'Z';
  dos[0x3C] = 0x00;
  dos[0x3D] = 0x10;  // e_lfanew 0x1000
  dir.Write("dos.exe", dos);
  // A 16-bit image: "NE" where a PE image has "PE\0\0".
  std::string ne = dos + std::string(64, '\0');
  ne[0x3C] = 0x40;
  ne[0x3D] = 0x00;
  ne[0x40] = 'N';
  ne[0x41] = 'E';
  dir.Write("ne.exe", ne);
  // A PE image cut two bytes into its signature.
  petest::Image cut = petest::PeBuilder().build();
  cut.truncate(cut.where("nt") + 2);
  cut.writeTo((dir.path() / "cut.dll").string());

  struct Case {
    const char* name;
    const char* reason;
  };
  const Case cases[] = {
      {"tool.elf", "no MZ header"},
      {"empty.dll", "empty file"},
      {"notes.txt", "no MZ header"},
      {"mz.exe", "too short for a DOS header"},
      {"dos.exe", "PE header offset past the end of the file"},
      {"cut.dll", "PE header offset past the end of the file"},
      {"ne.exe", "no PE signature"},
  };
  const std::string folder = std::filesystem::canonical(dir.path()).string();
  for (const Case& c : cases) {
    const std::string line = std::string("ostrin-report: ") + c.name + ": not a PE file (" + c.reason + ")\n";
    const FullRun text = ReportWithStderr(std::string("'") + c.name + "'", folder);
    EXPECT_EQ(text.status, 5) << c.name;
    EXPECT_EQ(text.err, line) << c.name;
    // The report is written as before: the title, the summary's error and
    // "No PE signature", and the empty lists.
    EXPECT_EQ(text.out, ExpectedReport(folder, c.name)) << c.name;
    EXPECT_NE(text.out.find("FILE CHARACTERISTICS:\r\n   No PE signature\r\n"), std::string::npos) << c.name;

    const FullRun json = ReportWithStderr(std::string("--json '") + c.name + "'", folder);
    EXPECT_EQ(json.status, 5) << c.name;
    EXPECT_EQ(json.err, line) << c.name;
    ASSERT_EQ(json.out.find('\n'), json.out.size() - 1) << c.name;
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_TRUE(doc["error"].is_null()) << c.name;
    EXPECT_TRUE(doc["format"].is_null()) << c.name;
    EXPECT_TRUE(doc["diagnostics"].empty()) << c.name;
  }
}

TEST(OstrinReport, AFileThatIsNoRegularFileIsRefusedAtOnce) {
  // A FIFO without a writer, a socket, a device and a directory: none is
  // read or waited on. The errno values are those the byte source's Open
  // documents (and open(2) for a socket).
  TempDir dir;
  const std::string folder = std::filesystem::canonical(dir.path()).string();
  ASSERT_EQ(::mkfifo((folder + "/pipe.dll").c_str(), 0600), 0);
  const int sock = ostrintest::BoundUnixSocket(folder + "/sock.dll");
  ASSERT_GE(sock, 0);
  std::filesystem::create_directory(dir.path() / "folder.dll");

  struct Case {
    const char* arg;
    int err;
  };
  const Case cases[] = {
      {"pipe.dll", ESPIPE}, {"sock.dll", ENXIO}, {"/dev/null", ENODEV}, {"folder.dll", EISDIR}, {".", EISDIR},
  };
  for (const Case& c : cases) {
    const std::string line = std::string("ostrin-report: ") + c.arg + ": not a regular file\n";
    const FullRun text = ReportWithStderr(std::string("'") + c.arg + "'", folder);
    EXPECT_EQ(text.status, 1) << c.arg;
    EXPECT_EQ(text.err, line) << c.arg;
    // The report keeps the system's text, as the window shows it.
    EXPECT_NE(text.out.find("**********\r\nError " + std::to_string(c.err) + ": " + std::strerror(c.err) + "\r\n"),
              std::string::npos)
        << c.arg << ": " << text.out;

    const FullRun json = ReportWithStderr(std::string("--json '") + c.arg + "'", folder);
    EXPECT_EQ(json.status, 1) << c.arg;
    EXPECT_EQ(json.err, line) << c.arg;
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["error"]["errno"], c.err) << c.arg;
    EXPECT_EQ(doc["error"]["message"], "not a regular file") << c.arg;
  }
  ::close(sock);
}

namespace {
// An image with exports, imports and a version resource, for damaging one
// table at a time.
petest::Image ThreeTableImage() {
  return petest::PeBuilder()
      .exports({"Alpha", "Beta", "Gamma"})
      .imports({{"kernel32.dll", {{"Sleep"}, {"ExitProcess"}}}})
      .version(petest::VersionInfo{0x00010002,
                                   0x00030004,
                                   0x00050006,
                                   0x00070008,
                                   {{"040904b0", {{"CompanyName", u"Acme"}}}},
                                   std::vector<std::pair<uint16_t, uint16_t>>{{0x409, 0x4B0}}})
      .build();
}
}  // namespace

TEST(OstrinReport, TheSameDamageReadsTheSameInBothModes) {
  // The text report reads the export names, the import table and the
  // version resource's header; --json reads those and more. Where both read
  // the damage, both name it in the same words, at the same offset. Damage
  // only --json reads is named by --json alone.
  const auto build = ThreeTableImage;
  constexpr uint32_t kNowhere = 0x7FFFFFF0;  // an RVA no section holds
  struct Case {
    const char* what;
    std::function<std::string(petest::Image&)> damage;  // returns --json's standard error, less its ends
    bool textReadsIt;
  };
  const Case cases[] = {
      {"the export directory outside the file",
       [](petest::Image& i) {
         i.put32(i.where("datadir"), kNowhere);
         return "Export directory is damaged (at 0x" + Hex(kNowhere) + ").";
       },
       true},
      {"the export name table outside the file",
       [](petest::Image& i) {
         i.put32(i.where("export.dir") + 32, kNowhere);  // AddressOfNames
         return "Export name table is damaged (at 0x" + Hex(kNowhere) + ").";
       },
       true},
      {"the second export name outside the file",
       [](petest::Image& i) {
         i.put32(i.where("export.names") + 4, kNowhere);
         return "Export names are damaged (at 0x" + Hex(kNowhere) + ").";
       },
       true},
      {"the second lookup entry naming no hint/name entry",
       [](petest::Image& i) {
         i.put32(i.where("import.lookup.0") + 4, kNowhere);
         return "Import table is damaged (at 0x" + Hex(kNowhere) + ").";
       },
       true},
      {"the DLL name outside the file",
       [](petest::Image& i) {
         i.put32(i.where("import.desc.0") + 12, kNowhere);  // Name
         return "Import table is damaged (at 0x" + Hex(kNowhere) + ").";
       },
       true},
      {"a version block longer than its resource",
       [](petest::Image& i) {
         i.put16(i.where("rsrc.versioninfo"), 0xFFFF);
         return std::string("Version resource is damaged.");
       },
       true},
      {"the export address table outside the file",
       [](petest::Image& i) {
         i.put32(i.where("export.dir") + 28, kNowhere);  // AddressOfFunctions
         // --json cannot place the three names either.
         return "Export address table is damaged (at 0x" + Hex(kNowhere) +
                ").\nostrin-report: t.dll: 3 export name(s) name no entry of the export address table.";
       },
       false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    petest::Image img = build();
    const std::string line = "ostrin-report: t.dll: " + c.damage(img) + "\n";
    img.writeTo((dir.path() / "t.dll").string());
    const FullRun json = ReportWithStderr("--json t.dll", dir.path().string());
    EXPECT_EQ(json.status, 3) << c.what;
    EXPECT_EQ(json.err, line) << c.what;
    const FullRun text = ReportWithStderr("t.dll", dir.path().string());
    EXPECT_EQ(text.status, c.textReadsIt ? 3 : 0) << c.what;
    EXPECT_EQ(text.err, c.textReadsIt ? line : "") << c.what;
  }
}

TEST(OstrinReport, TheDependencyWalksOwnDamageReadsTheSameInBothModes) {
  // Twenty programs whose trees each list what a.dll lacks, 1.7 MB: the
  // run cannot write them all, and the last programs' trees end early.
  // Both modes name that on the program's line, as the program's own.
  TempDir dir;
  const petest::DepsTree tree = petest::ProgramsSharingMissingImports(20, 1200, 2000);
  tree.WriteTo(dir.path().string());
  std::string programs;
  for (const auto& [path, image] : tree.files)
    if (path.ends_with(".exe")) programs += " " + path;
  const FullRun text = ReportWithStderr("--deps --prefix wine" + programs, dir.path().string());
  const FullRun json = ReportWithStderr("--deps --json --prefix wine" + programs, dir.path().string());
  EXPECT_EQ(text.status, 6);
  EXPECT_EQ(json.status, 6);
  EXPECT_NE(text.err.find("ostrin-report: app/p19.exe: Dependency tree is larger than the files the walk reads can "
                          "hold: it ends early.\n"),
            std::string::npos)
      << text.err;
  EXPECT_EQ(json.err, text.err);
}

TEST(OstrinReport, ANameThatIsNoUtf8IsWrittenAsTheWindowShowsIt) {
  TempDir dir;
  std::filesystem::copy_file(Fixture("hello32.exe"), dir.path() / "a\xff\nb.exe");
  const FullRun r = ReportWithStderr("\"$(printf 'a\\377\\nb.exe')\"", dir.path().string());
  EXPECT_EQ(r.status, 0) << r.err;
  // Qt shows the byte 0xFF as U+FFFD; the line feed is escaped as in the title.
  const std::string title =
      "vokOstrin: " + std::filesystem::canonical(dir.path()).string() + "/a\xEF\xBF\xBD\\x0Ab.exe\r\n";
  EXPECT_TRUE(r.out.starts_with(title)) << r.out.substr(0, 120);
  EXPECT_EQ(r.out.find("b.exe\n"), std::string::npos);
}

TEST(OstrinReportJson, ThePathKeepsItsControlCharactersAndShowsBytesThatAreNoUtf8AsTheTitleDoes) {
  // The title's path: behind the current folder, 0xFF as U+FFFD; but the
  // tab and the escape stay themselves in the JSON string, where the title
  // shows them as \x09 and \x1B.
  TempDir dir;
  std::filesystem::copy_file(Fixture("hello32.exe"), dir.path() / "a\xff\tb\x1b.exe");
  const FullRun r = ReportWithStderr("--json \"$(printf 'a\\377\\tb\\033.exe')\"", dir.path().string());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string folder = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(nlohmann::json::parse(r.out)["path"], folder + "/a\xEF\xBF\xBD\tb\x1b.exe");
  EXPECT_TRUE(r.out.starts_with("{\"path\":\"" + folder + "/a\xEF\xBF\xBD\\tb\\u001b.exe\",")) << r.out.substr(0, 120);
}

TEST(OstrinReportJson, EveryDamagedTableHasItsDiagnosticAndKeepsWhatWasRead) {
  // One image with exports, imports and a version resource, then damaged
  // one table at a time: each damage gives one diagnostic where it lies,
  // the exit status 3 and a line on standard error; what lies before the
  // damage is still listed.
  const auto build = ThreeTableImage;
  struct Case {
    const char* what;
    std::function<void(petest::Image&)> damage;
    const char* where;  // nullptr: no diagnostic
    size_t exports;     // entries listed with a name
    size_t imports;     // entries of the import table
  };
  const Case cases[] = {
      {"a clean image", [](petest::Image&) {}, nullptr, 3, 2},
      {"the second export name outside the file",
       [](petest::Image& i) { i.put32(i.where("export.names") + 4, 0x7FFFFFF0); }, "exports", 1, 2},
      {"the export name table outside the file",
       [](petest::Image& i) { i.put32(i.where("export.dir") + 32, 0x7FFFFFF0); }, "exports", 0, 2},
      {"the second lookup entry naming no hint/name entry",
       [](petest::Image& i) { i.put32(i.where("import.lookup.0") + 4, 0x7FFFFFF0); }, "imports", 3, 1},
      {"a delay-load directory outside the file",
       [](petest::Image& i) {
         i.put32(i.where("datadir") + 13 * 8, 0x7FFFFFF0);
         i.put32(i.where("datadir") + 13 * 8 + 4, 32);
       },
       "delay_imports", 3, 2},
      {"a version block longer than its resource",
       [](petest::Image& i) { i.put16(i.where("rsrc.versioninfo"), 0xFFFF); }, "version", 3, 2},
      {"a section table cut by the end of the file", [](petest::Image& i) { i.put16(i.where("coff") + 2, 0xFFFF); },
       "sections", 3, 2},
  };
  TempDir dir;
  for (const Case& c : cases) {
    petest::Image img = build();
    c.damage(img);
    img.writeTo((dir.path() / "t.dll").string());
    const FullRun r = ReportWithStderr("--json t.dll", dir.path().string(), "");
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << c.what << ": one line";
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    const nlohmann::json& diagnostics = doc["diagnostics"];
    if (c.where == nullptr) {
      EXPECT_TRUE(diagnostics.empty()) << c.what << ": " << diagnostics.dump();
      EXPECT_EQ(r.status, 0) << c.what;
      EXPECT_EQ(r.err, "") << c.what;
    } else {
      ASSERT_EQ(diagnostics.size(), 1u) << c.what << ": " << diagnostics.dump();
      EXPECT_EQ(diagnostics[0]["where"], c.where) << c.what;
      EXPECT_EQ(r.status, 3) << c.what;
      EXPECT_EQ(r.err, "ostrin-report: t.dll: " + diagnostics[0]["message"].get<std::string>() + "\n") << c.what;
    }
    size_t named = 0;
    if (doc["exports"].is_object())
      for (const auto& e : doc["exports"]["entries"]) named += e["name"].is_string() ? 1u : 0u;
    EXPECT_EQ(named, c.exports) << c.what;
    size_t imported = 0;
    for (const auto& dll : doc["imports"])
      if (!dll["delayed"].get<bool>()) imported += dll["entries"].size();
    EXPECT_EQ(imported, c.imports) << c.what;
  }
}

TEST(OstrinReportJson, RepeatedVersionTablesAndStringNamesKeepEveryValue) {
  // A JSON object that names a member twice loses one of the two in every
  // reader. Tables of one key are one object, in the order keys first
  // appear; a string name that one object holds more than once has an
  // array of all its values, in file order; the rest stays as it was.
  using petest::VersionTable;
  using Json = nlohmann::ordered_json;
  struct Case {
    const char* what;
    std::vector<VersionTable> tables;
    Json strings;
  };
  const std::vector<Case> cases = {
      {"names and keys once each",
       {{"040904b0", {{"CompanyName", u"Acme"}, {"FileDescription", u"Tool"}}}},
       Json::parse(R"({"040904b0": {"CompanyName": "Acme", "FileDescription": "Tool"}})")},
      {"one table holding a name twice",
       {{"040904b0", {{"CompanyName", u"First"}, {"ProductName", u"P"}, {"CompanyName", u"Second"}}}},
       Json::parse(R"({"040904b0": {"CompanyName": ["First", "Second"], "ProductName": "P"}})")},
      {"two tables of one key",
       {{"040904b0", {{"CompanyName", u"Acme"}, {"FileDescription", u"Tool"}}},
        {"040904b0", {{"CompanyName", u"Other"}, {"ProductName", u"P"}}}},
       Json::parse(
           R"({"040904b0": {"CompanyName": ["Acme", "Other"], "FileDescription": "Tool", "ProductName": "P"}})")},
      {"a key between two tables of another",
       {{"040904b0", {{"A", u"1"}}}, {"040704b0", {{"A", u"2"}}}, {"040904b0", {{"A", u"3"}, {"A", u"4"}}}},
       Json::parse(R"({"040904b0": {"A": ["1", "3", "4"]}, "040704b0": {"A": "2"}})")},
      {"keys that differ in case only are two members",
       {{"040904b0", {{"A", u"1"}}}, {"040904B0", {{"A", u"2"}}}},
       Json::parse(R"({"040904b0": {"A": "1"}, "040904B0": {"A": "2"}})")},
  };
  TempDir dir;
  for (const Case& c : cases) {
    petest::VersionInfo v;
    v.stringTables = c.tables;
    v.translation = std::vector<std::pair<uint16_t, uint16_t>>{{0x409, 0x4B0}};
    petest::PeBuilder().version(v).build().writeTo((dir.path() / "v.dll").string());
    const FullRun r = ReportWithStderr("--json v.dll", dir.path().string());
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    std::vector<std::string> repeated;
    ASSERT_TRUE(petest::FindRepeatedMembers(r.out, repeated)) << c.what;
    EXPECT_TRUE(repeated.empty()) << c.what << ": " << repeated.front();
    const Json doc = Json::parse(r.out);
    EXPECT_EQ(doc["version"]["strings"], c.strings) << c.what << ": " << doc["version"]["strings"].dump();
  }
}

TEST(OstrinReportJson, EveryFlagSetHasItsName) {
  // Every bit of both fields set: sixteen names each, none twice, the
  // reserved and unnamed bits too.
  petest::Image img = petest::PeBuilder().characteristics(0xFFFF).build();
  img.put16(img.where("opt") + 70, 0xFFFF);  // DllCharacteristics
  TempDir dir;
  img.writeTo((dir.path() / "flags.dll").string());
  const FullRun r = ReportWithStderr("--json flags.dll", dir.path().string());
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  for (const char* field : {"characteristics", "dll_characteristics"}) {
    EXPECT_EQ(doc[field]["value"], 0xFFFF) << field;
    const auto flags = doc[field]["flags"].get<std::vector<std::string>>();
    EXPECT_EQ(flags.size(), 16u) << field;
    EXPECT_EQ(std::set<std::string>(flags.begin(), flags.end()).size(), 16u) << field;
  }
  EXPECT_EQ(doc["characteristics"]["flags"][6], "16BIT_MACHINE");
  EXPECT_EQ(doc["dll_characteristics"]["flags"][4], "0x0010");
}

// The escaping of strings that are not plain, against the JSON library's
// own: every code point of one character (the controls, the ASCII, each
// length of UTF-8 sequence), and strings mixing them with plain runs.
TEST(JsonStrings, EscapedAsTheJsonLibraryEscapesThem) {
  const auto encode = [](char32_t cp) {
    std::string s;
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
  };
  std::vector<std::string> cases = {"", "plain", "\"\\",
                                    "a\"b\\c\x01"
                                    "d\x7F",
                                    std::string("nul\0inside", 10)};
  for (char32_t cp = 0; cp < 0x800; ++cp) cases.push_back(encode(cp));
  for (const char32_t cp : {0xFFFDu, 0xFEFFu, 0x10000u, 0x1F600u, 0x10FFFFu}) cases.push_back(encode(cp));
  std::string mixed;
  for (char32_t cp = 0; cp < 0x300; cp += 7) mixed += encode(cp) + "run" + encode(cp / 3);
  cases.push_back(mixed);
  for (const std::string& text : cases) {
    std::string ours = "prefix";
    ostrin::AppendJsonString(ours, text);
    EXPECT_EQ(ours, "prefix" + nlohmann::json(text).dump()) << "for " << nlohmann::json(text).dump();
  }
}

namespace {

// A fake file system's folders, and every path asked about.
struct FakeFolders {
  std::set<std::string> folders;
  std::vector<std::string> asked;
  ostrin::IsFolder Predicate() {
    return [this](const std::string& path) {
      asked.push_back(path);
      return folders.count(path) > 0;
    };
  }
};

using Folders = std::vector<std::string>;

}  // namespace

// The PE folders of one installation, from its root or its lib/wine folder,
// where each of Wine's layouts puts them.
TEST(DependencyFolders, FindsThePeFoldersWhereWinesLayoutsPutThem) {
  struct Case {
    const char* what;
    Folders present;
    std::string dir;
    Folders x86_64, i386;
  };
  const Case cases[] = {
      {"Debian's multiarch folders, from the root /usr",
       {"/usr/lib/x86_64-linux-gnu/wine/x86_64-windows", "/usr/lib/i386-linux-gnu/wine/i386-windows", "/usr/lib/wine"},
       "/usr",
       {"/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"},
       {"/usr/lib/i386-linux-gnu/wine/i386-windows"}},
      {"WineHQ's /opt package: lib64 for 64 bits, lib for 32",
       {"/opt/wine-staging/lib64/wine/x86_64-windows", "/opt/wine-staging/lib/wine/i386-windows"},
       "/opt/wine-staging/",
       {"/opt/wine-staging/lib64/wine/x86_64-windows"},
       {"/opt/wine-staging/lib/wine/i386-windows"}},
      {"Proton's files, WoW64: both in lib/wine",
       {"/s/proton/files/lib/wine/x86_64-windows", "/s/proton/files/lib/wine/i386-windows"},
       "/s/proton/files",
       {"/s/proton/files/lib/wine/x86_64-windows"},
       {"/s/proton/files/lib/wine/i386-windows"}},
      {"the lib/wine folder itself",
       {"/s/proton/files/lib/wine/x86_64-windows", "/s/proton/files/lib/wine/i386-windows"},
       "/s/proton/files/lib/wine",
       {"/s/proton/files/lib/wine/x86_64-windows"},
       {"/s/proton/files/lib/wine/i386-windows"}},
      {"lib32 for 32 bits",
       {"/usr/lib/wine/x86_64-windows", "/usr/lib32/wine/i386-windows"},
       "/usr",
       {"/usr/lib/wine/x86_64-windows"},
       {"/usr/lib32/wine/i386-windows"}},
      {"32 bits only",
       {"/usr/lib/i386-linux-gnu/wine/i386-windows"},
       "/usr",
       {},
       {"/usr/lib/i386-linux-gnu/wine/i386-windows"}},
      {"two layouts in one root: both, multiarch first",
       {"/usr/lib/wine/x86_64-windows", "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"},
       "/usr",
       {"/usr/lib/x86_64-linux-gnu/wine/x86_64-windows", "/usr/lib/wine/x86_64-windows"},
       {}},
      {"a folder that only holds wine/: no PE folder", {"/usr/lib/wine", "/usr/lib64/wine"}, "/usr", {}, {}},
      {"a PE folder itself is no installation",
       {"/usr/lib/wine/x86_64-windows"},
       "/usr/lib/wine/x86_64-windows",
       {},
       {}},
  };
  for (const Case& c : cases) {
    FakeFolders fake{{c.present.begin(), c.present.end()}, {}};
    const ostrin::WineInstallation w = ostrin::FindWineInstallation(c.dir, fake.Predicate());
    EXPECT_EQ(w.x86_64, c.x86_64) << c.what;
    EXPECT_EQ(w.i386, c.i386) << c.what;
    EXPECT_EQ(w.empty(), c.x86_64.empty() && c.i386.empty()) << c.what;
  }
}

// On a machine with Wine in every usual place, --wine's installations are
// the only ones searched, and the usual places are never looked at; the
// prefix and WINEDLLPATH come from the environment either way.
TEST(DependencyFolders, NamedInstallationsReplaceTheUsualOnesWhichAreNeverLookedAt) {
  FakeFolders fake;
  Folders usual64, usual32;
  for (const std::string& root : ostrin::UsualWineInstallations()) {
    for (const char* lib : {"/lib/x86_64-linux-gnu/wine", "/lib64/wine", "/lib/wine"})
      fake.folders.insert(usual64.emplace_back(root + lib + "/x86_64-windows"));
    for (const char* lib : {"/lib/i386-linux-gnu/wine", "/lib32/wine"})
      fake.folders.insert(usual32.emplace_back(root + lib + "/i386-windows"));
    fake.folders.insert(usual32.emplace_back(root + "/lib/wine/i386-windows"));
  }
  for (const char* f : {"/mine/a/lib/wine/x86_64-windows", "/mine/a/lib/wine/i386-windows",
                        "/mine/b/lib64/wine/x86_64-windows", "/dll/path/x86_64-windows", "/dll/path"})
    fake.folders.insert(f);
  const ostrin::DependencyEnvironment env{nullptr, "/home/me", "/dll/path::/not/there"};

  // Without --wine: every usual folder, in the order of the roots.
  const ostrin::pe::DependencySearch found = ostrin::DependencyFolders({}, env, fake.Predicate());
  Folders want64 = usual64;
  want64.insert(want64.end(), {"/dll/path/x86_64-windows", "/dll/path"});
  Folders want32 = usual32;
  want32.push_back("/dll/path");
  EXPECT_EQ(found.wine64, want64);
  EXPECT_EQ(found.wine32, want32);
  EXPECT_EQ(found.prefix, "/home/me/.wine");

  fake.asked.clear();
  const ostrin::pe::DependencySearch named =
      ostrin::DependencyFolders({{"/s"}, "", {"/mine/b", "/mine/a/lib/wine/"}}, env, fake.Predicate());
  EXPECT_EQ(named.first, Folders{"/s"});
  EXPECT_EQ(named.wine64, (Folders{"/mine/b/lib64/wine/x86_64-windows", "/mine/a/lib/wine/x86_64-windows",
                                   "/dll/path/x86_64-windows", "/dll/path"}));
  EXPECT_EQ(named.wine32, (Folders{"/mine/a/lib/wine/i386-windows", "/dll/path"}));
  for (const std::string& path : fake.asked)
    for (const std::string& root : ostrin::UsualWineInstallations())
      EXPECT_FALSE(path.starts_with(root + "/")) << path << " was looked at";

  // WINEPREFIX before HOME, --prefix before both; no HOME, no prefix.
  const auto prefixOf = [&fake](const std::string& option, const ostrin::DependencyEnvironment& e) {
    return ostrin::DependencyFolders({{}, option, {"/mine/a"}}, e, fake.Predicate()).prefix;
  };
  EXPECT_EQ(prefixOf("", {"/pfx/", "/home/me", nullptr}), "/pfx");
  EXPECT_EQ(prefixOf("", {"", "/home/me", nullptr}), "/home/me/.wine");
  EXPECT_EQ(prefixOf("/given", {"/pfx", "/home/me", nullptr}), "/given");
  EXPECT_EQ(prefixOf("", {nullptr, nullptr, nullptr}), "");
}

namespace {

// ostrin-report --deps in `cwd` with the user's Wine variables unset and
// HOME at `cwd`: standard output and the status.
CliRun DepsReport(const std::string& args, const std::string& cwd) {
  return ostrintest::RunCommand("cd '" + cwd + "' && env -u WINEPREFIX -u WINEDLLPATH HOME='" + cwd + "' '" +
                                OSTRIN_REPORT_BIN + "' " + args + " 2>/dev/null");
}

std::string Bytes(const petest::Image& image) { return std::string(image.bytes.begin(), image.bytes.end()); }

}  // namespace

TEST(OstrinReportDeps, TheWineOptionsUsageErrors) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "wine/lib/wine/x86_64-windows");
  std::filesystem::create_directories(dir.path() / "nowine/lib/wine");
  std::filesystem::copy_file(Fixture("hello64.exe"), dir.path() / "p.exe");
  struct Case {
    std::string args;
    std::string err;  // how standard error starts
  };
  const Case cases[] = {
      {"--deps p.exe --wine", "ostrin-report: --wine needs a folder\n"},
      {"--deps --wine nowhere p.exe", "ostrin-report: --wine nowhere: no such folder\n"},
      {"--deps --wine p.exe p.exe", "ostrin-report: --wine p.exe: no such folder\n"},
      {"--deps --wine nowine p.exe",
       "ostrin-report: --wine nowine: no Wine installation (no x86_64-windows or i386-windows folder where Wine "
       "puts them)\n"},
      {"--deps --wine wine --wine nowine p.exe", "ostrin-report: --wine nowine: no Wine installation"},
      {"--wine wine p.exe", "ostrin-report: --prefix, --search and --wine need --deps\n"},
      {"--json --wine wine p.exe", "ostrin-report: --prefix, --search and --wine need --deps\n"},
  };
  for (const Case& c : cases) {
    const FullRun r = ReportWithStderr(c.args, dir.path().string());
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.args << ": " << r.err;
  }
  // The good one, for contrast: the folder is taken, and holds none of the
  // DLLs the program imports.
  EXPECT_EQ(DepsReport("--deps --wine wine p.exe", dir.path().string()).status, 6);
}

// The DLLs of the installations named are found there, and no other
// installation's folder is searched: on a machine with Wine, the folders
// found by themselves would follow the named ones.
TEST(OstrinReportDeps, DllsAreFoundInTheWineInstallationsNamed) {
  TempDir dir;
  const std::filesystem::path& d = dir.path();
  // A WoW64 installation with both bitnesses, and a root with lib64.
  for (const char* f : {"wow/lib/wine/x86_64-windows", "wow/lib/wine/i386-windows", "old/lib64/wine/x86_64-windows",
                        "app", "prefix/drive_c/windows/system32"})
    std::filesystem::create_directories(d / f);
  const auto dll = [](bool pe32plus, std::vector<std::string> names) {
    return Bytes(petest::PeBuilder(pe32plus)
                     .characteristics(pe32plus ? 0x2022 : 0x2102)
                     .exports(std::move(names), "w.dll")
                     .build());
  };
  dir.Write("wow/lib/wine/x86_64-windows/w.dll", dll(true, {"F"}));
  dir.Write("wow/lib/wine/i386-windows/w.dll", dll(false, {"F"}));
  dir.Write("old/lib64/wine/x86_64-windows/w.dll", dll(true, {"F", "G"}));
  dir.Write("old/lib64/wine/x86_64-windows/o.dll", dll(true, {"H"}));
  const auto program = [](bool pe32plus, std::vector<petest::ImportDll> imports) {
    return Bytes(
        petest::PeBuilder(pe32plus).characteristics(pe32plus ? 0x22 : 0x102).imports(std::move(imports)).build());
  };
  dir.Write("app/p64.exe", program(true, {{"w.dll", {{"F"}, {"G"}}}, {"o.dll", {{"H"}}}}));
  dir.Write("app/p32.exe", program(false, {{"w.dll", {{"F"}}}, {"o.dll", {{"H"}}}}));
  const std::string root = std::filesystem::canonical(d).string();

  struct Case {
    std::string wine;
    std::vector<std::string> wantFolders64, wantFolders32;  // after the app's and the prefix's
    // Where w.dll and o.dll resolve for p64.exe and p32.exe ("" = missing).
    std::string w64, o64, w32, o32;
    int status;
  };
  const std::string wow64 = root + "/wow/lib/wine/x86_64-windows", wow32 = root + "/wow/lib/wine/i386-windows";
  const std::string old64 = root + "/old/lib64/wine/x86_64-windows";
  const Case cases[] = {
      // G is not in wow's w.dll; o.dll is nowhere in wow.
      {"--wine wow", {wow64}, {wow32}, wow64 + "/w.dll", "", wow32 + "/w.dll", "", 6},
      {"--wine old", {old64}, {}, old64 + "/w.dll", old64 + "/o.dll", "", "", 6},
      // In order: wow's w.dll wins, o.dll comes from old.
      {"--wine wow/lib/wine --wine old",
       {wow64, old64},
       {wow32},
       wow64 + "/w.dll",
       old64 + "/o.dll",
       wow32 + "/w.dll",
       "",
       6},
  };
  for (const Case& c : cases) {
    const CliRun r = DepsReport("--deps --json --prefix prefix " + c.wine + " app/p64.exe app/p32.exe", root);
    EXPECT_EQ(r.status, c.status) << c.wine;
    std::vector<nlohmann::json> lines;
    size_t at = 0;
    for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(nlohmann::json::parse(r.out.substr(at, nl - at)));
    ASSERT_EQ(lines.size(), 2u) << c.wine << ": " << r.out;
    const std::vector<std::string> lead = {root + "/app", root + "/prefix/drive_c/windows/system32",
                                           root + "/prefix/drive_c/windows"};
    for (int i = 0; i < 2; ++i) {
      const nlohmann::json& deps = lines[static_cast<size_t>(i)]["dependencies"];
      std::vector<std::string> want = lead;
      const std::vector<std::string>& wine = i == 0 ? c.wantFolders64 : c.wantFolders32;
      want.insert(want.end(), wine.begin(), wine.end());
      EXPECT_EQ(deps["search_folders"].get<std::vector<std::string>>(), want) << c.wine << " " << i;
      std::map<std::string, std::string> paths;
      for (const nlohmann::json& m : deps["modules"])
        paths[m["name"].get<std::string>()] = m["path"].is_null() ? "" : m["path"].get<std::string>();
      EXPECT_EQ(paths["w.dll"], i == 0 ? c.w64 : c.w32) << c.wine << " " << i;
      EXPECT_EQ(paths["o.dll"], i == 0 ? c.o64 : c.o32) << c.wine << " " << i;
    }
  }
}
