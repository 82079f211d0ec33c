/*
 * Gives the tests temporary files, text helpers, child commands and checks of memory cost. A cost
 * check sizes its input with StoredBytes, turns that into a bound with CostBoundKb and has
 * GrowthInChild do the work in a forked process, which sends its peak growth and a short text back
 * through a pipe. The gtest assertions on those results run in the parent, so a child that dies
 * shows up as a growth of -1 and not as a lost test run.
 */
#include "support/test_files.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "inspect/Pipeline.h"
#include "pe/Dependencies.h"
#include "report/Dependencies.h"
#include "report/Json.h"
#include "report/Report.h"
#include "support/sanitizer.h"

namespace ostrintest {

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place, so the template has to be a writable string, and it
  // holds the real path only after the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "ostrin-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code form reports a failed removal without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
  const std::filesystem::path p = path_ / name;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return p.string();
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  return Write(name, std::vector<uint8_t>(text.begin(), text.end()));
}

ostrin::MemoryWindow Pick(const std::string& file) {
  const std::filesystem::path p(file);
  ostrin::MemoryWindow frm(p.parent_path().string(), p.filename().string());
  ostrin::File1_Click(frm);
  return frm;
}

std::string Fixture(const std::string& name) { return std::string(OSTRIN_FIXTURES) + "/" + name; }

std::filesystem::path OdditiesDir() { return OSTRIN_ODDITIES; }

std::string Oddity(const std::string& name) { return (OdditiesDir() / name).string(); }

uint64_t StoredBytes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // st_blocks counts units of 512 bytes whatever the file system's block size. A 1 GiB file that
  // is a hole but for 8 blocks counts as 4096 bytes, and a 100-byte file in 8 blocks counts as
  // 100. A failed stat gives 0, which leaves only the fixed part of a bound.
  return std::min<uint64_t>(static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_blocks) * 512);
}

// The caller owns the descriptor returned; closing it does not remove the socket's file. Every
// failure gives -1.
int BoundUnixSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path exactly is refused too, since the zeroed address must keep a
  // terminating NUL after it.
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::copy(path.begin(), path.end(), addr.sun_path);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (sock < 0) return -1;
  if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(sock);
    return -1;
  }
  return sock;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // Takes off one CR, so files with CRLF and LF endings give the same lines. A final newline
    // adds no empty line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t pos; (pos = text.find("\r\n", start)) != std::string::npos; start = pos + 2)
    parts.push_back(text.substr(start, pos - start));
  // What follows the last CRLF is kept even when empty: "a\r\nb\r\n" gives "a", "b" and "", and an
  // empty text gives one empty part.
  parts.push_back(text.substr(start));
  return parts;
}

ostrin::NameList NamesOf(const std::vector<std::string>& names) {
  ostrin::NameList list;
  for (const std::string& n : names) list.push_back(n);
  return list;
}

ostrin::ImportRows ImportRowsOf(const std::vector<ostrin::ImportRow>& rows) {
  ostrin::ImportRows out;
  for (const ostrin::ImportRow& r : rows) {
    out.functions.push_back(r.function);
    // The index is taken before the DLL is appended, so it names the entry added next. Each row
    // gets its own entry, even when two rows have the same DLL name.
    out.dllOf.push_back(static_cast<uint32_t>(out.dlls.size()));
    out.dlls.push_back(r.dll);
  }
  return out;
}

// Takes over `fd` and closes it. On a pipe it returns only once every write end is closed; a read
// error ends the text just as the end of the data does.
std::string ReadToEnd(int fd) {
  std::string text;
  std::array<char, 4096> buf;
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) text.append(buf.data(), static_cast<size_t>(n));
  ::close(fd);
  return text;
}

CommandRun RunCommand(const std::string& command) {
  CommandRun r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 65536> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int rc = ::pclose(p);
  // Output is read to its end before pclose, so the command can't stall on a full pipe. A shell
  // ended by a signal has no exit code and gives -1.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

CommandRun RunReportJson(const std::string& report, const std::string& path) {
#ifdef OSTRIN_ADDRESS_SANITIZER
  const std::string limit;
#else
  // `ulimit -v` counts KiB, so this is 1 GiB of address space. It is set in the bash that then
  // becomes timeout, and so holds for the report program too.
  const std::string limit = "ulimit -v 1048576; ";
#endif
  return RunCommand("bash -c \"" + limit + "exec timeout 10 '" + report + "' --json -- '" + path + "'\" 2>/dev/null");
}

long ProcStatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // `field` should include its colon, as in "VmRSS:". stol skips the blanks after it and stops
  // before the unit. Without a matching line the result is -1.
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

namespace {

// Runs `work` in a child process whose address space is limited to
// `limitBytes` more than it holds, so that a runaway allocation fails
// there: how far its peak resident size rose, and the text `work` returned
// (empty when it failed), or -1 when the child failed.
std::pair<long, std::string> GrowthInChild(uint64_t limitBytes, const std::function<std::string()>& work) {
  int out[2];
  if (::pipe(out) != 0) return {-1, ""};
  const pid_t child = ::fork();
  if (child < 0) return {-1, ""};
  if (child == 0) {
    ::close(out[0]);
    // RLIMIT_AS is an absolute size, so what the process already maps is added, converted from KiB
    // to bytes.
    const rlim_t limit = limitBytes + static_cast<rlim_t>(ProcStatusKb("VmSize:")) * 1024;
    const rlimit as{limit, limit};
    ::setrlimit(RLIMIT_AS, &as);
    // The heap the test freed before the fork would hold the report's
    // allocations without a rise of the resident size: it goes back first.
    ::malloc_trim(0);
    // Taken after the trim and before the work, so that the difference at the end is only what
    // `work` added.
    const long before = ProcStatusKb("VmRSS:");
    // Without this reset the peak would still include the memory just given back by the trim. The
    // temporary stream closes at the end of the statement, so the write is done before `work`
    // starts.
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    std::string said;
    // A child that runs out of its memory ends here, never in the tests
    // that follow in its copy of the process.
    try {
      said = work();
    } catch (...) {
      _exit(1);
    }
    const std::string line = std::to_string(ProcStatusKb("VmHWM:") - before) + " " + said;
    // _exit skips exit handlers and the flushing of stdio buffers inherited from the parent, which
    // would otherwise print the same output twice. An empty text counts as failure, so `work` must
    // return something.
    _exit(!said.empty() && ::write(out[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1);
  }
  ::close(out[1]);
  // The parent's write end has to be closed by now, or this read would never end. Reading comes
  // before waitpid because a child with more to say than the pipe holds would wait for a reader
  // forever.
  const std::string line = ostrintest::ReadToEnd(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || line.empty()) return {-1, ""};
  // stol stops at the first space and the text starts after it: "1234 status:Ready" gives 1234 and
  // "status:Ready". Later spaces stay in the text.
  return {std::stol(line), line.substr(line.find(' ') + 1)};
}

// A fixed 64 MiB plus 16 bytes for each byte stored, in KiB: 1 MiB stored allows 65536 + 16384 =
// 81920.
uint64_t CostBoundKb(uint64_t stored) { return ((uint64_t{64} << 20) + 16 * stored) / 1024; }

}  // namespace

PickMemory MeasurePickMemory(const std::string& path, uint64_t limitBytes) {
  const auto [growthKb, status] = GrowthInChild(limitBytes, [&path] {
    ostrin::MemoryWindow frm = Pick(path);
    // Never read, but alive until the lambda returns, so the peak includes the window and its
    // report together.
    const std::string report = ReportText(frm);
    // The prefix keeps the text from being empty when the version text is, which GrowthInChild
    // would take for a failure; substr(7) removes it again.
    return "status:" + frm.VersionText();
  });
  return {growthKb, growthKb < 0 ? "" : status.substr(7)};
}

void ExpectPickWithinCostBound(const std::string& what, const std::string& path) {
  const uint64_t stored = StoredBytes(path);
  const uint64_t boundKb = CostBoundKb(stored);
  // The child may use four times the bound, so a moderate overrun is still measured and reported
  // with its size instead of only killing the child.
  const PickMemory m = MeasurePickMemory(path, boundKb * 1024 * 4);
  // Has to stop the test here: -1 cast to unsigned in the next check would look like an enormous
  // growth.
  ASSERT_GE(m.growthKb, 0) << what << ": the child failed";
  EXPECT_LE(static_cast<uint64_t>(m.growthKb), boundKb) << what;
  EXPECT_FALSE(m.status.starts_with("Error in ")) << what << ": " << m.status;
  std::printf("[ memory   ] %s, text: %ld KiB for a file that stores %llu KiB\n", what.c_str(), m.growthKb,
              static_cast<unsigned long long>(stored / 1024));
}

uint64_t JsonReportBound(uint64_t stored) { return 64 * stored + (uint64_t{8} << 20); }

void ExpectJsonReportWithinCostBound(const std::string& what, const std::string& path) {
  const uint64_t stored = StoredBytes(path);
  const uint64_t boundKb = CostBoundKb(stored);
  const auto [growthKb, said] = GrowthInChild(boundKb * 1024 * 4, [&path] {
    uint64_t written = 0;
    // The sink only counts, so the JSON text is not collected here and doesn't add to the growth
    // measured.
    ostrin::WriteJsonReport(path, path, [&written](std::string_view text) { written += text.size(); });
    return written > 0 ? std::to_string(written) : std::string();
  });
  ASSERT_GE(growthKb, 0) << what << ": the child failed";
  // The child fails when nothing was written, so past the assertion `said` holds a number.
  const uint64_t written = std::stoull(said);
  EXPECT_LE(static_cast<uint64_t>(growthKb), boundKb) << what;
  EXPECT_LE(written, JsonReportBound(stored)) << what;
  std::printf("[ memory   ] %s: %ld KiB and %llu bytes of JSON for a file that stores %llu KiB\n", what.c_str(),
              growthKb, static_cast<unsigned long long>(written), static_cast<unsigned long long>(stored / 1024));
}

uint64_t JsonOutputBound(uint64_t stored) { return 64 * stored + (uint64_t{2} << 20); }

void ExpectDependencyWalkWithinCostBound(const std::string& what, const std::string& dir) {
  // The bound covers every regular file under `dir`, at any depth, not just the programs in its
  // app directory.
  uint64_t stored = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) stored += StoredBytes(e.path().string());
  const uint64_t boundKb = CostBoundKb(stored);
  std::vector<std::string> programs;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/app"))
    if (e.path().extension() == ".exe") programs.push_back(e.path().string());
  // Directory iteration has no fixed order; sorting makes each run walk the programs in the same
  // sequence.
  std::sort(programs.begin(), programs.end());
  // Each mode gets a child of its own, so nothing the text walk loaded can lower the growth
  // measured for JSON.
  for (const bool json : {false, true}) {
    const auto [growthKb, said] = GrowthInChild(boundKb * 1024 * 4, [&] {
      ostrin::pe::DiskFiles files;
      // One walker serves all programs in turn, so whatever it keeps from one to the next is part
      // of the growth measured.
      ostrin::pe::DependencyWalker walker(files, {{}, dir + "/wine", {}, {}});
      uint64_t written = 0;
      const auto sink = [&written](std::string_view text) { written += text.size(); };
      for (const std::string& program : programs) {
        if (json) {
          ostrin::JsonOptions options;
          options.dependencies = &walker;
          ostrin::WriteJsonReport(program, program, sink, options);
        } else {
          ostrin::WriteDependencyText(walker.Walk(program), sink);
        }
      }
      return written > 0 ? std::to_string(written) : std::string();
    });
    const std::string mode = what + (json ? ", --deps --json" : ", --deps");
    ASSERT_GE(growthKb, 0) << mode << ": the child failed";
    const uint64_t written = std::stoull(said);
    EXPECT_LE(static_cast<uint64_t>(growthKb), boundKb) << mode;
    // What is written is linear in what is read, by the same measure.
    EXPECT_LE(written, (uint64_t{16} << 20) + 16 * stored) << mode;
    std::printf("[ memory   ] %s: %ld KiB and %llu bytes written for files that store %llu KiB\n", mode.c_str(),
                growthKb, static_cast<unsigned long long>(written), static_cast<unsigned long long>(stored / 1024));
  }
}
}  // namespace ostrintest
