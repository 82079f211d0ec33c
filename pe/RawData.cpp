#include "pe/RawData.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "pe/Layout.h"

namespace ostrin::pe {

namespace {

constexpr size_t kPiece = 64 * 1024;

// The 64-bit sum with its carries folded back into 32 bits, as adding one
// word at a time and folding each carry would leave it.
uint64_t Fold32(uint64_t sum) {
  while (sum >> 32) sum = (sum & 0xFFFFFFFF) + (sum >> 32);
  return sum;
}

}  // namespace

Checksum ReadChecksum(const Reader& reader) {
  const ByteSource& bytes = reader.bytes();
  const uint64_t field = reader.headers().nt + kOptionalHeader + optional_header::CheckSum;
  Checksum c;
  c.stored = bytes.U32Padded(field);
  // The word the field lies in, as a file of words counts it.
  const uint64_t skip = field & ~uint64_t{3};
  const uint64_t size = bytes.size();
  const auto buf = std::make_unique_for_overwrite<unsigned char[]>(kPiece + 4);
  uint64_t sum = 0;
  for (uint64_t off = 0; off < size;) {
    // Holes read as zeros, which add nothing: go on at the next stored byte,
    // at the start of its word.
    off = bytes.DataFrom(off) & ~uint64_t{3};
    if (off >= size) break;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, size - off));
    // The last word of the file is padded with zeros.
    std::fill_n(buf.get() + n, 4, 0);
    bytes.ReadPadded(off, buf.get(), n);
    // At most 16 Ki words of 32 bits: the 64-bit sum cannot overflow.
    uint64_t piece = 0;
    for (size_t i = 0; i < n; i += 4) piece += LittleEndian<uint32_t>(buf.get() + i);
    if (skip >= off && skip < off + n) piece -= LittleEndian<uint32_t>(buf.get() + (skip - off));
    sum = Fold32(sum + piece);
    off += n;
  }
  uint64_t folded = (sum & 0xFFFF) + (sum >> 16);
  folded = (folded + (folded >> 16)) & 0xFFFF;
  c.computed = folded + size;
  return c;
}

std::optional<FileRange> ReadOverlay(const Reader& reader, const SectionHeaders& sections) {
  const NtHeaders& h = reader.headers();
  const uint64_t size = reader.bytes().size();
  uint64_t end = std::max<uint64_t>(h.SizeOfHeaders, h.SectionTable() + section_header::kSize * h.NumberOfSections);
  // A flat image is the file itself, mapped up to SizeOfImage rounded up
  // to a page.
  if (reader.image().flat) end = std::max(end, reader.image().flatEnd);
  for (const SectionHeader& s : sections.sections) {
    if (s.SizeOfRawData == 0) continue;
    // What the header declares, and what the loader reads: in a normal
    // image, SizeOfRawData rounded up to FileAlignment.
    const SectionLayout loaded = LoaderLayout(h, size, s.VirtualSize, s.SizeOfRawData, s.PointerToRawData);
    end = std::max({end, uint64_t{s.PointerToRawData} + s.SizeOfRawData, loaded.offset + loaded.fileSize});
  }
  // The certificate table's "RVA" is a file offset.
  const uint32_t offset = DirectoryRva(reader.image(), data_directory::kSecurity);
  const uint32_t length = DirectorySize(reader.image(), data_directory::kSecurity);
  if (offset != 0 && length != 0) end = std::max<uint64_t>(end, uint64_t{offset} + length);
  if (end >= size) return std::nullopt;
  return FileRange{end, size - end};
}

FileRange SectionRawData(const Reader& reader, const SectionHeader& section) {
  const uint64_t size = reader.bytes().size();
  uint64_t start = section.PointerToRawData;
  if (reader.headers().FileAlignment >= kSectorSize) start -= start % kSectorSize;
  const uint64_t end = std::min<uint64_t>(start + section.SizeOfRawData, size);
  if (start >= end) return {std::min(start, size), 0};
  return {start, end - start};
}

void ForEachPiece(const ByteSource& bytes, FileRange range,
                  const std::function<void(const unsigned char*, size_t)>& take) {
  const uint64_t size = bytes.size();
  if (range.offset >= size) return;
  const uint64_t end = range.offset + std::min(range.size, size - range.offset);
  std::vector<unsigned char> buf(static_cast<size_t>(std::min<uint64_t>(kPiece, end - range.offset)));
  for (uint64_t off = range.offset; off < end;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, end - off));
    if (!bytes.Read(off, buf.data(), n)) return;  // the file shrank under us
    take(buf.data(), n);
    off += n;
  }
}

double ByteCounts::Entropy() const {
  uint64_t total = 0;
  for (const uint64_t n : counts_) total += n;
  if (total == 0) return 0.0;
  double entropy = 0;
  for (size_t i = 0; i < seen_; ++i) {
    const double p = static_cast<double>(counts_[order_[i]]) / static_cast<double>(total);
    entropy -= p * (std::log(p) / std::log(2.0));
  }
  return entropy;
}

}  // namespace ostrin::pe
