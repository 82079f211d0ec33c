// The export directory of an image: the names it exports, as its name
// pointer table lists them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pe/Image.h"
#include "support/NameList.h"

namespace ostrin::pe {

struct ExportNames {
  enum class Fault {
    None,
    NoDirectory,  // data directory 0 is empty or not declared
    Directory,    // the IMAGE_EXPORT_DIRECTORY is not in the file
    NameTable,    // the name pointer table is not in the file, or ends early
    Names,        // a name is not in the file, has no NUL, or the walk's budget ran out
  };
  Fault fault = Fault::None;
  uint64_t faultAt = 0;  // the RVA of the damage

  uint32_t NumberOfNames = 0;  // as declared; set once the directory is read
  // The names as the file holds them (bytes, no decoding), in table order,
  // up to the damage if any.
  NameList names;
};

// Reads the export names of `image`. The declared count is only a claim:
// the walk reserves no more than the file and its budget can pay for, and
// ends as damaged where either runs out.
ExportNames ReadExportNames(const Image& image);

// The whole export directory: the DLL name, every entry of the export
// address table that is not empty (its ordinal is Base plus its index), the
// forwarders among them, and the names with the table index each names.
struct ExportTable {
  // The parts of the directory that can be damaged; each is read as far as
  // it goes, and reading goes on with the next part.
  enum class Part {
    Directory,     // the IMAGE_EXPORT_DIRECTORY is not in the file
    DllName,       // the DLL name is not in the file or has no NUL
    AddressTable,  // the export address table is not in the file, or ends early
    NameTable,     // the name pointer table is not in the file, or ends early
    Names,         // a name is not in the file or has no NUL
    OrdinalTable,  // the ordinal table is not in the file, or ends early
    Forwarder,     // a forwarder string is not in the file or has no NUL
  };
  struct Damage {
    Part part;
    uint64_t at;  // the RVA of the damage
  };
  bool present = false;  // data directory 0 is declared and not empty
  std::vector<Damage> damage;

  std::string dllName;  // as the file holds it
  uint32_t Base = 0;
  uint32_t NumberOfFunctions = 0;  // as declared
  uint32_t NumberOfNames = 0;      // as declared

  struct Entry {
    uint32_t index;                   // in the export address table; the ordinal is Base + index
    uint32_t rva;                     // never 0: empty slots are left out
    uint32_t forwarder = UINT32_MAX;  // its string in `forwarders`, when forwarded
  };
  std::vector<Entry> entries;  // in table order
  NameList forwarders;
  // The names in name pointer table order, and for each the export address
  // table index its ordinal table entry gives (as many as were read).
  NameList names;
  std::vector<uint16_t> nameIndexes;
};

// Reads the export directory of `image` with the same names ReadExportNames
// finds, each table bounded by the file and the walk's budget.
ExportTable ReadExportTable(const Image& image);

}  // namespace ostrin::pe
