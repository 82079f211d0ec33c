/*
 * Turns header values into fixed strings through constant tables of value and name pairs, scanned
 * from the first row on. One lookup compares the whole value and stops at the first match; the
 * other treats each row as a bit mask and collects the names of the bits set. The views returned
 * point at string literals, so they stay valid for the whole run of the program.
 */
#include "pe/Names.h"

#include <iterator>
#include <utility>

namespace ostrin::pe {

namespace {
// `value` is a whole number in kMachines and kSubsystems, but a one-bit mask in the two
// characteristics tables.
struct Named {
  uint16_t value;
  std::string_view name;
};

// Zero has a row of its own, so machine 0 gives "UNKNOWN", while an unlisted value such as 0x0001
// gives an empty view.
constexpr Named kMachines[] = {
    {0x0000, "UNKNOWN"},   {0x014C, "I386"},      {0x0162, "R3000"},       {0x0166, "R4000"},       {0x0168, "R10000"},
    {0x0169, "WCEMIPSV2"}, {0x0184, "ALPHA"},     {0x01A2, "SH3"},         {0x01A3, "SH3DSP"},      {0x01A6, "SH4"},
    {0x01A8, "SH5"},       {0x01C0, "ARM"},       {0x01C2, "THUMB"},       {0x01C4, "ARMNT"},       {0x01D3, "AM33"},
    {0x01F0, "POWERPC"},   {0x01F1, "POWERPCFP"}, {0x0200, "IA64"},        {0x0266, "MIPS16"},      {0x0284, "ALPHA64"},
    {0x0366, "MIPSFPU"},   {0x0466, "MIPSFPU16"}, {0x0520, "TRICORE"},     {0x0EBC, "EBC"},         {0x5032, "RISCV32"},
    {0x5064, "RISCV64"},   {0x5128, "RISCV128"},  {0x6232, "LOONGARCH32"}, {0x6264, "LOONGARCH64"}, {0x8664, "AMD64"},
    {0x9041, "M32R"},      {0xA641, "ARM64EC"},   {0xAA64, "ARM64"},
};

// The numbers have gaps: 4, 6 and 15 have no row and give an empty view.
constexpr Named kSubsystems[] = {
    {0, "UNKNOWN"},
    {1, "NATIVE"},
    {2, "WINDOWS_GUI"},
    {3, "WINDOWS_CUI"},
    {5, "OS2_CUI"},
    {7, "POSIX_CUI"},
    {8, "NATIVE_WINDOWS"},
    {9, "WINDOWS_CE_GUI"},
    {10, "EFI_APPLICATION"},
    {11, "EFI_BOOT_SERVICE_DRIVER"},
    {12, "EFI_RUNTIME_DRIVER"},
    {13, "EFI_ROM"},
    {14, "XBOX"},
    {16, "WINDOWS_BOOT_APPLICATION"},
};

// Every bit has a name. 0x0040 is reserved today; older headers name it
// 16BIT_MACHINE. 0x0010 is spelt as the format's documentation spells it;
// the SDK headers write IMAGE_FILE_AGGRESIVE_WS_TRIM.
constexpr Named kCharacteristics[] = {
    {0x0001, "RELOCS_STRIPPED"},
    {0x0002, "EXECUTABLE_IMAGE"},
    {0x0004, "LINE_NUMS_STRIPPED"},
    {0x0008, "LOCAL_SYMS_STRIPPED"},
    {0x0010, "AGGRESSIVE_WS_TRIM"},
    {0x0020, "LARGE_ADDRESS_AWARE"},
    {0x0040, "16BIT_MACHINE"},
    {0x0080, "BYTES_REVERSED_LO"},
    {0x0100, "32BIT_MACHINE"},
    {0x0200, "DEBUG_STRIPPED"},
    {0x0400, "REMOVABLE_RUN_FROM_SWAP"},
    {0x0800, "NET_RUN_FROM_SWAP"},
    {0x1000, "SYSTEM"},
    {0x2000, "DLL"},
    {0x4000, "UP_SYSTEM_ONLY"},
    {0x8000, "BYTES_REVERSED_HI"},
};

// Every bit has a name. 0x0001 to 0x0008 are reserved today; older headers
// name them IMAGE_LIBRARY_PROCESS_INIT and so on, given here without
// IMAGE_. 0x0010 has no name anywhere and is named by its value.
constexpr Named kDllCharacteristics[] = {
    {0x0001, "LIBRARY_PROCESS_INIT"},
    {0x0002, "LIBRARY_PROCESS_TERM"},
    {0x0004, "LIBRARY_THREAD_INIT"},
    {0x0008, "LIBRARY_THREAD_TERM"},
    {0x0010, "0x0010"},
    {0x0020, "HIGH_ENTROPY_VA"},
    {0x0040, "DYNAMIC_BASE"},
    {0x0080, "FORCE_INTEGRITY"},
    {0x0100, "NX_COMPAT"},
    {0x0200, "NO_ISOLATION"},
    {0x0400, "NO_SEH"},
    {0x0800, "NO_BIND"},
    {0x1000, "APPCONTAINER"},
    {0x2000, "WDM_DRIVER"},
    {0x4000, "GUARD_CF"},
    {0x8000, "TERMINAL_SERVER_AWARE"},
};
// Stops the build when a row is dropped, which would lose a flag silently. Only rows are counted,
// so each must hold a different bit.
static_assert(std::size(kCharacteristics) == 16 && std::size(kDllCharacteristics) == 16, "a name for every bit");

template <size_t N>
std::string_view Find(const Named (&table)[N], uint16_t value) {
  for (const Named& n : table)
    if (n.value == value) return n.name;
  // This view's data() is null: callers test empty() before using it as a C string.
  return {};
}

// Names come out in row order, so the tables must stay sorted by bit to give the lowest first.
// With kCharacteristics, 0x0022 gives "EXECUTABLE_IMAGE", then "LARGE_ADDRESS_AWARE"; 0 gives an
// empty vector.
template <size_t N>
std::vector<std::string_view> Flags(const Named (&table)[N], uint16_t bits) {
  std::vector<std::string_view> out;
  for (const Named& n : table)
    if ((bits & n.value) != 0) out.push_back(n.name);
  return out;
}
}  // namespace

std::string_view MachineName(uint16_t machine) { return Find(kMachines, machine); }
std::string_view SubsystemName(uint16_t subsystem) { return Find(kSubsystems, subsystem); }
std::vector<std::string_view> CharacteristicsFlags(uint16_t c) { return Flags(kCharacteristics, c); }
std::vector<std::string_view> DllCharacteristicsFlags(uint16_t c) { return Flags(kDllCharacteristics, c); }

}  // namespace ostrin::pe
