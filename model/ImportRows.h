// The rows of the window's import list.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "support/NameList.h"

namespace ostrin {

// Imported functions: each function's name and the DLL it comes from, one
// row each, the DLL names kept once per import descriptor.
struct ImportRows {
  NameList functions;
  std::vector<uint32_t> dllOf;  // for each function, its DLL in `dlls`
  NameList dlls;

  size_t size() const { return functions.size(); }
  std::string_view function(size_t row) const { return functions[row]; }
  std::string_view dll(size_t row) const { return dlls[dllOf[row]]; }
  bool AllPlain() const { return functions.AllPlain() && dlls.AllPlain(); }
};

}  // namespace ostrin
