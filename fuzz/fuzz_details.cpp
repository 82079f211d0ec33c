// The readers behind ostrin-report --json, on the bytes in memory: the whole
// export table, the delay-load import table, the section headers with their
// string-table names and every version string, each checked against what
// its reader promises.
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/FuzzInput.h"
#include "pe/Exports.h"
#include "pe/Image.h"
#include "pe/Imports.h"
#include "pe/Sections.h"
#include "pe/Version.h"

using namespace ostrinfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pe = ostrin::pe;
  pe::Image image;
  if (pe::OpenImage(data, size, image) != 0) return 0;
  const uint64_t budget = pe::WalkBudget(image.bytes).left();

  const pe::ExportTable e = pe::ReadExportTable(image);
  if (e.entries.size() > size / 4 + 1) Fail("export entries are bounded by the file", std::to_string(e.entries.size()));
  if (e.nameIndexes.size() > e.names.size()) Fail("no ordinal without its name", "");
  for (const auto& entry : e.entries) {
    if (entry.rva == 0) Fail("empty export slots are left out", "");
    if (entry.forwarder != UINT32_MAX && entry.forwarder >= e.forwarders.size()) Fail("every forwarder was read", "");
  }
  if (e.forwarders.text().size() > budget) Fail("forwarders stay within the budget", "");

  const pe::ImportTable d = pe::ReadDelayImportTable(image);
  if (d.byName.dllOf.size() != d.byName.size() || d.hints.size() != d.byName.size())
    Fail("every delay-load row has its DLL and hint", "");
  if (d.byName.size() + d.byOrdinal.size() > size / 4 + 1) Fail("delay-load rows are bounded by the file", "");

  const pe::SectionHeaders s = pe::ReadSectionHeaders(image);
  if (s.sections.size() > size / 40 + 1) Fail("section headers are bounded by the file", "");
  for (const auto& h : s.sections)
    if (h.rawName.size() > 8) Fail("a raw name fits its field", h.rawName);

  std::optional<pe::ByteView> found;
  if (pe::FindVersionResource(image, pe::kLanguageEnglishUs, found) == pe::VersionFault::None) {
    const pe::VersionStrings v = pe::ReadVersionStrings(*found);
    uint64_t kept = 0;
    for (const auto& t : v.tables)
      for (const auto& [k, val] : t.strings) kept += k.size() + val.size();
    if (kept > 2 * found->size() + 16) Fail("version text is bounded by the version data", std::to_string(kept));
  }
  return 0;
}
