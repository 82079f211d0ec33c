// The CLR header of a .NET image (IMAGE_COR20_HEADER, data directory 14,
// read as the runtime reads it: also past NumberOfRvaAndSizes in a whole
// optional header) and what its metadata says about the assembly: the
// runtime version string of the metadata root, and the rows of the Assembly
// and AssemblyRef tables with their names, versions, cultures and public key
// tokens.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pe/Damage.h"
#include "pe/Reader.h"

namespace ostrin::pe {

// An assembly as the Assembly table or a row of the AssemblyRef table
// names it.
struct ClrAssembly {
  std::string Name;     // from #Strings; bytes, no decoding
  std::string Culture;  // empty for the neutral culture
  uint16_t MajorVersion = 0;
  uint16_t MinorVersion = 0;
  uint16_t BuildNumber = 0;
  uint16_t RevisionNumber = 0;
  uint32_t Flags = 0;
  // The public key token: the last eight bytes of the SHA-1 of the public
  // key, in reverse order, or the token an AssemblyRef row stores. None
  // when the row has neither.
  std::optional<std::array<uint8_t, 8>> publicKeyToken;
};

struct ClrHeader {
  bool present = false;  // data directory 14, as the runtime reads it, is not empty
  bool read = false;     // the IMAGE_COR20_HEADER itself was read
  Damages damage;

  uint32_t cb = 0;
  uint16_t MajorRuntimeVersion = 0;
  uint16_t MinorRuntimeVersion = 0;
  uint32_t MetaDataRva = 0;
  uint32_t MetaDataSize = 0;
  uint32_t Flags = 0;
  uint32_t EntryPointToken = 0;  // an RVA when Flags has NATIVE_ENTRYPOINT

  // The metadata root: its version string, up to its NUL, as stored. None
  // when the root was not read.
  std::optional<std::string> runtimeVersion;
  // The Assembly table's row, when the image has one (a module of a
  // multi-module assembly, and a damaged table, have none).
  std::optional<ClrAssembly> assembly;
  std::vector<ClrAssembly> assemblyRefs;  // in table order, as far as they were read
};

// Reads the CLR header and the metadata it points at. Every stream must lie
// inside the metadata, every heap index inside its heap, and every table's
// rows inside the table stream: what does not ends the reading as damaged,
// with what was read before kept.
ClrHeader ReadClrHeader(Reader& reader);

// The names of the set bits of the CLR header's Flags, without their
// COMIMAGE_FLAGS_ prefix; a bit without a name as "0x%08X".
std::vector<std::string> ClrFlags(uint32_t flags);

// The version as "major.minor.build.revision".
std::string VersionText(const ClrAssembly& assembly);
// The header's runtime version as "major.minor".
std::string HeaderVersionText(const ClrHeader& header);

// The token as 16 lower-case hex digits.
std::string PublicKeyTokenText(const std::array<uint8_t, 8>& token);

}  // namespace ostrin::pe
