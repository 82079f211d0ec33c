// The import walk alone, on the bytes in memory: descriptors, lookup tables
// and hint/name entries, with the outcome checked against what the reader
// promises.
#include <cstdint>
#include <string>

#include "fuzz/FuzzInput.h"
#include "pe/Imports.h"
#include "pe/Reader.h"

using namespace ostrinfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrin::pe::Reader reader;
  if (reader.Open(data, size) != 0) return 0;
  const ostrin::pe::ImportTable t = ostrin::pe::ReadImports(reader);
  if (!t.present && (!t.entries.empty() || !t.dlls.empty()))
    Fail("without a directory nothing is listed", std::to_string(t.entries.size()));
  CheckImportTable(t, size, ostrin::pe::WalkBudget(reader.bytes()).left());
  return 0;
}
