// The reports of every file of the corpus of odd PE files and of every
// fixture, compared byte for byte with the expected reports checked in
// beside them. Two things differ from one checkout to the next and are
// masked on both sides: the folder in the title and the file's date.
//
// A report of more than 256 KiB is kept as its SHA-256 alone ("sha256 " and
// the digest), so that a file of a quarter million junk rows does not
// weigh on the repository. OSTRIN_UPDATE_EXPECTED=1 writes the expected
// files from this build instead; review the difference before committing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

const fs::path kCorpus = fs::path(OSTRIN_TESTS_DIR) / "corpus";
const fs::path kFixtures = fs::path(OSTRIN_TESTS_DIR) / "fixtures";

// The files of `dir` that are inputs, not notes, sources or checksums.
std::set<std::string> Inputs(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    const std::string ext = e.path().extension().string();
    if (name == "SHA256SUMS" || name == "rebuild.sh" || ext == ".md" || ext == ".py") continue;
    names.insert(name);
  }
  return names;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The report of each of `names` in `dir`, from one run of ostrin-report
// given them all, with the folder in the title and the value of the
// "File Date:" line masked. Each report ends where the next file's title
// starts.
std::map<std::string, std::string> MaskedReports(const fs::path& dir, const std::set<std::string>& names) {
  std::string cmd = "cd '" + dir.string() + "' && '" + OSTRIN_REPORT_BIN + "' --";
  for (const std::string& name : names) cmd += " '" + name + "'";
  cmd += " 2>/dev/null";
  const std::string out = ostrintest::RunCommand(cmd).out;

  const std::string folder = "vokOstrin: " + fs::canonical(dir).string() + "/";
  const auto title = [&folder](const std::string& name) { return folder + name + "\r\n**********\r\n"; };
  std::map<std::string, std::string> reports;
  size_t at = 0;
  for (auto it = names.begin(); it != names.end(); ++it) {
    const auto next = std::next(it);
    size_t end = out.size();
    if (next != names.end()) {
      end = out.find("\r\n" + title(*next), at);
      end = end == std::string::npos ? out.size() : end + 2;
    }
    std::string report = out.substr(at, end - at);
    at = end;
    if (report.starts_with(folder)) report.replace(0, folder.size(), "vokOstrin: @FOLDER@/");
    const std::string date = "\r\nFile Date: ";
    if (const size_t d = report.find(date); d != std::string::npos) {
      const size_t from = d + date.size();
      report.replace(from, report.find("\r\n", from) - from, "@DATE@");
    }
    reports[*it] = std::move(report);
  }
  return reports;
}

// Reports kept whole up to this size, as their digest beyond.
constexpr size_t kWholeReportLimit = 256 * 1024;

// The SHA-256 of `text` in hex, by sha256sum.
std::string Sha256(const std::string& text) {
  ostrintest::TempDir dir;
  const std::string path = dir.Write("report", text);
  return ostrintest::RunCommand("sha256sum '" + path + "'").out.substr(0, 64);
}

// What the expected file of `report` holds.
std::string Kept(const std::string& report) {
  return report.size() <= kWholeReportLimit ? report : "sha256 " + Sha256(report) + "\n";
}

void CompareWithExpected(const fs::path& dir, const fs::path& expectedDir) {
  const bool update = std::getenv("OSTRIN_UPDATE_EXPECTED") != nullptr;
  const std::set<std::string> inputs = Inputs(dir);
  ASSERT_FALSE(inputs.empty()) << dir << " holds no input";
  std::map<std::string, std::string> reports = MaskedReports(dir, inputs);
  for (const std::string& name : inputs) {
    const std::string& report = reports[name];
    const fs::path expected = expectedDir / (name + ".report");
    if (update) {
      fs::create_directories(expectedDir);
      std::ofstream(expected, std::ios::binary) << Kept(report);
      continue;
    }
    ASSERT_TRUE(fs::is_regular_file(expected)) << expected << " is missing";
    // Only the first difference is worth reading: the line it is on.
    const std::string want = ReadAll(expected);
    if (want.starts_with("sha256 ")) {
      EXPECT_EQ(Kept(report), want) << name << ": the report's digest differs";
    } else if (report != want) {
      size_t at = 0;
      while (at < report.size() && at < want.size() && report[at] == want[at]) ++at;
      const size_t line = want.rfind("\r\n", at) == std::string::npos ? 0 : want.rfind("\r\n", at) + 2;
      ADD_FAILURE() << name << ": the report differs at byte " << at << ", expected line:\n"
                    << want.substr(line, want.find("\r\n", line) - line) << "\ngot:\n"
                    << report.substr(line, report.find("\r\n", line) - line);
    }
  }
  // An expected report without its input means the input went missing.
  for (const auto& e : fs::directory_iterator(expectedDir)) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() == ".report") {
      EXPECT_TRUE(inputs.contains(e.path().stem().string())) << name << " has no input beside it";
    }
  }
}

}  // namespace

TEST(ExpectedReports, EveryFileOfTheCorpusOfOddities) {
  CompareWithExpected(kCorpus / "pe-oddities", kCorpus / "expected");
}

TEST(ExpectedReports, EveryFixture) { CompareWithExpected(kFixtures, kFixtures / "expected"); }
