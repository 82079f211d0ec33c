#pragma once

#include <string>

#include "model/QuandelWindow.h"

namespace ostrin {

// Fills lvImports with the functions `sFile` imports by name, each with its
// DLL, and sets lblImports to "Imports: " and the number of rows added.
void GetImports(QuandelWindow& frm, const std::string& sFile);

}  // namespace ostrin
