/*
 * Turns the rows of a window model into plain text for comparison, and runs the export and import
 * walks on separate windows to collect their results.
 */
#include "support/window_lists.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "inspect/GetExports.h"
#include "inspect/GetImports.h"
#include "model/MemoryWindow.h"

namespace ostrintest {

Rows ImportRowTexts(const ostrin::QuandelWindow& frm) {
  Rows rows;
  for (size_t i = 0; i < frm.ImportCount(); ++i)
    rows.push_back(frm.ImportText(i, 0) + " (" + frm.ImportText(i, 1) + ")");
  return rows;
}

Rows ExportRows(const ostrin::QuandelWindow& frm) {
  Rows rows;
  for (size_t i = 0; i < frm.ExportCount(); ++i) rows.push_back(frm.ExportText(i));
  return rows;
}

bool IsPrefix(const Rows& part, const Rows& whole) {
  // The size check must come first, because equal reads as many rows from whole as part holds. An
  // empty part is a prefix of anything.
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

Lists ReadLists(const std::string& path) {
  ostrin::MemoryWindow e, i;
  ostrin::GetExports(e, path);
  ostrin::GetImports(i, path);
  return {ExportRows(e), e.VersionText(), e.ExportsCaption(), ImportRowTexts(i), i.VersionText(), i.ImportsCaption()};
}

void ExpectImportsCaptionCounts(const std::string& caption, size_t rows, const std::string& what) {
  // The bare caption allows no rows, while "Imports: 0" also passes with none.
  if (caption == ostrin::kImportsCaption)
    EXPECT_EQ(rows, 0u) << what;
  else
    EXPECT_EQ(caption, "Imports: " + std::to_string(rows)) << what;
}

}  // namespace ostrintest
