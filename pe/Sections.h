// The section table as the loader reads it, with the long names that the
// GNU linker keeps in the COFF string table resolved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pe/Image.h"

namespace ostrin::pe {

struct SectionHeader {
  std::string rawName;  // the 8-byte Name field as the file holds it, without the NULs that pad its end
  std::string name;     // the Name field up to its first NUL, or for "/N" the string at offset N of the string table
  uint32_t VirtualSize = 0;
  uint32_t VirtualAddress = 0;
  uint32_t SizeOfRawData = 0;
  uint32_t PointerToRawData = 0;
  uint32_t Characteristics = 0;
};

struct SectionHeaders {
  enum class Fault {
    None,
    Table,       // the table ends early: the file holds fewer headers than NumberOfSections
    StringName,  // a "/N" name points outside the string table, or its string has no NUL
  };
  Fault fault = Fault::None;
  uint64_t faultAt = 0;                 // file offset of the header cut short, or of the name that could not be read
  std::vector<SectionHeader> sections;  // up to a cut; a name that cannot be resolved keeps its raw form
};

// Reads the headers of the section table at NtHeaders::SectionTable(), the
// one RVAs are mapped through.
SectionHeaders ReadSectionHeaders(const Image& image);

}  // namespace ostrin::pe
