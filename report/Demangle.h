// The C++ names that mingw-w64 writes into export and import tables (the
// Itanium mangling, "_Z...") and those MSVC writes ("?..."), turned back
// into the declarations they stand for. Names come from the file, so every
// step has a fixed cost: the parse builds its tree in an arena of fixed
// size (or, for the Microsoft form, from a name of bounded length and
// nesting), the length the tree would print is bounded from the tree
// before anything is printed, and only a name whose bound is small enough
// is printed. A report's demangled text as a whole is held to a budget
// proportional to the bytes the file stores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrin {

// Longest mangled name that is demangled at all.
inline constexpr size_t kMaxMangledLength = 2048;
// Longest text one name may demangle to.
inline constexpr uint64_t kMaxDemangledLength = 64 * 1024;

// One name demangled: the text and the bound it was printed under.
struct DemangledName {
  std::string text;    // empty when the name is left as it is
  uint64_t bound = 0;  // the bound on the printed length, 0 when the name did not parse
};

// Demangles `mangled` when it is an Itanium name of at most
// kMaxMangledLength characters whose printed length is bounded by at most
// `limit` (and by kMaxDemangledLength); otherwise `text` is empty.
DemangledName DemangleItanium(std::string_view mangled, uint64_t limit);

// The same for a Microsoft C++ name ("?..."), what MSVC writes, under the
// same limits, and with at most kMaxMicrosoftTemplates template names in it
// (each one a level of the parser's recursion).
DemangledName DemangleMicrosoft(std::string_view mangled, uint64_t limit);
inline constexpr size_t kMaxMicrosoftTemplates = 128;

// The demangling of one report: each name costs its demangled length, and
// once the budget is spent further names are left as they are.
class Demangler {
 public:
  // A budget of kPerStoredByte characters for each byte the file stores, and kSlack more.
  explicit Demangler(uint64_t storedBytes);
  // What `mangled` stands for, or empty when it is no Itanium or Microsoft
  // C++ name or is left as it is.
  std::string Demangle(std::string_view mangled);
  // The characters of demangled text still to be had.
  uint64_t left() const { return left_; }

  // Characters of demangled text per stored byte: a C++ name demangles to a
  // few times its length, and names are a part of what a file stores.
  static constexpr uint64_t kPerStoredByte = 8;
  // Characters of demangled text any file may have, however small.
  static constexpr uint64_t kSlack = uint64_t{1} << 20;

 private:
  uint64_t left_;
};

}  // namespace ostrin
