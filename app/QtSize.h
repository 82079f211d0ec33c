// Sizes and positions of the standard library as Qt's int rows and
// indexes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace ostrin {

// `n` as an int, held at INT32_MAX: Qt's models count rows in int.
inline int ToInt(size_t n) { return static_cast<int>(std::min<size_t>(n, static_cast<size_t>(INT32_MAX))); }

}  // namespace ostrin
