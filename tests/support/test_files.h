// Temporary files for tests, removed when the test ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "model/MemoryWindow.h"

namespace ostrintest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to <dir>/<name> and returns the full path.
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const;
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

// Runs the selection pipeline on `file` as a pick in File1 would.
ostrin::MemoryWindow Pick(const std::string& file);

// Lists of names as the window model takes them.
ostrin::NameList NamesOf(const std::vector<std::string>& names);
ostrin::ImportRows ImportRowsOf(const std::vector<ostrin::ImportRow>& rows);

// A fixture under tests/fixtures.
std::string Fixture(const std::string& name);
// The folder of the corpus of odd PE files, and a file in it.
std::filesystem::path OdditiesDir();
std::string Oddity(const std::string& name);
// What the file stores on disk: a sparse file's holes store nothing.
uint64_t StoredBytes(const std::string& path);
// A Unix stream socket bound to `path` (which it creates); -1 when it
// cannot be made.
int BoundUnixSocket(const std::string& path);
// The lines of a text file (LF or CR LF), without line ends.
std::vector<std::string> ReadLines(const std::string& path);
// What a shell command wrote on standard output, and its exit status (-1
// when it did not exit, or could not be started).
struct CommandRun {
  int status = -1;
  std::string out;
};
CommandRun RunCommand(const std::string& command);
// `report` (ostrin-report) --json on `path`, its standard error dropped,
// stopped after 10 seconds (status 124), in a shell whose address space is
// limited to 1 GiB outside the sanitizer build (whose shadow memory needs
// more), so that a run that wants more fails there.
CommandRun RunReportJson(const std::string& report, const std::string& path);
// A field of /proc/self/status in KiB ("VmRSS:"); -1 when it is not there.
long ProcStatusKb(const char* field);

// What the --json line of a hostile file may hold, that stores `stored`
// bytes: 64 bytes for each, and 8 MiB, which the 4 MiB that every walk's
// budget grants any file can fill with rows and the names written in them.
uint64_t JsonReportBound(uint64_t stored);
// Writes the --json line of `path` in a child process whose address space
// is limited, so that a runaway allocation fails there, and checks that its
// peak resident size rose by at most 64 MiB + 16 times what the file stores
// and that the line is within JsonReportBound (`what` names the file in a
// failure, and in the line printed).
void ExpectJsonReportWithinCostBound(const std::string& what, const std::string& path);
// How far the peak resident size rose while the window picked `path` and
// wrote its report text, in a child process whose address space is limited
// to `limitBytes` more than it holds, and the status line after the pick;
// growthKb is -1 when the child failed.
struct PickMemory {
  long growthKb = -1;
  std::string status;
};
PickMemory MeasurePickMemory(const std::string& path, uint64_t limitBytes);
// The same check as for --json, for the window's pick and its report text,
// whose status line must not say "Error in ".
void ExpectPickWithinCostBound(const std::string& what, const std::string& path);
// What --json may write for a file, whatever its names demangle to and its
// signers name: a constant and a multiple of what it stores (the rows a
// table's bytes list, each with its name, and the demangling budget of
// Demangler::kPerStoredByte characters a byte).
uint64_t JsonOutputBound(uint64_t stored);
// The same for ostrin-report --deps, in text and with --json, on the tree
// of files in `dir` (petest::DepsTree): its programs app/*.exe, walked in
// one run in the order of their names, its prefix wine. The bound counts
// what every file of the tree stores; what the run writes is checked
// against 16 MiB + 16 times that.
void ExpectDependencyWalkWithinCostBound(const std::string& what, const std::string& dir);
// What can be read from `fd` until its end, after which it is closed.
std::string ReadToEnd(int fd);
// Splits on CR LF exactly.
std::vector<std::string> SplitCrLf(const std::string& text);

}  // namespace ostrintest
