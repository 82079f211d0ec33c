// The export directory of an image: its DLL name, the export address table
// with the ordinal of every slot and the forwarders resolved to their text,
// the name pointer table with the ordinal table, and the two joined.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pe/Damage.h"
#include "pe/Reader.h"
#include "support/NameList.h"

namespace ostrin::pe {

// What of the directory to read: everything, or only what the list of
// names needs (the directory and the name pointer table).
enum class ExportParts { All, Names };

struct ExportTable {
  static constexpr uint32_t kNone = UINT32_MAX;

  bool present = false;  // data directory 0 is declared and not empty
  bool read = false;     // the IMAGE_EXPORT_DIRECTORY itself was read
  // Each part of the directory is read as far as it goes, and reading goes
  // on with the next part: one damage for each part that ends early.
  Damages damage;

  std::string dllName;  // as the file holds it
  uint32_t Base = 0;
  uint32_t NumberOfFunctions = 0;  // as declared
  uint32_t NumberOfNames = 0;      // as declared

  // The slots of the export address table that are not empty, in table
  // order. A slot whose RVA lies inside the export directory forwards: its
  // text is `forwarders[forwarder]`.
  struct Entry {
    uint32_t index;  // in the export address table; the ordinal is Base + index
    uint32_t rva;    // never 0: empty slots are left out
    uint32_t forwarder = kNone;
    uint32_t ordinal(uint32_t base) const { return base + index; }
  };
  std::vector<Entry> entries;
  NameList forwarders;

  // The names in name pointer table order (bytes, no decoding), and for each
  // the export address table index its ordinal table entry gives (as many
  // as were read).
  NameList names;
  std::vector<uint16_t> nameIndexes;

  // The entries with their names joined: for each entry in table order, one
  // row for each name that names it, in name table order, or one row
  // without a name. Names whose index names no entry are counted as damage.
  struct Row {
    uint32_t entry;         // in `entries`
    uint32_t name = kNone;  // in `names`
  };
  std::vector<Row> rows;
};

// Reads the export directory of the image. Declared counts are only claims:
// every list reserves no more than the file and its walk's budget can pay
// for, and ends as damaged where either runs out. With ExportParts::Names
// only the directory and the names are read (no DLL name, no rows).
ExportTable ReadExports(Reader& reader, ExportParts parts = ExportParts::All);

}  // namespace ostrin::pe
