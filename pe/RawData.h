// The stored bytes of a file taken as a whole: the image checksum, the
// overlay after everything the headers describe, and the raw data of each
// section read in pieces for a digest.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "pe/ByteSource.h"
#include "pe/Reader.h"
#include "pe/Sections.h"

namespace ostrin::pe {

struct FileRange {
  uint64_t offset = 0;
  uint64_t size = 0;
  friend bool operator==(const FileRange&, const FileRange&) = default;
};

struct Checksum {
  uint32_t stored = 0;    // the optional header's CheckSum (bytes past the end read as zero)
  uint64_t computed = 0;  // what the loader computes for the file
};

// The checksum the loader (and pefile's generate_checksum) computes: the
// file's 32-bit little-endian words (the last one padded with zeros) summed
// with the carry folded back in, the CheckSum field left out, folded to 16
// bits, plus the file's size. Time linear in the bytes the file stores:
// the holes of a sparse file add nothing and are skipped.
Checksum ReadChecksum(const Reader& reader);

// The bytes after the end of everything the headers describe: the headers
// (SizeOfHeaders, and the section table), the raw data of every section
// (PointerToRawData + SizeOfRawData, or as far as the loader reads it: in a
// normal image, in whole FileAlignment units), the whole image of a flat
// one (SizeOfImage rounded up to a page) and the certificate table (data
// directory 4, a file offset). Nothing when the file ends there or before.
std::optional<FileRange> ReadOverlay(const Reader& reader, const SectionHeaders& sections);

// A section's raw data as pefile reads it: from PointerToRawData, rounded
// down to a 512-byte sector when FileAlignment is at least 512, as the
// loader reads it, SizeOfRawData bytes (but not past PointerToRawData +
// SizeOfRawData), cut at the end of the file.
FileRange SectionRawData(const Reader& reader, const SectionHeader& section);

// Hands the bytes of `range` (cut at the end of the source) to `take` in
// order, in pieces of at most 64 KiB.
void ForEachPiece(const ByteSource& bytes, FileRange range,
                  const std::function<void(const unsigned char*, size_t)>& take);

// The byte values of some bytes counted, for their Shannon entropy.
class ByteCounts {
 public:
  void Add(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (counts_[p[i]]++ == 0) order_[seen_++] = p[i];
  }
  // Bits per byte, 0 for no bytes: summed over the values in the order they
  // first occur, with log2 taken as ln(p) / ln(2), as pefile computes it, so
  // that the two agree to the last bit.
  double Entropy() const;

 private:
  std::array<uint64_t, 256> counts_{};
  std::array<unsigned char, 256> order_{};
  size_t seen_ = 0;
};

}  // namespace ostrin::pe
