// The window's thread takes most of its memory in small pieces as it builds
// and first paints the window: some 4 MiB, a page fault for every new page
// of heap, and on a virtual machine a fault costs several microseconds.
// StartHeapWarmup hands the heap that much memory up front and has the
// ahead thread (app/Ahead.h) fault its pages in, so the window's thread
// finds them ready.
#pragma once

#include <cstddef>

namespace ostrin {

// About what the window's thread allocates from the heap until the window
// is first painted with a system folder of 3,000 DLLs listed: with this
// much warmed up, some 60 of its 700 heap page faults are left, and more
// gains nothing measurable.
constexpr std::size_t kStartHeapBytes = 4 << 20;

// Call it once, first thing in main, before anything else is queued ahead.
void StartHeapWarmup(std::size_t bytes);

}  // namespace ostrin
