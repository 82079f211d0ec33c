// Names for functions imported by ordinal from ws2_32.dll, wsock32.dll and
// oleaut32.dll, which are mostly linked by ordinal: the names python3-pefile
// gives them, so that an import hash takes the same text as its.
#pragma once

#include <cstdint>
#include <string_view>

namespace ostrin::pe {

// The name of `ordinal` of `dll` (its name in lower case, with its
// extension); empty when the table has none.
std::string_view OrdinalName(std::string_view dll, uint16_t ordinal);

}  // namespace ostrin::pe
