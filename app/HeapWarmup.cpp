#include "app/HeapWarmup.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "app/Ahead.h"

namespace ostrin {

namespace {

// Pieces small enough for malloc to carve from the heap rather than map
// on their own (it maps 128 KiB and more).
constexpr std::size_t kPiece = 96 * 1024;

}  // namespace

// The pieces are taken, then given back but for the one at the highest
// address, cut down to a few bytes and held for the life of the program:
// the pieces given back join into free chunks that later requests are
// carved from, and the held one sits between them and the free memory at
// the top of the heap, which malloc would otherwise hand back to the system
// together with them. MADV_POPULATE_WRITE (Linux 5.14) maps pages without
// touching their contents, so it is harmless on memory that is in use by
// the time it runs; where it is missing, the pages fault in as before.
void StartHeapWarmup(std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  std::vector<void*> pieces;
  pieces.reserve(bytes / kPiece);
  for (std::size_t got = 0; got < bytes; got += kPiece) {
    void* piece = std::malloc(kPiece);
    if (piece == nullptr) break;
    pieces.push_back(piece);
  }
  if (pieces.empty()) return;
  const auto top = std::max_element(pieces.begin(), pieces.end(), [](void* a, void* b) {
    return reinterpret_cast<std::uintptr_t>(a) < reinterpret_cast<std::uintptr_t>(b);
  });
  // Shrinking keeps the piece where it is and frees the rest of it. The
  // list is never freed, so what it holds stays reachable.
  static auto* const held = new std::vector<void*>();
  void* const shrunk = std::realloc(*top, 16);
  held->push_back(shrunk != nullptr ? shrunk : *top);
  pieces.erase(top);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::vector<std::pair<std::uintptr_t, std::size_t>> ranges;
  for (void* piece : pieces) {
    const auto at = reinterpret_cast<std::uintptr_t>(piece);
    const std::uintptr_t first = (at + page - 1) & ~(page - 1);
    const std::uintptr_t end = (at + kPiece) & ~(page - 1);
    if (end > first) ranges.emplace_back(first, end - first);
    std::free(piece);
  }
  QueueAhead([ranges = std::move(ranges)] {
    for (const auto& [first, size] : ranges) ::madvise(reinterpret_cast<void*>(first), size, MADV_POPULATE_WRITE);
  });
#else
  (void)bytes;
#endif
}

}  // namespace ostrin
