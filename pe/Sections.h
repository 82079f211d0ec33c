// The section table as the loader reads it, with the long names that the
// GNU linker keeps in the COFF string table resolved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pe/Damage.h"
#include "pe/Image.h"
#include "pe/Reader.h"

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
  // SectionTableCut at the file offset of the header cut short, or
  // SectionStringName at the file offset of the first name that could not
  // be read (or of its header, when "/N" lies outside the string table).
  Damages damage;
  std::vector<SectionHeader> sections;  // up to a cut; a name that cannot be resolved keeps its raw form
};

// Reads the headers of the section table at NtHeaders::SectionTable(), the
// one RVAs are mapped through.
SectionHeaders ReadSectionHeaders(Reader& reader);

// What the headers say that cannot be so: a Magic that is neither PE32 nor
// PE32+, a section table that starts past the end of the file.
Damages CheckHeaders(const Image& image);

}  // namespace ostrin::pe
