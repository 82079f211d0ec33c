// The small image that the tests of damaged, shrinking and unreadable files
// start from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/field_offsets.h"
#include "support/pe_builder.h"

namespace petest {

// What the template lists: its exports, and its imports as "function (dll)".
inline const std::vector<std::string> kExports = {"Alpha", "Beta"};
inline const std::vector<std::string> kImports = {"Sleep (KERNEL32.dll)", "ExitProcess (KERNEL32.dll)"};

// Sections in table order: .text (0), .edata (1), .idata (2), .junk (3).
Image Template();

// Where section header `index` of `img` starts.
uint64_t SectionHeader(const Image& img, int index);

}  // namespace petest
