#include "inspect/GetImports.h"

#include "inspect/Messages.h"
#include "pe/Imports.h"
#include "support/basQuandel.h"

namespace ostrin {

void GetImports(QuandelWindow& frm, const std::string& sFile) {
  pe::Image image;
  if (const int err = pe::OpenImage(sFile, image); err != 0) {
    frm.SetVersionText("MapAndLoad failed for imports." + GetAPIErrorText(err));
    return;
  }
  pe::ImportTable imports = pe::ReadImportTable(image);
  if (imports.fault == pe::ImportTable::Fault::NoDirectory) {
    frm.SetVersionText("No import directory.");
  } else {
    // Functions imported by ordinal have no name: no row, not counted.
    frm.ClearImports();
    const size_t count = imports.byName.size();
    if (count > 0) frm.AddImports(std::move(imports.byName));
    frm.SetImportsCaption("Imports: " + std::to_string(count));
    if (imports.fault == pe::ImportTable::Fault::Damaged) {
      frm.SetVersionText("Import table is damaged.");
      frm.NoteDamage(ImportDamage(false, imports.faultAt));
    }
  }
  if (const int err = pe::CloseImage(image); err != 0)
    frm.SetVersionText("UnMapAndLoad failed for imports." + GetAPIErrorText(err));
}

}  // namespace ostrin
