// What Ostrin needs of a PE file's headers, read once and normalised, and
// the read-only image view that the export and import lists walk: the file
// in its on-disk layout, RVAs turned into file offsets through the section
// table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "inspect/FileBytes.h"

namespace ostrin {

namespace pe {
// Offsets are bytes from the start of the file (DOS header) or from the
// start of the NT headers, the 4-byte "PE\0\0" signature.
inline constexpr uint64_t kLfanew = 0x3C;
inline constexpr uint32_t kSignature = 0x00004550;  // "PE\0\0"
inline constexpr uint64_t kNumberOfSections = 4 + 2;
inline constexpr uint64_t kSizeOfOptionalHeader = 4 + 16;
inline constexpr uint64_t kCharacteristics = 4 + 18;
inline constexpr uint64_t kOptionalHeader = 4 + 20;
inline constexpr uint16_t kMagicPe32Plus = 0x20B;
// Optional header fields, from its start.
inline constexpr uint64_t kImageBase32 = 28;          // PE32: 32 bits
inline constexpr uint64_t kImageBase64 = 24;          // PE32+: 64 bits, BaseOfData is gone
inline constexpr uint64_t kSizeOfHeaders = 60;
inline constexpr uint64_t kNumberOfRvaAndSizes32 = 92;
inline constexpr uint64_t kNumberOfRvaAndSizes64 = 108;
inline constexpr uint64_t kDataDirectories32 = 96;
inline constexpr uint64_t kDataDirectories64 = 112;
inline constexpr uint64_t kSectionHeaderSize = 40;
inline constexpr unsigned kDirExport = 0;
inline constexpr unsigned kDirImport = 1;
inline constexpr unsigned kDirResource = 2;
}  // namespace pe

// The header fields every reader uses, with PE32 and PE32+ settled here and
// nowhere else. Bytes the file lacks read as zero.
struct PeHeaders {
  uint64_t nt = 0;  // e_lfanew
  bool hasSignature = false;
  uint16_t NumberOfSections = 0;
  uint16_t SizeOfOptionalHeader = 0;
  uint16_t Characteristics = 0;
  uint16_t Magic = 0;
  bool pe32plus = false;
  uint64_t ImageBase = 0;
  uint32_t SizeOfHeaders = 0;
  uint32_t NumberOfRvaAndSizes = 0;
  uint64_t dataDirectories = 0;  // file offset of DataDirectory[0]
};
PeHeaders ReadPeHeaders(const FileBytes& file);

// RVA ranges of the sections, in the order the table gives them: where two
// sections overlap, the one earlier in the table owns the overlap, as a
// linear scan of the table would find it. Lookups are logarithmic, so a
// table of 65535 sections costs no more per name than a table of four.
class SectionMap {
 public:
  void Add(uint64_t va, uint64_t size, uint64_t rawPtr);
  std::optional<uint64_t> Find(uint64_t rva) const;

 private:
  struct Segment {
    uint64_t end;
    uint64_t va;
    uint64_t rawPtr;
  };
  std::map<uint64_t, Segment> segments_;  // by start; disjoint
  std::map<uint64_t, uint64_t> covered_;  // union of all ranges, merged
  // The segment of the last hit: the names of a list lie together, so most
  // lookups land where the one before did. Empty when start >= seg.end.
  mutable uint64_t lastStart_ = 0;
  mutable Segment last_{0, 0, 0};
};

// The mapped image: the open file, its headers and its section map. Lives
// for one inspection call.
struct LoadedImage {
  FileBytes file;
  PeHeaders headers;
  SectionMap sections;
};

// Opens `sFile` read-only and reads its headers and section table. False
// with `lastError` set (an errno value) when the file cannot be opened or
// carries no PE signature.
bool MapAndLoad(const std::string& sFile, LoadedImage& image, int& lastError);
// The file offset holding `rva`: through the first section (in table order)
// whose [VirtualAddress, VirtualAddress + SizeOfRawData) holds it, else the
// same offset when the RVA lies inside the headers (SizeOfHeaders), as the
// loader maps them there. Nothing when no such place exists.
std::optional<uint64_t> ImageRvaToVa(const LoadedImage& image, uint64_t rva);
// Releases the file. False with `lastError` set when closing fails.
bool UnMapAndLoad(LoadedImage& image, int& lastError);

// VirtualAddress of data directory `index`; 0 when the image declares
// fewer directories than that.
uint32_t DirectoryRva(const LoadedImage& image, unsigned index);

// What one walk over an image may cost. Every byte it reads (descriptors it
// passes over, table entries, names) and every byte its rows take in memory
// is charged, so that its time and memory stay linear in the bytes the file
// stores, whatever its counts declare and however its tables share or
// overlap their bytes. A walk that runs out ends there as damaged.
class WalkBudget {
 public:
  explicit WalkBudget(const FileBytes& file) : left_(kPerStoredByte * file.stored() + kSlack) {}
  // False, and nothing left, when `bytes` is more than is left.
  bool Charge(uint64_t bytes) {
    if (bytes > left_) {
      left_ = 0;
      return false;
    }
    left_ -= bytes;
    return true;
  }
  uint64_t left() const { return left_; }

 private:
  // A well-formed table reads each of its bytes once and keeps a row of a
  // few dozen bytes for every name of some ten to thirty bytes.
  static constexpr uint64_t kPerStoredByte = 6;
  static constexpr uint64_t kSlack = uint64_t{4} << 20;
  uint64_t left_;
};

// What a std::string of `length` bytes takes from the heap beyond its own
// object: nothing while it fits the object itself, else the allocator's
// chunk for its bytes and NUL (an 8-byte header, 16-byte steps, 32 at least).
inline uint64_t HeapBytes(uint64_t length) {
  constexpr uint64_t kInline = 15;
  if (length <= kInline) return 0;
  const uint64_t chunk = (length + 1 + 8 + 15) & ~uint64_t{15};
  return chunk < 32 ? 32 : chunk;
}

}  // namespace ostrin
