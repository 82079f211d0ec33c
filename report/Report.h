// The report that "&Copy To Clipboard" puts on the clipboard and
// ostrin-report prints: the title, the details text and both lists with
// their captions, every element ended by CR LF.
#pragma once

#include <string>

#include "app/QuandelWindow.h"

namespace ostrin {

inline constexpr const char* kReportSeparator = "**********";

// Builds the report from what the window shows now, rows in the order the
// lists show them.
std::string ReportText(const QuandelWindow& frm);

}  // namespace ostrin
