// The import walk alone, on the bytes in memory: descriptors, lookup tables
// and hint/name entries, with the outcome checked against what the reader
// promises.
#include <cstdint>
#include <string>

#include "fuzz/FuzzInput.h"
#include "pe/Image.h"
#include "pe/Imports.h"

using namespace ostrinfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrin::pe::Image image;
  if (ostrin::pe::OpenImage(data, size, image) != 0) return 0;
  const ostrin::pe::ImportTable t = ostrin::pe::ReadImportTable(image);
  const ostrin::ImportRows& rows = t.byName;
  if (t.fault == ostrin::pe::ImportTable::Fault::NoDirectory && (rows.size() != 0 || rows.dlls.size() != 0))
    Fail("without a directory nothing is listed", std::to_string(rows.size()));
  if (rows.dllOf.size() != rows.size() || t.hints.size() != rows.size())
    Fail("every row has its DLL and hint", std::to_string(rows.size()));
  for (uint32_t dll : rows.dllOf)
    if (dll >= rows.dlls.size()) Fail("every row's DLL was read", std::to_string(dll));
  for (const auto& o : t.byOrdinal)
    if (o.dll >= rows.dlls.size() || o.before > rows.size()) Fail("every ordinal entry has its place", "");
  if (rows.size() + t.byOrdinal.size() > size / 4 + 1)
    Fail("rows are bounded by the file", std::to_string(rows.size()));
  const uint64_t budget = ostrin::pe::WalkBudget(image.bytes).left();
  if (rows.functions.text().size() + rows.dlls.text().size() > budget)
    Fail("names stay within the walk's budget", std::to_string(rows.functions.text().size()));
  return 0;
}
