// The import table and the delay-load import table of an image: for each
// DLL, in descriptor order, the functions its lookup table lists, each by
// name with its hint or by ordinal.
#pragma once

#include <cstdint>
#include <vector>

#include "pe/Damage.h"
#include "pe/Reader.h"
#include "support/NameList.h"

namespace ostrin::pe {

struct ImportTable {
  static constexpr uint32_t kByOrdinal = UINT32_MAX;

  bool present = false;  // the data directory is declared and not empty
  bool delayed = false;  // the delay-load import table
  Damages damage;        // the walk ends at the first

  // One entry of a lookup table: a function imported by name (`name` in
  // `functions`, with its hint) or by ordinal.
  struct Entry {
    uint32_t name;  // kByOrdinal for an import by ordinal
    uint16_t hint;  // the hint, or the ordinal
    bool byOrdinal() const { return name == kByOrdinal; }
  };
  // One DLL: its name (`dllNames[i]` for `dlls[i]`) and its entries,
  // [first, first + count) of `entries`. Descriptors that follow one another
  // naming the same name (the same RVA) are one DLL: its name is read once.
  struct Dll {
    uint32_t first;
    uint32_t count;
  };
  std::vector<Dll> dlls;
  NameList dllNames;
  std::vector<Entry> entries;
  // The names of the functions imported by name, in table order, as the
  // file holds them (bytes, no decoding).
  NameList functions;
};

// Reads the import table (data directory 1) up to its terminating
// descriptor, or up to the damage.
ImportTable ReadImports(Reader& reader);
// Reads the delay-load import table (data directory 13) the same way: its
// descriptors name the DLL and the import name table, whose entries are
// those of an import lookup table.
ImportTable ReadDelayImports(Reader& reader);

}  // namespace ostrin::pe
