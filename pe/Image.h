// The headers of a PE image, read once and normalised, and the image view
// that the readers of its tables walk: the image as the loader lays it out
// in memory, read by RVA, each byte taken from the file where the loader
// takes it, or zero.
#pragma once

#include <algorithm>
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
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint32_t SizeOfImage = 0;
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
// linear scan of the table would find it. Each range is a section's size in
// memory; its first `fileSize` bytes come from the file, the rest is zeros.
// Lookups are logarithmic, so a table of 65535 sections costs no more per
// name than a table of four.
class SectionMap {
 public:
  // The section at `va`, `size` bytes in memory, the first `fileSize` of
  // them read from the file at `rawPtr`.
  void Add(uint64_t va, uint64_t size, uint64_t fileSize, uint64_t rawPtr);
  // Where `rva` lies: in a section's file data (its offset), or in the zeros
  // after it; with the bytes from `rva` on that lie the same way.
  struct Place {
    bool inFile;
    uint64_t offset;  // in the file, when inFile
    uint64_t run;     // bytes from rva on, in this section and on the same side of its file data
  };
  std::optional<Place> Find(uint64_t rva) const {
    if (rva >= lastStart_ && rva < last_.end) return PlaceIn(last_, rva);
    return FindSegment(rva);
  }
  // The bytes from `rva` on that lie in the file data of the segment of the
  // last hit, and the file offset of `rva` there; 0 when it lies elsewhere.
  // What Find gives in that case, without building a Place: the lookup that
  // nearly every value and name of a walk takes.
  uint64_t LastFileRun(uint64_t rva, uint64_t& offset) const {
    if (rva < lastStart_ || rva >= lastFileEnd_) return 0;
    offset = rva + lastToFile_;
    return lastFileEnd_ - rva;
  }
  // The start of the first range above `rva`; UINT64_MAX when none.
  uint64_t NextStart(uint64_t rva) const;

 private:
  struct Segment {
    uint64_t end;
    uint64_t va;
    uint64_t fileEnd;  // va + the file data's size
    uint64_t rawPtr;
  };
  static Place PlaceIn(const Segment& s, uint64_t rva) {
    if (rva < s.fileEnd) return {true, s.rawPtr + (rva - s.va), std::min(s.end, s.fileEnd) - rva};
    return {false, 0, s.end - rva};
  }
  std::optional<Place> FindSegment(uint64_t rva) const;
  std::map<uint64_t, Segment> segments_;  // by start; disjoint
  std::map<uint64_t, uint64_t> covered_;  // union of all ranges, merged
  // The segment of the last hit: the names of a list lie together, so most
  // lookups land where the one before did. Empty when start >= seg.end.
  mutable uint64_t lastStart_ = 0;
  mutable Segment last_{0, 0, 0, 0};
  // Of the same segment: where its file data ends (in RVAs), and what turns
  // an RVA there into a file offset (rawPtr - va, wrapping).
  mutable uint64_t lastFileEnd_ = 0;
  mutable uint64_t lastToFile_ = 0;
};

// The page size of the Windows loader: an image whose SectionAlignment is
// below it is no normal image, and is mapped flat or as the UEFI loader maps it.
inline constexpr uint32_t kPageSize = 0x1000;
// The Windows loader reads a normal image's raw data from PointerToRawData
// rounded down to a 512-byte sector, whatever the FileAlignment says.
inline constexpr uint32_t kSectorSize = 0x200;

// An opened image: its bytes, its headers, and the image as the loader lays
// it out in memory, read by RVA. The readers of its tables read through the
// RVA functions below, so that they see what a loaded image holds: the zeros
// past a section's raw data and past the headers, and in a flat image the
// whole file at the RVAs of its own offsets.
struct Image {
  ByteSource bytes;
  NtHeaders headers;
  // An image laid out flat in the file (no sections, or SectionAlignment
  // below the page size and every section with raw data at its own RVA) is
  // mapped as one flat copy of the file, followed by zeros up to SizeOfImage
  // rounded up to a page (`flatEnd`): every RVA is the file offset of the
  // same number. Otherwise RVAs map through `sections`, whatever the
  // alignment, and what no section holds through the headers: the file's
  // first SizeOfHeaders bytes, then zeros up to `headersEnd`.
  bool flat = false;
  uint64_t flatEnd = 0;
  uint64_t headersEnd = 0;
  SectionMap sections;

  // Where `rva` lies in the loaded image; nothing where the loader maps
  // nothing. Inline: every value a walk reads asks this first.
  std::optional<SectionMap::Place> Locate(uint64_t rva) const {
    if (flat) return LocateFlat(rva);
    if (auto place = sections.Find(rva)) return place;
    return LocateInHeaders(rva);
  }
  // Copies the `n` bytes at `rva`; false when any of them is not mapped or
  // not in the file where the image says it is.
  bool Read(uint64_t rva, void* dst, size_t n) const;
  std::optional<uint16_t> U16(uint64_t rva) const { return Value<uint16_t>(rva); }
  std::optional<uint32_t> U32(uint64_t rva) const { return Value<uint32_t>(rva); }
  std::optional<uint64_t> U64(uint64_t rva) const { return Value<uint64_t>(rva); }
  uint16_t U16Padded(uint64_t rva) const { return U16(rva).value_or(0); }
  uint32_t U32Padded(uint64_t rva) const { return U32(rva).value_or(0); }
  // Appends the bytes from `rva` up to the first NUL (the zeros after a
  // section's data end a string too), or `max` bytes. True when a NUL ended it.
  bool ReadCString(uint64_t rva, std::string& out, uint64_t max = UINT64_MAX) const {
    // Nearly every name ends with its NUL in the place where it starts.
    const size_t before = out.size();
    uint64_t offset = 0;
    if (const uint64_t run = FileRun(rva, offset); run != 0 && run < max) {
      if (bytes.ReadCString(offset, out, run)) return true;
      out.resize(before);
    }
    return ReadCStringAcross(rva, out, max);
  }

 private:
  // The bytes from `rva` on that lie in the file in one place, and the file
  // offset of `rva`; 0 when `rva` is not mapped to the file.
  uint64_t FileRun(uint64_t rva, uint64_t& offset) const {
    if (!flat)
      if (const uint64_t run = sections.LastFileRun(rva, offset); run != 0) return run;
    return FileRunLookedUp(rva, offset);
  }
  uint64_t FileRunLookedUp(uint64_t rva, uint64_t& offset) const;
  std::optional<SectionMap::Place> LocateFlat(uint64_t rva) const;
  std::optional<SectionMap::Place> LocateInHeaders(uint64_t rva) const;
  // ReadCString across places: into the zeros after a section's data, or
  // on into the next section.
  bool ReadCStringAcross(uint64_t rva, std::string& out, uint64_t max) const;
  template <typename T>
  std::optional<T> Value(uint64_t rva) const {
    // Nearly every value lies whole in one place of the file, most often the
    // one of the value before.
    uint64_t offset = 0;
    if (FileRun(rva, offset) >= sizeof(T)) {
      if constexpr (sizeof(T) == 2) return bytes.U16(offset);
      if constexpr (sizeof(T) == 4) return bytes.U32(offset);
      if constexpr (sizeof(T) == 8) return bytes.U64(offset);
    }
    unsigned char b[sizeof(T)];
    if (!Read(rva, b, sizeof b)) return std::nullopt;
    return LittleEndian<T>(b);
  }
};

// Where the loader takes a section's bytes from, and how many of them, in a
// file of `fileBytes` bytes. In a normal image (SectionAlignment of at least
// a page) the Windows loader reads from PointerToRawData rounded down to 512
// bytes, SizeOfRawData rounded up to FileAlignment as far as the file goes,
// but never more than the section's size in memory (VirtualSize, or
// SizeOfRawData when that is zero, rounded up to SectionAlignment). An image
// aligned below a page is one Windows maps only flat; the UEFI loader maps it
// section by section: SizeOfRawData bytes from PointerToRawData as it
// stands, but no more than VirtualSize, in a section VirtualSize bytes long
// (SizeOfRawData when that is zero). What lies past the raw data in memory
// is zeros.
struct SectionLayout {
  uint64_t offset = 0;    // PointerToRawData as the loader reads it
  uint64_t fileSize = 0;  // the bytes read from there
  uint64_t size = 0;      // the section's size in memory
};
SectionLayout LoaderLayout(const NtHeaders& h, uint64_t fileBytes, uint32_t virtualSize, uint32_t sizeOfRawData,
                           uint32_t pointerToRawData);

// Opens `path` (or takes the bytes in memory) read-only and reads the
// headers and the section table. Returns 0, an errno value when the file
// cannot be opened, or ENOEXEC when it carries no PE signature (the source
// is then closed again).
int OpenImage(const std::string& path, Image& image);
int OpenImage(const void* data, size_t size, Image& image);
// Releases the file. Returns 0 or an errno value.
int CloseImage(Image& image);

// VirtualAddress of data directory `index`; 0 when the image declares
// fewer directories than that.
uint32_t DirectoryRva(const Image& image, unsigned index);
// Size of data directory `index`; 0 when the image declares fewer
// directories than that.
uint32_t DirectorySize(const Image& image, unsigned index);

// The raw 8-byte Name fields of the section table as the header summary
// reads it (SummarySectionTable), one for each section the file header
// counts, up to the end of the file. A field cut by the end is zero-filled.
std::vector<std::array<char, section_header::kNameSize>> SummarySectionNames(const ByteSource& bytes,
                                                                             const NtHeaders& h);

}  // namespace ostrin::pe
