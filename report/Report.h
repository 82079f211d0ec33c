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
  // Names are shown as the lists show them. Nearly always every name of a
  // list is its own text, and the names go out as they are.
  std::string scratch;
  line(frm.ExportsCaption());
  const size_t exports = frm.ExportCount();
  if (frm.ExportsArePlain()) {
    for (size_t i = 0; i < exports; ++i) line(frm.ExportName(i));
  } else {
    for (size_t i = 0; i < exports; ++i) line(ShownText(frm.ExportName(i), scratch));
  }
  line(kReportSeparator);
  line(frm.ImportsCaption());
  const size_t imports = frm.ImportCount();
  const bool plain = frm.ImportsArePlain();
  const auto shown = [&](std::string_view name) { return plain ? name : ShownText(name, scratch); };
  for (size_t i = 0; i < imports; ++i) {
    const ImportRow row = frm.ImportAt(i);
    put(shown(row.function));
    put(" (");
    put(shown(row.dll));
    put(")\r\n");
  }
}

// Builds the report from what the window shows now.
std::string ReportText(const QuandelWindow& frm);

}  // namespace ostrin
