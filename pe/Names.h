// The names the format gives to header values: machine types, subsystems
// and the bits of the two characteristics fields, without their IMAGE_FILE_,
// IMAGE_SUBSYSTEM_ and IMAGE_DLLCHARACTERISTICS_ prefixes (IMAGE_ for the
// reserved IMAGE_LIBRARY_ bits).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace ostrin::pe {

// Empty when the value has no name.
std::string_view MachineName(uint16_t machine);
std::string_view SubsystemName(uint16_t subsystem);
// The names of the bits set, lowest bit first. Every bit has a name: a bit
// that has none anywhere is named by its value ("0x0010").
std::vector<std::string_view> CharacteristicsFlags(uint16_t characteristics);
std::vector<std::string_view> DllCharacteristicsFlags(uint16_t dllCharacteristics);

}  // namespace ostrin::pe
