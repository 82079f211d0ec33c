#pragma once

#include <string>

#include "model/QuandelWindow.h"

namespace ostrin {

// Fills lvExports with the names of the export name pointer table of
// `sFile`, in table order, and sets lblExports to "Exports: " and the
// number of names the export directory declares.
void GetExports(QuandelWindow& frm, const std::string& sFile);

}  // namespace ostrin
