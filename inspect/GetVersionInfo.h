#pragma once

#include <string>

#include "model/QuandelWindow.h"

namespace ostrin {

// Replaces txtDetails with the four-line version summary of `sFQName`
// (file version, product version, file date, company), read from the
// file's own version resource; on failure puts the system error text into
// txtVersion and leaves txtDetails alone.
void GetVersionInfo(QuandelWindow& frm, const std::string& sFQName);

}  // namespace ostrin
