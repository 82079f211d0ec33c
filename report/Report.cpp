#include "report/Report.h"

#include "support/basQuandel.h"

namespace ostrin {

std::string ReportText(const QuandelWindow& frm) {
  std::string r;
  const auto line = [&r](const std::string& text) {
    r += text;
    r += kCrLf;
  };
  line(frm.Caption());
  line(kReportSeparator);
  line(frm.DetailsText());
  line(kReportSeparator);
  line(frm.ExportsCaption());
  const size_t exports = frm.ExportCount();
  for (size_t i = 0; i < exports; ++i) line(frm.ExportText(i));
  line(kReportSeparator);
  line(frm.ImportsCaption());
  const size_t imports = frm.ImportCount();
  for (size_t i = 0; i < imports; ++i) {
    const ImportRow& row = frm.ImportAt(i);
    r += row.function;
    r += " (";
    r += row.dll;
    r += ")";
    r += kCrLf;
  }
  return r;
}

}  // namespace ostrin
