#include "inspect/GetExports.h"

#include "inspect/Messages.h"
#include "pe/Exports.h"
#include "support/basQuandel.h"

namespace ostrin {

void GetExports(QuandelWindow& frm, const std::string& sFile) {
  pe::Image image;
  if (const int err = pe::OpenImage(sFile, image); err != 0) {
    frm.SetVersionText("MapAndLoad failed for exports." + GetAPIErrorText(err));
    return;
  }
  pe::ExportNames exports = pe::ReadExportNames(image);
  using Fault = pe::ExportNames::Fault;
  using Part = pe::ExportTable::Part;
  // The status line's words, and the part of the directory as the export
  // table's reader names it, so the note reads as --json's diagnostic.
  const char* damage = nullptr;
  Part part = Part::Directory;
  switch (exports.fault) {
    case Fault::None:
      break;
    case Fault::NoDirectory:
      frm.SetVersionText("No export directory.");
      break;
    case Fault::Directory:
      damage = "Export directory is damaged.";
      part = Part::Directory;
      break;
    case Fault::NameTable:
      damage = "Export name table is damaged.";
      part = Part::NameTable;
      break;
    case Fault::Names:
      damage = "Export names are damaged.";
      part = Part::Names;
      break;
  }
  // The caption counts what the directory declares, once it could be read.
  if (exports.fault != Fault::NoDirectory && exports.fault != Fault::Directory) {
    frm.SetExportsCaption("Exports: " + std::to_string(exports.NumberOfNames));
    frm.ClearExports();
  }
  if (!exports.names.empty()) frm.AddExports(std::move(exports.names));
  if (damage != nullptr) {
    frm.SetVersionText(damage);
    frm.NoteDamage(ExportDamage(part, exports.faultAt));
  }
  if (const int err = pe::CloseImage(image); err != 0)
    frm.SetVersionText("UnMapAndLoad failed for exports." + GetAPIErrorText(err));
}

}  // namespace ostrin
