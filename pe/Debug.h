// The debug directory: its entries, and for an entry of type CODEVIEW the
// record that names the PDB the image was linked with.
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

// A CodeView record, RSDS (PDB 7.0) or NB10 (PDB 2.0).
struct CodeViewRecord {
  enum class Format { Rsds, Nb10 };
  Format format = Format::Rsds;
  std::array<uint8_t, 16> guid{};  // RSDS: the GUID as stored (Data1, Data2, Data3 little-endian, then Data4)
  uint32_t signature = 0;          // NB10: the 32-bit signature
  uint32_t age = 0;
  std::string pdbFileName;  // up to its NUL, or to the end of the record; bytes, no decoding
};

struct DebugEntry {
  uint32_t Characteristics = 0;
  uint32_t TimeDateStamp = 0;
  uint16_t MajorVersion = 0;
  uint16_t MinorVersion = 0;
  uint32_t Type = 0;
  uint32_t SizeOfData = 0;
  uint32_t AddressOfRawData = 0;
  uint32_t PointerToRawData = 0;
  std::optional<CodeViewRecord> codeView;  // type CODEVIEW with an RSDS or NB10 record
};

struct DebugDirectory {
  bool present = false;  // data directory 6 is declared and not empty
  Damages damage;
  std::vector<DebugEntry> entries;  // Size / 28 of them, as far as the image holds them
  // The first 32 bits of the data of the first EX_DLLCHARACTERISTICS entry
  // (IMAGE_DLLCHARACTERISTICS_EX_...: CET_COMPAT and so on).
  std::optional<uint32_t> exDllCharacteristics;
};

DebugDirectory ReadDebugDirectory(Reader& reader);

// The name of a debug type without its IMAGE_DEBUG_TYPE_ prefix ("CODEVIEW"); empty when unknown.
std::string_view DebugTypeName(uint32_t type);
// The GUID as "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper-case hex.
std::string GuidText(const std::array<uint8_t, 16>& guid);
// The key a symbol server files the PDB under: the GUID's digits (RSDS) or
// the signature in eight digits (NB10), then the age, in upper-case hex.
std::string SymbolKey(const CodeViewRecord& record);
// The names of the set bits of the extended DLL characteristics, without
// their IMAGE_DLLCHARACTERISTICS_EX_ prefix; a bit without a name as "0x%08X".
std::vector<std::string> ExDllCharacteristicsFlags(uint32_t value);

}  // namespace ostrin::pe
