#include "inspect/GetExports.h"

#include "inspect/Messages.h"
#include "pe/Exports.h"
#include "support/basQuandel.h"

namespace ostrin {

namespace {
// The status line's words for the damage the list of names can meet.
const char* StatusText(pe::Fault fault) {
  switch (fault) {
    case pe::Fault::ExportDirectory:
      return "Export directory is damaged.";
    case pe::Fault::ExportNameTable:
      return "Export name table is damaged.";
    default:
      return "Export names are damaged.";
  }
}
}  // namespace

void GetExports(QuandelWindow& frm, const std::string& sFile) {
  pe::Reader reader;
  if (const int err = reader.Open(sFile); err != 0) {
    frm.SetVersionText("MapAndLoad failed for exports." + GetAPIErrorText(err));
    return;
  }
  pe::ExportTable exports = pe::ReadExports(reader, pe::ExportParts::Names);
  if (!exports.present) frm.SetVersionText("No export directory.");
  // The caption counts what the directory declares, once it could be read.
  if (exports.read) {
    frm.SetExportsCaption("Exports: " + std::to_string(exports.NumberOfNames));
    frm.ClearExports();
  }
  if (!exports.names.empty()) frm.AddExports(std::move(exports.names));
  if (!exports.damage.empty()) {
    frm.SetVersionText(StatusText(exports.damage.front().fault));
    frm.NoteDamage(DamageText(exports.damage.front()));
  }
  if (const int err = reader.Close(); err != 0)
    frm.SetVersionText("UnMapAndLoad failed for exports." + GetAPIErrorText(err));
}

}  // namespace ostrin
