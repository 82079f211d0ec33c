// Writes the small forms of the worst-case layouts into the folder given:
// how tests/regressions/ got its layout files; with --deps, the trees of
// the dependency walk as inputs of fuzz_deps, how fuzz/deps-seeds/ got its.
#include <cstdio>
#include <string_view>

#include "worst_cases.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--deps") {
    petest::WriteDepsSeeds(argv[2]);
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s [--deps] FOLDER\n", argv[0]);
    return 2;
  }
  petest::WriteKeptLayouts(argv[1]);
  return 0;
}
