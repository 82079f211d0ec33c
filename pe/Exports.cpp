#include "pe/Exports.h"

#include <algorithm>
#include <utility>

namespace ostrin::pe {

ExportNames ReadExportNames(const Image& image) {
  namespace ed = export_directory;
  ExportNames out;
  const ByteSource& bytes = image.bytes;
  const uint32_t dirRva = DirectoryRva(image, data_directory::kExport);
  if (dirRva == 0) {
    out.fault = ExportNames::Fault::NoDirectory;
    return out;
  }
  const auto fail = [&out](ExportNames::Fault fault, uint64_t at) {
    out.fault = fault;
    out.faultAt = at;
    return std::move(out);
  };
  const auto dir = RvaToOffset(image, dirRva);
  unsigned char raw[ed::kSize];
  if (!dir || !bytes.Read(*dir, raw, sizeof raw)) return fail(ExportNames::Fault::Directory, dir.value_or(dirRva));
  out.NumberOfNames = bytes.U32Padded(*dir + ed::NumberOfNames);
  if (out.NumberOfNames == 0) return out;
  const uint32_t addressOfNames = bytes.U32Padded(*dir + ed::AddressOfNames);
  const auto table = RvaToOffset(image, addressOfNames);
  if (!table) return fail(ExportNames::Fault::NameTable, addressOfNames);

  // Reserve no more names than the table could hold before the end of the
  // file, nor more than the budget could pay for.
  WalkBudget budget(bytes);
  constexpr uint64_t kNameCost = 4 + 1 + sizeof(uint32_t);  // entry, NUL, where the name ends
  const uint64_t fits = *table < bytes.size() ? (bytes.size() - *table) / 4 : 0;
  out.names.reserve(static_cast<size_t>(std::min<uint64_t>({out.NumberOfNames, fits, budget.left() / kNameCost})));
  uint64_t held = out.names.HeapBytes();
  budget.Charge(held);
  for (uint64_t i = 0; i < out.NumberOfNames; ++i) {
    const uint64_t entry = *table + 4 * i;
    const auto nameRva = bytes.U32(entry);
    if (!nameRva || !budget.Charge(4)) return fail(ExportNames::Fault::NameTable, entry);
    const auto name = RvaToOffset(image, *nameRva);
    std::string& open = out.names.Open();
    const size_t before = open.size();
    const bool terminated = name && bytes.ReadCString(*name, open, budget.left());
    // The bytes read and what the list took from the heap to keep them.
    const uint64_t now = out.names.HeapBytes();
    if (!terminated || !budget.Charge(open.size() - before + 1 + (now - held)) || !out.names.Close()) {
      out.names.Drop();
      return fail(ExportNames::Fault::Names, name.value_or(*nameRva));
    }
    held = now;
  }
  return out;
}

}  // namespace ostrin::pe
