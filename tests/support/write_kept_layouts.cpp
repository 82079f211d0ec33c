// Writes the small forms of the worst-case layouts into the folder given,
// and the SignedData of the certificate table's into the second folder
// when one is given: how tests/regressions/ got its layout files, and
// fuzz/signature-seeds/ its written ones.
#include <cstdio>

#include "signed_data.h"
#include "worst_cases.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s FOLDER [SIGNED_DATA_FOLDER]\n", argv[0]);
    return 2;
  }
  petest::WriteKeptLayouts(argv[1]);
  petest::WriteSignatureLayouts(argv[1], argc == 3 ? argv[2] : "");
  return 0;
}
