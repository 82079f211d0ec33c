// startup_time: how long two programs take from their start until their
// window is on screen, run in turn so that a change in load hits both.
//
//   startup_time RUNS PROGRAM_A [ARGS...] -- PROGRAM_B [ARGS...]
//
// Each program is started with OSTRIN_SHOWN_FD naming a pipe; it writes
// the CLOCK_MONOTONIC time (ns) at which its window was exposed and painted
// and exits at once (bench/shown.h). The time counted is from just before
// the fork to that moment: loading, start-up and first paint, not the
// teardown. Prints one line per program, "median_ms=... min_ms=...
// max_ms=... runs=...", then "ratio=" the first median over the second.
// Each measured pair also goes to stderr as "pair A_MS B_MS", for
// bench/pairs.py.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

long long NowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Milliseconds from the fork to the shown time the program reports; a
// negative value when it reports none.
double RunOnce(const std::vector<char*>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const long long start = NowNs();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv("OSTRIN_SHOWN_FD", std::to_string(fds[1]).c_str(), 1);
    ::execvp(argv[0], argv.data());
    std::_Exit(127);
  }
  ::close(fds[1]);
  std::string text;
  char buf[64];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (text.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(std::atoll(text.c_str()) - start) / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> a, b;
  bool second = false;
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--" && !second) {
      second = true;
      continue;
    }
    (second ? b : a).push_back(argv[i]);
  }
  const int runs = argc > 1 ? std::atoi(argv[1]) : 0;
  if (runs <= 0 || a.empty() || b.empty()) {
    std::fputs("Usage: startup_time RUNS PROGRAM_A [ARGS...] -- PROGRAM_B [ARGS...]\n", stderr);
    return 2;
  }
  a.push_back(nullptr);
  b.push_back(nullptr);
  std::vector<double> ta, tb;
  // Two unmeasured starts of each first, so both find the same caches warm.
  for (int i = 0; i < runs + 2; ++i) {
    const bool aFirst = i % 2 == 0;
    const double x = RunOnce(aFirst ? a : b);
    const double y = RunOnce(aFirst ? b : a);
    const double ra = aFirst ? x : y, rb = aFirst ? y : x;
    if (ra < 0 || rb < 0) {
      std::fprintf(stderr, "startup_time: %s did not report its window\n", (ra < 0 ? a : b)[0]);
      return 1;
    }
    if (i < 2) continue;
    ta.push_back(ra);
    tb.push_back(rb);
    std::fprintf(stderr, "pair %.3f %.3f\n", ra, rb);
  }
  for (const auto* t : {&ta, &tb})
    std::printf("median_ms=%.3f min_ms=%.3f max_ms=%.3f runs=%zu\n", Median(*t),
                *std::min_element(t->begin(), t->end()), *std::max_element(t->begin(), t->end()), t->size());
  std::printf("ratio=%.3f\n", Median(ta) / Median(tb));
  return 0;
}
