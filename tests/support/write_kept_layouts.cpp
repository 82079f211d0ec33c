/*
 * Writes generated test inputs into the folder given on the command line, the first argument
 * choosing which set.
 */
#include <cstdio>
#include <string_view>

#include "signed_data.h"
#include "wine_dll.h"
#include "worst_cases.h"

int main(int argc, char** argv) {
  // The option forms are tested first because the plain form also accepts two arguments and would
  // take "--deps" as its FOLDER.
  if (argc == 3 && std::string_view(argv[1]) == "--deps") {
    petest::WriteDepsSeeds(argv[2]);
    return 0;
  }
  if (argc == 3 && std::string_view(argv[1]) == "--stubs") {
    petest::WriteStubFuzzSeeds(argv[2]);
    return 0;
  }
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s FOLDER [SIGNED_DATA_FOLDER]\n       %s --deps FOLDER\n       %s --stubs FOLDER\n",
                 argv[0], argv[0], argv[0]);
    return 2;
  }
  petest::WriteKeptLayouts(argv[1]);
  petest::WriteWineStubLayouts(argv[1]);
  petest::WriteSignatureLayouts(argv[1], argc == 3 ? argv[2] : "");
  return 0;
}
