// The report that "&Copy To Clipboard" puts on the clipboard and
// ostrin-report prints: the title, the details text and both lists with
// their captions, every element ended by CR LF.
#pragma once

#include <string>
#include <string_view>

#include "model/QuandelWindow.h"
#include "support/basQuandel.h"

namespace ostrin {

inline constexpr const char* kReportSeparator = "**********";

// One row of a list as the report writes it, without its line end: an
// export's name, or an import's "name (DLL)". The names are shown as the
// lists show them; `plain` says every name of the list is its own text
// (ExportsArePlain, ImportsArePlain), and the names then go out as they are.
// The window's Copy on the lists writes its rows with these too.
template <typename Put>
void PutExportRow(std::string_view name, bool plain, std::string& scratch, Put&& put) {
  put(plain ? name : ShownText(name, scratch));
}
template <typename Put>
void PutImportRow(const ImportRow& row, bool plain, std::string& scratch, Put&& put) {
  const auto shown = [&](std::string_view name) { return plain ? name : ShownText(name, scratch); };
  put(shown(row.function));
  put(" (");
  put(shown(row.dll));
  put(")");
}

// Hands the report to `put` (called with a std::string_view) piece by piece,
// in order, from what the window shows now, rows in the order the lists
// show them. The pieces joined are the report text: ostrin-report writes
// them out as they come, so a list of 100,000 names is never held twice.
template <typename Put>
void ForEachReportPiece(const QuandelWindow& frm, Put&& put) {
  const auto line = [&put](std::string_view text) {
    put(text);
    put(kCrLf);
  };
  line(frm.Caption());
  line(kReportSeparator);
  line(frm.DetailsText());
  line(kReportSeparator);
  std::string scratch;
  line(frm.ExportsCaption());
  const size_t exports = frm.ExportCount();
  const bool exportsPlain = frm.ExportsArePlain();
  for (size_t i = 0; i < exports; ++i) {
    PutExportRow(frm.ExportName(i), exportsPlain, scratch, put);
    put(kCrLf);
  }
  line(kReportSeparator);
  line(frm.ImportsCaption());
  const size_t imports = frm.ImportCount();
  const bool importsPlain = frm.ImportsArePlain();
  for (size_t i = 0; i < imports; ++i) {
    PutImportRow(frm.ImportAt(i), importsPlain, scratch, put);
    put(kCrLf);
  }
}

// Builds the report from what the window shows now.
std::string ReportText(const QuandelWindow& frm);

}  // namespace ostrin
