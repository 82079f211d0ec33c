// The import table of an image: for each import descriptor, the DLL it
// names and the functions its lookup table lists.
#pragma once

#include <cstdint>
#include <vector>

#include "pe/Image.h"
#include "support/NameList.h"

namespace ostrin::pe {

struct ImportTable {
  enum class Fault {
    None,
    NoDirectory,  // data directory 1 is empty or not declared
    Damaged,      // a descriptor, DLL name, lookup table or name is not in the file, or the budget ran out
  };
  Fault fault = Fault::None;
  uint64_t faultAt = 0;  // the RVA of the damage

  // Functions imported by name, in table order, as the file holds them
  // (bytes, no decoding), with the DLL of each. Every descriptor read adds
  // its DLL name, whether or not it lists any function, except one that
  // names the same name (the same RVA) as the descriptor before it.
  ImportRows byName;
  std::vector<uint16_t> hints;  // for each row of byName
  // Functions imported by ordinal: the DLL, the ordinal, and how many rows
  // of byName came before it, which gives its place in its table.
  struct ByOrdinal {
    uint32_t dll;
    uint16_t ordinal;
    uint32_t before;
  };
  std::vector<ByOrdinal> byOrdinal;
};

// Reads the import table of `image` up to its terminating descriptor, or
// up to the damage.
ImportTable ReadImportTable(const Image& image);
// Reads the delay-load import table (data directory 13) the same way: its
// descriptors name the DLL and the import name table, whose entries are
// those of an import lookup table. NoDirectory when there is none.
ImportTable ReadDelayImportTable(const Image& image);

}  // namespace ostrin::pe
