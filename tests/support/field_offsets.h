// Offsets of the header fields that the tests change in the images the
// builder writes, from the start of each structure. Written out here, not
// taken from the reader's own layout, so that a wrong offset there shows.
#pragma once

#include <cstdint>

namespace petest {

// Section header.
inline constexpr uint64_t kVirtualSize = 8;
inline constexpr uint64_t kVirtualAddress = 12;
inline constexpr uint64_t kSizeOfRawData = 16;
inline constexpr uint64_t kPointerToRawData = 20;
// Optional header.
inline constexpr uint64_t kSectionAlignment = 32;
inline constexpr uint64_t kFileAlignment = 36;
inline constexpr uint64_t kSizeOfHeadersField = 60;

}  // namespace petest
