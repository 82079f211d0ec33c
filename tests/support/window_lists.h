// The export and import lists of a window model as rows of text, and what
// the export and import walks make of a file, each run on its own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "model/QuandelWindow.h"

namespace ostrintest {

using Rows = std::vector<std::string>;

// The import rows as "function (dll)".
Rows ImportRowTexts(const ostrin::QuandelWindow& frm);
Rows ExportRows(const ostrin::QuandelWindow& frm);
// True when `part` is where `whole` starts.
bool IsPrefix(const Rows& part, const Rows& whole);

// What the export and import walks make of a file, each run on its own so
// that both status lines can be seen.
struct Lists {
  Rows exports;
  std::string exportStatus;
  std::string exportsCaption;
  Rows imports;
  std::string importStatus;
  std::string importsCaption;
};
Lists ReadLists(const std::string& path);

// The imports caption counts the rows shown: "Imports: n", or "Imports"
// when no walk took place and nothing is shown.
void ExpectImportsCaptionCounts(const std::string& caption, size_t rows, const std::string& what);

}  // namespace ostrintest
