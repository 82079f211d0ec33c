/*
 * Joins the pieces of ForEachReportPiece into one string in memory.
 */
#include "report/Report.h"

namespace ostrin {

std::string ReportText(const QuandelWindow& frm) {
  std::string r;
  ForEachReportPiece(frm, [&r](std::string_view piece) { r += piece; });
  return r;
}

}  // namespace ostrin
