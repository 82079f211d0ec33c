// The headers of a PE image, read once and normalised, and the image view
// that the readers of its tables walk: the file in its on-disk layout, RVAs
// turned into file offsets through the section table.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pe/ByteSource.h"
#include "pe/Layout.h"

namespace ostrin::pe {

// Why a file carries no PE signature, from its first bytes on.
enum class SignatureFault {
  None,            // the signature is there
  EmptyFile,       // the file holds no byte at all
  NoMz,            // it does not start with "MZ"
  ShortDosHeader,  // "MZ", but shorter than the DOS header, so e_lfanew is not whole
  PastEnd,         // e_lfanew points where the four signature bytes do not fit in the file
  NoSignature,     // the four bytes at e_lfanew are not "PE\0\0"
};

// The header fields the readers use, with PE32 and PE32+ settled here and
// nowhere else. Bytes the file lacks read as zero.
struct NtHeaders {
  uint64_t nt = 0;  // e_lfanew: the file offset of the signature
  bool hasSignature = false;
  SignatureFault signatureFault = SignatureFault::None;  // why hasSignature is false
  uint16_t Machine = 0;
  uint16_t NumberOfSections = 0;
  uint32_t TimeDateStamp = 0;
  uint16_t SizeOfOptionalHeader = 0;
  uint16_t Characteristics = 0;
  uint16_t Magic = 0;
  bool pe32plus = false;
  uint32_t AddressOfEntryPoint = 0;
  uint64_t ImageBase = 0;
  uint32_t SizeOfHeaders = 0;
  uint16_t Subsystem = 0;
  uint16_t DllCharacteristics = 0;
  uint32_t NumberOfRvaAndSizes = 0;
  uint64_t dataDirectories = 0;  // file offset of DataDirectory[0]

  // Two places are taken for the section table, each with its reason:
  // Where the loader finds it: right after the optional header, as long as
  // SizeOfOptionalHeader says. RVAs are mapped through this one.
  uint64_t SectionTable() const { return nt + kOptionalHeader + SizeOfOptionalHeader; }
  // Where the header summary has always looked for the section names: right
  // after the last data directory the image declares (NumberOfRvaAndSizes),
  // which is the same place in every image whose header sizes agree.
  uint64_t SummarySectionTable() const {
    return dataDirectories + data_directory::kSize * uint64_t{NumberOfRvaAndSizes};
  }
};
NtHeaders ReadNtHeaders(const ByteSource& bytes);

// RVA ranges of the sections, in the order the table gives them: where two
// sections overlap, the one earlier in the table owns the overlap, as a
// linear scan of the table would find it. Lookups are logarithmic, so a
// table of 65535 sections costs no more per name than a table of four.
class SectionMap {
 public:
  void Add(uint64_t va, uint64_t size, uint64_t rawPtr);
  std::optional<uint64_t> Find(uint64_t rva) const {
    if (rva >= lastStart_ && rva < last_.end) return last_.rawPtr + (rva - last_.va);
    return FindSegment(rva);
  }

 private:
  std::optional<uint64_t> FindSegment(uint64_t rva) const;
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

// An opened image: its bytes, its headers and its section map.
struct Image {
  ByteSource bytes;
  NtHeaders headers;
  SectionMap sections;
};

// Opens `path` (or takes the bytes in memory) read-only and reads the
// headers and the section table. Returns 0, an errno value when the file
// cannot be opened, or ENOEXEC when it carries no PE signature (the source
// is then closed again).
int OpenImage(const std::string& path, Image& image);
int OpenImage(const void* data, size_t size, Image& image);
// Releases the file. Returns 0 or an errno value.
int CloseImage(Image& image);

// The file offset holding `rva`: through the first section (in table order)
// whose [VirtualAddress, VirtualAddress + SizeOfRawData) holds it, else the
// same offset when the RVA lies inside the headers (SizeOfHeaders), as the
// loader maps them there. Nothing when no such place exists.
inline std::optional<uint64_t> RvaToOffset(const Image& image, uint64_t rva) {
  if (auto off = image.sections.Find(rva)) return off;
  if (rva < image.headers.SizeOfHeaders) return rva;
  return std::nullopt;
}

// VirtualAddress of data directory `index`; 0 when the image declares
// fewer directories than that.
uint32_t DirectoryRva(const Image& image, unsigned index);

// The raw 8-byte Name fields of the section table as the header summary
// reads it (SummarySectionTable), one for each section the file header
// counts, up to the end of the file. A field cut by the end is zero-filled.
std::vector<std::array<char, section_header::kNameSize>> SummarySectionNames(const ByteSource& bytes,
                                                                             const NtHeaders& h);

// What one walk over an image may cost. Every byte it reads (descriptors it
// passes over, table entries, names) and every byte its rows take in memory
// is charged, so that its time and memory stay linear in the bytes the file
// stores, whatever its counts declare and however its tables share or
// overlap their bytes. A walk that runs out ends there as damaged.
class WalkBudget {
 public:
  explicit WalkBudget(const ByteSource& bytes) : left_(kPerStoredByte * bytes.stored() + kSlack) {}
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
  // A well-formed table reads each of its bytes about once and keeps each
  // name once more, with four bytes for where it ends.
  static constexpr uint64_t kPerStoredByte = 6;
  static constexpr uint64_t kSlack = uint64_t{4} << 20;
  uint64_t left_;
};

}  // namespace ostrin::pe
