// The readers behind ostrin-report --json, on the bytes in memory: the whole
// export table, the delay-load import table, the section headers with their
// string-table names, every version string, the Rich header, the debug
// directory, TLS, the load configuration, the texts of the import and export
// hashes, the checksum, the overlay and each section's raw data, each
// checked against what its reader promises; and the resource tree with its
// manifest; and the certificate table with its Authenticode signatures;
// and which exports are winebuild's stubs, with the marker of Wine's files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/FuzzInput.h"
#include "pe/Clr.h"
#include "pe/Debug.h"
#include "pe/Exports.h"
#include "pe/Hashes.h"
#include "pe/Imports.h"
#include "pe/Layout.h"
#include "pe/LoadConfig.h"
#include "pe/RawData.h"
#include "pe/Reader.h"
#include "pe/Resources.h"
#include "pe/RichHeader.h"
#include "pe/Sections.h"
#include "pe/Signature.h"
#include "pe/Tls.h"
#include "pe/Version.h"
#include "pe/WineStubs.h"

using namespace ostrinfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pe = ostrin::pe;
  pe::Reader reader;
  if (reader.Open(data, size) != 0) return 0;
  const uint64_t budget = pe::WalkBudget(reader.bytes()).left();

  const pe::ExportTable e = pe::ReadExports(reader);
  if (e.entries.size() > size / 4 + 1) Fail("export entries are bounded by the file", std::to_string(e.entries.size()));
  if (e.nameIndexes.size() > e.names.size()) Fail("no ordinal without its name", "");
  for (const auto& entry : e.entries) {
    if (entry.rva == 0) Fail("empty export slots are left out", "");
    if (entry.forwarder != pe::ExportTable::kNone && entry.forwarder >= e.forwarders.size())
      Fail("every forwarder was read", "");
  }
  if (e.forwarders.text().size() > budget) Fail("forwarders stay within the budget", "");
  for (const auto& row : e.rows)
    if (row.entry >= e.entries.size() || (row.name != pe::ExportTable::kNone && row.name >= e.names.size()))
      Fail("every joined row names an entry and a name that were read", "");
  if (e.rows.size() > e.entries.size() + e.names.size()) Fail("a name joins one entry", "");
  for (const auto& d : e.damage)
    if (d.table != pe::Table::Exports) Fail("export damage is the export table's", "");
  // winebuild's stub thunks: function entries in ascending order, each of
  // them a thunk read from the budget, and the budget's damage alone.
  const pe::WineStubs w = pe::ReadWineStubs(reader, e);
  for (size_t i = 0; i < w.entries.size(); ++i) {
    if (w.entries[i] >= e.entries.size()) Fail("a stub is an entry of the export table", "");
    if (i > 0 && w.entries[i - 1] >= w.entries[i]) Fail("stubs ascend, each once", "");
    if (e.entries[w.entries[i]].forwarder != pe::ExportTable::kNone) Fail("a forwarder is no stub", "");
  }
  if (w.entries.size() * 15 > budget) Fail("each stub's thunk is paid for", std::to_string(w.entries.size()));
  if (w.damage.size() > 1) Fail("the stubs' walk names its damage once", "");
  for (const auto& d : w.damage)
    if (d.table != pe::Table::WineStubs || d.fault != pe::Fault::WineStubsBudget)
      Fail("the stubs' damage is their budget's", "");
  const pe::WineMarker marker = pe::ReadWineMarker(reader);
  if (marker != pe::WineMarker::None &&
      (size < 0x40 + 17 || std::string_view(reinterpret_cast<const char*>(data) + 0x40, 5) != "Wine "))
    Fail("a marker is the text at 0x40", "");

  const pe::ImportTable d = pe::ReadDelayImports(reader);
  CheckImportTable(d, size, budget);

  const pe::SectionHeaders s = pe::ReadSectionHeaders(reader);
  if (s.sections.size() > size / 40 + 1) Fail("section headers are bounded by the file", "");
  for (const auto& h : s.sections)
    if (h.rawName.size() > 8) Fail("a raw name fits its field", h.rawName);

  const pe::VersionResource found = pe::FindVersionResource(reader, pe::kLanguageEnglishUs);
  if (found.data && !found.damage.empty()) Fail("version data is found or damaged, not both", "");
  if (found.data) {
    const pe::VersionStrings v = pe::ReadVersionStrings(*found.data);
    uint64_t kept = 0;
    for (const auto& t : v.tables)
      for (const auto& [k, val] : t.strings) kept += k.size() + val.size();
    if (kept > 2 * found.data->size() + 16) Fail("version text is bounded by the version data", std::to_string(kept));
  }

  // The Rich header, the debug directory, TLS and the load configuration.
  const pe::RichHeader rich = pe::ReadRichHeader(reader);
  if (rich.present) {
    if (rich.richOffset + 8 > reader.headers().nt || rich.dansOffset >= rich.richOffset)
      Fail("the Rich header lies in the stub, DanS before Rich", "");
    if (rich.decoded.size() != rich.richOffset - rich.dansOffset) Fail("the decoded bytes run from DanS to Rich", "");
    if (rich.entries.size() * 8 > rich.decoded.size()) Fail("the Rich entries lie between DanS and Rich", "");
    if (rich.md5.size() != 32) Fail("the Rich header's hash is an MD5", rich.md5);
  }
  const pe::DebugDirectory debug = pe::ReadDebugDirectory(reader);
  if (debug.entries.size() > budget / 28 + 1) Fail("debug entries stay within the budget", "");
  uint64_t pdbs = 0;
  for (const auto& entry : debug.entries) {
    if (entry.codeView && entry.codeView->pdbFileName.size() > entry.SizeOfData)
      Fail("a PDB path stays within its record", "");
    if (entry.codeView) pdbs += entry.codeView->pdbFileName.size();
  }
  if (pdbs > budget) Fail("PDB paths stay within the budget", std::to_string(pdbs));
  const pe::TlsDirectory tls = pe::ReadTls(reader);
  if (tls.callbacks.size() > size / 4 + 1) Fail("TLS callbacks are bounded by the file", "");
  for (const uint64_t va : tls.callbacks)
    if (va == 0) Fail("a zero ends the callbacks", "");
  if (!tls.read && !tls.callbacks.empty()) Fail("no callbacks without the directory", "");
  const pe::LoadConfig lc = pe::ReadLoadConfig(reader);
  if (lc.Size < 64 && (lc.SecurityCookie || lc.GuardFlags)) Fail("no load configuration field past Size", "");
  if (reader.headers().pe32plus && (lc.SEHandlerTable || lc.SEHandlerCount)) Fail("SafeSEH is PE32 only", "");
  // The hashes' texts: lower case, every part from what the tables read.
  const pe::ImportTable imports = pe::ReadImports(reader);
  if (const auto text = pe::ImportHashText(imports)) {
    for (const char c : *text)
      if (c >= 'A' && c <= 'Z') Fail("the import hash text is in lower case", *text);
    // Each function: a DLL name and a function name of at most 512 bytes.
    if (text->size() > imports.entries.size() * (2 * 512 + 2)) Fail("the import hash text is bounded", "");
  }
  if (const auto text = pe::ExportHashText(e)) {
    for (const char c : *text)
      if (c >= 'A' && c <= 'Z') Fail("the export hash text is in lower case", *text);
    if (text->size() > e.names.text().size() + e.names.size()) Fail("the export hash text is bounded", "");
  }
  const pe::Checksum sum = pe::ReadChecksum(reader);
  if (sum.computed < size || sum.computed - size > 0xFFFF) Fail("the checksum is 16 bits plus the size", "");
  if (const auto overlay = pe::ReadOverlay(reader, s)) {
    if (overlay->size == 0 || overlay->offset + overlay->size != size) Fail("the overlay ends the file", "");
    if (overlay->offset < reader.headers().SizeOfHeaders) Fail("the overlay follows the headers", "");
  }
  for (const auto& h : s.sections) {
    const pe::FileRange raw = pe::SectionRawData(reader, h);
    if (raw.offset > size || raw.size > size - raw.offset) Fail("a section's raw data lies in the file", "");
    pe::ByteCounts counts;
    uint64_t seen = 0;
    pe::ForEachPiece(reader.bytes(), raw, [&](const unsigned char* p, size_t n) {
      counts.Add(p, n);
      seen += n;
    });
    if (seen != raw.size) Fail("every byte of the raw data is handed on", "");
    const double bits = counts.Entropy();
    if (!(bits >= 0 && bits <= 8.0000001)) Fail("entropy lies between 0 and 8 bits", std::to_string(bits));
  }
  // The resource tree: every leaf paid a data entry and the names it is
  // written with from the walk's budget, every name is an index into the
  // names read, each kind of damage once.
  const pe::ResourceTable r = pe::ReadResources(reader);
  if (r.leaves.size() > budget / 16) Fail("resource leaves are bounded by the budget", std::to_string(r.leaves.size()));
  if (!r.present && (!r.leaves.empty() || !r.damage.empty())) Fail("no resource directory, no leaves", "");
  uint64_t written = 0;
  for (const auto& leaf : r.leaves)
    for (const pe::ResourceId* id : {&leaf.type, &leaf.name, &leaf.language}) {
      if (id->named && id->value >= r.names.size()) Fail("a named entry names a name that was read", "");
      if (id->named) written += r.Name(*id).size();
    }
  if (written > budget) Fail("the names the leaves are written with stay within the budget", std::to_string(written));
  for (size_t i = 0; i < r.damage.size(); ++i) {
    if (r.damage[i].table != pe::Table::Resources) Fail("resource damage is the resource tree's", "");
    for (size_t j = 0; j < i; ++j)
      if (r.damage[j].fault == r.damage[i].fault) Fail("each kind of resource damage is named once", "");
  }
  // The manifest: no larger than the file stores, however often sections
  // map its bytes.
  const pe::ManifestResource m = pe::ReadManifest(reader, r);
  if (m.manifest && !m.damage.empty()) Fail("a manifest is read or damaged, not both", "");
  for (const auto& md : m.damage) {
    if (md.table != pe::Table::Manifest) Fail("manifest damage is the manifest's", "");
    if (md.fault == pe::Fault::ManifestMapped && md.at <= reader.bytes().stored())
      Fail("only a manifest larger than the file stores is refused as mapped again", std::to_string(md.at));
  }
  if (m.manifest)
    for (const auto& leaf : r.leaves)
      if (leaf.type == pe::ResourceId{false, pe::resource::kRtManifest}) {
        if (leaf.Size > reader.bytes().stored()) Fail("a manifest read is no larger than the file stores", "");
        break;
      }
  // The input itself as a manifest: parsed or named as damaged, never more.
  if (size <= pe::kManifestLimit) {
    const pe::ManifestResource x = pe::ParseManifest(std::string_view(reinterpret_cast<const char*>(data), size));
    if (x.manifest.has_value() == !x.damage.empty()) Fail("a manifest parses or is named as damaged", "");
    if (x.manifest && x.manifest->dependencies.size() > size / 8) Fail("dependencies are bounded by the text", "");
  }
  // The certificate table and its signatures.
  CheckCertificateTable(pe::ReadCertificateTable(reader), size, budget);
  // The CLR header: the rows read lie in the file, each damage is the CLR
  // header's.
  const pe::ClrHeader clr = pe::ReadClrHeader(reader);
  if (!clr.present && (clr.read || !clr.damage.empty())) Fail("no CLR directory, no CLR header", "");
  if (!clr.read && (clr.runtimeVersion || clr.assembly || !clr.assemblyRefs.empty()))
    Fail("no CLR header, no metadata", "");
  if (clr.assemblyRefs.size() > size / 12) Fail("assembly references are bounded by the file", "");
  for (const auto& cd : clr.damage)
    if (cd.table != pe::Table::Clr) Fail("CLR damage is the CLR header's", "");
  return 0;
}
