// Writes the small forms of the worst-case layouts into the folder given:
// how tests/regressions/ got its layout files.
#include <cstdio>

#include "worst_cases.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  petest::WriteKeptLayouts(argv[1]);
  return 0;
}
