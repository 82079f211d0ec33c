// ostrin-report as a script sees it: bytes on standard output, exit codes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "inspect/Pipeline.h"
#include "model/MemoryWindow.h"
#include "report/Report.h"
#include "support/json_members.h"
#include "support/pe_builder.h"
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

}  // namespace

// The conventions of both modes: one standard error line per problem, and
// an exit status for each kind of problem.
TEST(OstrinReport, ExitStatusesAndStandardErrorLines) {
  TempDir dir;
  // Imports whose lookup table the file no longer holds: damaged, in both modes.
  petest::Image cut = petest::PeBuilder().imports({{"kernel32.dll", {{"Sleep"}, {"ExitProcess"}}}}).build();
  cut.truncate(cut.where("import.lookup.0") + 4);
  cut.writeTo((dir.path() / "cut.dll").string());
  std::filesystem::copy_file(Fixture("hello32.exe"), dir.path() / "clean.exe");

  struct Case {
    const char* args;
    const char* out;  // standard output's target; nullptr for a file
    int status;
    const char* errStart;  // the standard error text, up to what varies
    const char* errEnd;
  };
  const Case cases[] = {
      {"clean.exe", nullptr, 0, "", ""},
      {"--json clean.exe", nullptr, 0, "", ""},
      {"missing.dll", nullptr, 1, "ostrin-report: missing.dll: No such file or directory\n", ""},
      {"--json missing.dll", nullptr, 1, "ostrin-report: missing.dll: No such file or directory\n", ""},
      {"cut.dll", nullptr, 3, "ostrin-report: cut.dll: Import table is damaged.\n", ""},
      {"--json cut.dll", nullptr, 3, "ostrin-report: cut.dll: Import table is damaged (at 0x", ").\n"},
      // Both: the file that cannot be opened decides.
      {"cut.dll missing.dll", nullptr, 1,
       "ostrin-report: cut.dll: Import table is damaged.\n"
       "ostrin-report: missing.dll: No such file or directory\n",
       ""},
      {"clean.exe", "/dev/full", 4, "ostrin-report: clean.exe: cannot write the report: No space left on device\n", ""},
      {"--json clean.exe", "/dev/full", 4,
       "ostrin-report: clean.exe: cannot write the report: No space left on device\n", ""},
      {"--bogus", nullptr, 2, "ostrin-report: unknown option '--bogus'\n", ""},
  };
  for (const Case& c : cases) {
    const FullRun r = ReportWithStderr(c.args, dir.path().string(), c.out == nullptr ? "" : c.out);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << c.args << ": " << r.err;
    EXPECT_TRUE(r.err.ends_with(c.errEnd)) << c.args << ": " << r.err;
    if (*c.errEnd == '\0' && c.status != 2) {
      EXPECT_EQ(r.err, c.errStart) << c.args;
    }
  }
}

TEST(OstrinReport, AClosedPipeIsAWriteError) {
  // The reader goes away at once; forty reports are more than the pipe
  // holds, so a write fails with EPIPE.
  TempDir dir;
  std::string files;
  for (int i = 0; i < 40; ++i) files += " '" + Fixture("hello32.exe") + "'";
  const std::string script =
      dir.Write("run.sh", "'" + std::string(OSTRIN_REPORT_BIN) + "' --json" + files + " 2>'" +
                              (dir.path() / "err").string() + "' | true\nexit ${PIPESTATUS[0]}\n");
  const int rc = std::system(("bash '" + script + "'").c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 4);
  std::string err;
  if (FILE* f = std::fopen((dir.path() / "err").c_str(), "rb")) {
    char buf[512];
    err.assign(buf, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
  }
  EXPECT_NE(err.find(": cannot write the report: Broken pipe\n"), std::string::npos) << err;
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
  const auto build = [] {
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
  };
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
