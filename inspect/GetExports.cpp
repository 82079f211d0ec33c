#include "inspect/GetExports.h"

#include <algorithm>
#include <vector>

#include "inspect/PeImage.h"
#include "support/basQuandel.h"

namespace ostrin {

namespace {
// IMAGE_EXPORT_DIRECTORY, 40 bytes; only these two fields are used.
constexpr uint64_t kExportDirectorySize = 40;
constexpr uint64_t kNumberOfNames = 24;
constexpr uint64_t kAddressOfNames = 32;
}  // namespace

void GetExports(QuandelWindow& frm, const std::string& sFile) {
  LoadedImage image;
  int lastError = 0;
  if (!MapAndLoad(sFile, image, lastError)) {
    frm.SetVersionText("MapAndLoad failed for exports." + GetAPIErrorText(lastError));
    return;
  }
  const FileBytes& file = image.file;
  const char* damage = nullptr;
  std::vector<std::string> rows;

  const uint32_t dirRva = DirectoryRva(image, pe::kDirExport);
  if (dirRva == 0) {
    frm.SetVersionText("No export directory.");
  } else {
    const auto dir = ImageRvaToVa(image, dirRva);
    unsigned char raw[kExportDirectorySize];
    if (!dir || !file.Read(*dir, raw, sizeof raw)) {
      damage = "Export directory is damaged.";
    } else {
      const uint32_t numberOfNames = file.U32Padded(*dir + kNumberOfNames);
      const uint32_t addressOfNames = file.U32Padded(*dir + kAddressOfNames);
      frm.SetExportsCaption("Exports: " + std::to_string(numberOfNames));
      frm.ClearExports();
      if (numberOfNames > 0) {
        const auto table = ImageRvaToVa(image, addressOfNames);
        if (!table) {
          damage = "Export name table is damaged.";
        } else {
          // The declared count is only a claim: reserve no more rows than
          // the table could hold before the end of the file, nor more than
          // the budget could pay for.
          WalkBudget budget(file);
          constexpr uint64_t kRowCost = 4 + 1 + sizeof(std::string);  // entry, NUL, the row's string
          const uint64_t fits = *table < file.size() ? (file.size() - *table) / 4 : 0;
          const uint64_t reserve = std::min<uint64_t>({numberOfNames, fits, budget.left() / kRowCost});
          budget.Charge(reserve * sizeof(std::string));
          rows.reserve(static_cast<size_t>(reserve));
          for (uint64_t i = 0; i < numberOfNames; ++i) {
            const auto nameRva = file.U32(*table + 4 * i);
            if (!nameRva) {
              damage = "Export name table is damaged.";
              break;
            }
            const auto name = ImageRvaToVa(image, *nameRva);
            bool terminated = false;
            std::string text = StringFromLPSTR(file, name, &terminated, budget.left());
            if (!name || !terminated) {
              damage = "Export names are damaged.";
              break;
            }
            // The row's string lives in the reservation while there is room
            // for it there; past it the vector would grow, and pays for that.
            const uint64_t grow = rows.size() == rows.capacity() ? 2 * rows.capacity() + 1 : 0;
            if (!budget.Charge(4 + text.size() + 1 + HeapBytes(text.size()) + grow * sizeof(std::string))) {
              damage = "Export names are damaged.";
              break;
            }
            rows.push_back(std::move(text));
          }
        }
      }
    }
  }
  if (!rows.empty()) frm.AddExports(std::move(rows));
  if (damage != nullptr) frm.SetVersionText(damage);
  if (!UnMapAndLoad(image, lastError))
    frm.SetVersionText("UnMapAndLoad failed for exports." + GetAPIErrorText(lastError));
}

}  // namespace ostrin
