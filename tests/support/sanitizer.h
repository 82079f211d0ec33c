// Whether the tests run in the AddressSanitizer build: its shadow memory and
// quarantine are no measure of what a pick or a report costs, and it cannot
// start under a limit on address space, so the memory tests are left out
// there and nothing runs under `ulimit -v`.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define OSTRIN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTRIN_ADDRESS_SANITIZER 1
#endif
#endif
