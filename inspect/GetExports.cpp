#include "inspect/GetExports.h"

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
  const char* damage = nullptr;
  switch (exports.fault) {
    case Fault::None:
      break;
    case Fault::NoDirectory:
      frm.SetVersionText("No export directory.");
      break;
    case Fault::Directory:
      damage = "Export directory is damaged.";
      break;
    case Fault::NameTable:
      damage = "Export name table is damaged.";
      break;
    case Fault::Names:
      damage = "Export names are damaged.";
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
    frm.NoteDamage(damage);
  }
  if (const int err = pe::CloseImage(image); err != 0)
    frm.SetVersionText("UnMapAndLoad failed for exports." + GetAPIErrorText(err));
}

}  // namespace ostrin
