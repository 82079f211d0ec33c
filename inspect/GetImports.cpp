#include "inspect/GetImports.h"

#include "inspect/Messages.h"
#include "pe/Imports.h"
#include "support/basQuandel.h"

namespace ostrin {

namespace {
// The window's rows: the functions imported by name, each with its DLL.
// Functions imported by ordinal have no name: no row. The names move over
// as they are.
ImportRows RowsOf(pe::ImportTable& t) {
  ImportRows rows;
  rows.dllOf.reserve(t.functions.size());
  for (uint32_t d = 0; d < t.dlls.size(); ++d) {
    const pe::ImportTable::Dll& dll = t.dlls[d];
    for (uint32_t i = dll.first; i < dll.first + dll.count; ++i)
      if (!t.entries[i].byOrdinal()) rows.dllOf.push_back(d);
  }
  rows.functions = std::move(t.functions);
  rows.dlls = std::move(t.dllNames);
  return rows;
}
}  // namespace

void GetImports(QuandelWindow& frm, const std::string& sFile) {
  pe::Reader reader;
  if (const int err = reader.Open(sFile); err != 0) {
    frm.SetVersionText("MapAndLoad failed for imports." + GetAPIErrorText(err));
    return;
  }
  pe::ImportTable imports = pe::ReadImports(reader);
  if (!imports.present) {
    frm.SetVersionText("No import directory.");
  } else {
    frm.ClearImports();
    const size_t count = imports.functions.size();
    if (count > 0) frm.AddImports(RowsOf(imports));
    frm.SetImportsCaption("Imports: " + std::to_string(count));
    if (!imports.damage.empty()) {
      frm.SetVersionText("Import table is damaged.");
      frm.NoteDamage(DamageText(imports.damage.front()));
    }
  }
  if (const int err = reader.Close(); err != 0)
    frm.SetVersionText("UnMapAndLoad failed for imports." + GetAPIErrorText(err));
}

}  // namespace ostrin
