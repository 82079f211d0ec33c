#include "pe/Image.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace ostrin::pe {

NtHeaders ReadNtHeaders(const ByteSource& bytes) {
  namespace fh = file_header;
  namespace oh = optional_header;
  NtHeaders h;
  h.nt = bytes.U32Padded(kLfanew);
  // The signature must really be there: a file cut after "PE" is no image.
  h.hasSignature = bytes.U32(h.nt) == kSignature;
  if (!h.hasSignature) {
    // The first of these that holds is why. A file without "MZ" that does
    // carry the signature is still read as an image.
    constexpr uint16_t kMz = 0x5A4D;
    if (bytes.size() == 0)
      h.signatureFault = SignatureFault::EmptyFile;
    else if (bytes.U16(0) != kMz)
      h.signatureFault = SignatureFault::NoMz;
    else if (bytes.size() < kLfanew + 4)
      h.signatureFault = SignatureFault::ShortDosHeader;
    else if (h.nt > bytes.size() || bytes.size() - h.nt < kSignatureSize)
      h.signatureFault = SignatureFault::PastEnd;
    else
      h.signatureFault = SignatureFault::NoSignature;
  }
  const uint64_t coff = h.nt + kFileHeader;
  h.Machine = bytes.U16Padded(coff + fh::Machine);
  h.NumberOfSections = bytes.U16Padded(coff + fh::NumberOfSections);
  h.TimeDateStamp = bytes.U32Padded(coff + fh::TimeDateStamp);
  h.SizeOfOptionalHeader = bytes.U16Padded(coff + fh::SizeOfOptionalHeader);
  h.Characteristics = bytes.U16Padded(coff + fh::Characteristics);
  const uint64_t opt = h.nt + kOptionalHeader;
  h.Magic = bytes.U16Padded(opt + oh::Magic);
  h.pe32plus = h.Magic == oh::kMagicPe32Plus;
  h.AddressOfEntryPoint = bytes.U32Padded(opt + oh::AddressOfEntryPoint);
  h.SectionAlignment = bytes.U32Padded(opt + oh::SectionAlignment);
  h.FileAlignment = bytes.U32Padded(opt + oh::FileAlignment);
  h.SizeOfImage = bytes.U32Padded(opt + oh::SizeOfImage);
  h.SizeOfHeaders = bytes.U32Padded(opt + oh::SizeOfHeaders);
  h.Subsystem = bytes.U16Padded(opt + oh::Subsystem);
  h.DllCharacteristics = bytes.U16Padded(opt + oh::DllCharacteristics);
  if (h.pe32plus) {
    h.ImageBase = bytes.U64Padded(opt + oh::ImageBase64);
    h.NumberOfRvaAndSizes = bytes.U32Padded(opt + oh::NumberOfRvaAndSizes64);
    h.dataDirectories = opt + oh::DataDirectory64;
  } else {
    h.ImageBase = bytes.U32Padded(opt + oh::ImageBase32);
    h.NumberOfRvaAndSizes = bytes.U32Padded(opt + oh::NumberOfRvaAndSizes32);
    h.dataDirectories = opt + oh::DataDirectory32;
  }
  return h;
}

void SectionMap::Add(uint64_t va, uint64_t size, uint64_t fileSize, uint64_t rawPtr) {
  if (size == 0) return;
  last_ = Segment{0, 0, 0, 0};
  lastFileEnd_ = 0;
  const uint64_t a = va;
  const uint64_t b = va + size;  // both below 2^34: no overflow
  const uint64_t fileEnd = va + std::min(fileSize, size);
  // Find the covered ranges that overlap or touch [a, b); the gaps between
  // them are what this section newly owns.
  auto it = covered_.upper_bound(a);
  if (it != covered_.begin() && std::prev(it)->second >= a) --it;
  uint64_t pos = a;
  uint64_t mergedStart = a;
  uint64_t mergedEnd = b;
  auto first = it;
  for (; it != covered_.end() && it->first <= b; ++it) {
    if (it->first > pos) segments_.emplace(pos, Segment{it->first, va, fileEnd, rawPtr});
    if (it->second > pos) pos = it->second;
    if (it->first < mergedStart) mergedStart = it->first;
    if (it->second > mergedEnd) mergedEnd = it->second;
  }
  if (pos < b) segments_.emplace(pos, Segment{b, va, fileEnd, rawPtr});
  covered_.erase(first, it);
  covered_.emplace(mergedStart, mergedEnd);
}

std::optional<SectionMap::Place> SectionMap::FindSegment(uint64_t rva) const {
  auto it = segments_.upper_bound(rva);
  if (it == segments_.begin()) return std::nullopt;
  --it;
  if (rva >= it->second.end) return std::nullopt;
  lastStart_ = it->first;
  last_ = it->second;
  lastFileEnd_ = std::min(last_.end, last_.fileEnd);
  lastToFile_ = last_.rawPtr - last_.va;
  return PlaceIn(it->second, rva);
}

uint64_t SectionMap::NextStart(uint64_t rva) const {
  const auto it = segments_.upper_bound(rva);
  return it == segments_.end() ? UINT64_MAX : it->first;
}

namespace {
// What sections and headers are rounded up to in memory: SectionAlignment,
// when it is a power of two. The loader maps no image with any other;
// reading one anyway, nothing is rounded.
uint64_t SectionAlign(const NtHeaders& h) { return std::has_single_bit(h.SectionAlignment) ? h.SectionAlignment : 1; }
}  // namespace

SectionLayout LoaderLayout(const NtHeaders& h, uint64_t fileBytes, uint32_t virtualSize, uint32_t sizeOfRawData,
                           uint32_t pointerToRawData) {
  SectionLayout l;
  const uint64_t declared = virtualSize != 0 ? virtualSize : sizeOfRawData;
  if (h.SectionAlignment < kPageSize) {
    // The UEFI loader copies the raw data where it stands, rounds nothing
    // and zero-fills up to VirtualSize.
    l.offset = pointerToRawData;
    l.size = declared;
    l.fileSize = std::min<uint64_t>(sizeOfRawData, declared);
    return l;
  }
  l.offset = pointerToRawData & ~uint64_t{kSectorSize - 1};
  const uint64_t align = SectionAlign(h);
  l.size = (declared + align - 1) / align * align;  // below 2^33: no overflow
  // The raw data is read in whole file-alignment units as far as the file
  // goes (weirdsord.exe keeps a DLL name past SizeOfRawData, in the rest of
  // its last unit; clam-mew.exe ends its file with its SizeOfRawData, and the
  // rest of its last unit is zeros). What SizeOfRawData itself declares must
  // be in the file.
  const uint64_t fileAlign =
      h.FileAlignment >= kSectorSize && std::has_single_bit(h.FileAlignment) ? h.FileAlignment : 1;
  const uint64_t units = (uint64_t{sizeOfRawData} + fileAlign - 1) / fileAlign * fileAlign;
  const uint64_t inFile = fileBytes > l.offset ? fileBytes - l.offset : 0;
  l.fileSize = std::min(std::max<uint64_t>(sizeOfRawData, std::min(units, inFile)), l.size);
  return l;
}

namespace {
uint64_t AlignUp(uint64_t v, uint64_t align) { return (v + align - 1) / align * align; }

// Whether an image aligned below a page is laid out flat in the file: every
// section with raw data has it at its own RVA, the one layout in which
// Windows loads such an image. The section headers are read as the flat
// image holds them, zeros past the end of the file, which declare nothing.
bool LaidOutFlat(const Image& image) {
  const NtHeaders& h = image.headers;
  const ByteSource& bytes = image.bytes;
  const uint64_t table = h.SectionTable();
  for (uint64_t i = 0; i < h.NumberOfSections; ++i) {
    const uint64_t entry = table + i * section_header::kSize;
    if (entry >= bytes.size()) break;
    const uint32_t rawSize = bytes.U32Padded(entry + section_header::SizeOfRawData);
    if (rawSize != 0 && bytes.U32Padded(entry + section_header::PointerToRawData) !=
                            bytes.U32Padded(entry + section_header::VirtualAddress))
      return false;
  }
  return true;
}

int LoadImage(Image& image) {
  const NtHeaders& h = image.headers = ReadNtHeaders(image.bytes);
  if (!h.hasSignature) {
    image.bytes.Close();
    return ENOEXEC;
  }
  image.flat = h.NumberOfSections == 0 || (h.SectionAlignment < kPageSize && LaidOutFlat(image));
  if (image.flat) {
    image.flatEnd = std::max(image.bytes.size(), AlignUp(h.SizeOfImage, kPageSize));
    return 0;
  }
  image.headersEnd = AlignUp(h.SizeOfHeaders, SectionAlign(h));
  const uint64_t table = h.SectionTable();
  for (uint64_t i = 0; i < h.NumberOfSections; ++i) {
    const uint64_t entry = table + i * section_header::kSize;
    const auto virtualSize = image.bytes.U32(entry + section_header::VirtualSize);
    const auto va = image.bytes.U32(entry + section_header::VirtualAddress);
    const auto rawSize = image.bytes.U32(entry + section_header::SizeOfRawData);
    const auto rawPtr = image.bytes.U32(entry + section_header::PointerToRawData);
    if (!virtualSize || !va || !rawSize || !rawPtr) break;  // the table runs past the end of the file
    const SectionLayout l = LoaderLayout(h, image.bytes.size(), *virtualSize, *rawSize, *rawPtr);
    image.sections.Add(*va, l.size, l.fileSize, l.offset);
  }
  return 0;
}

void Reset(Image& image) {
  image.flat = false;
  image.flatEnd = 0;
  image.headersEnd = 0;
  image.sections = SectionMap{};
}
}  // namespace

std::optional<SectionMap::Place> Image::LocateFlat(uint64_t rva) const {
  if (rva < bytes.size()) return SectionMap::Place{true, rva, bytes.size() - rva};
  if (rva < flatEnd) return SectionMap::Place{false, 0, flatEnd - rva};
  return std::nullopt;
}

std::optional<SectionMap::Place> Image::LocateInHeaders(uint64_t rva) const {
  // The headers hold what no section does, up to the first section above.
  if (rva >= headersEnd) return std::nullopt;
  const uint64_t end = std::min(headersEnd, sections.NextStart(rva));
  if (rva < headers.SizeOfHeaders)
    return SectionMap::Place{true, rva, std::min<uint64_t>(end, headers.SizeOfHeaders) - rva};
  return SectionMap::Place{false, 0, end - rva};
}

uint64_t Image::FileRunLookedUp(uint64_t rva, uint64_t& offset) const {
  const auto place = Locate(rva);
  if (!place || !place->inFile) return 0;
  offset = place->offset;
  return place->run;
}

bool Image::Read(uint64_t rva, void* dst, size_t n) const {
  auto* out = static_cast<unsigned char*>(dst);
  while (n > 0) {
    const auto place = Locate(rva);
    if (!place) return false;
    const size_t take = place->run < n ? static_cast<size_t>(place->run) : n;
    if (place->inFile) {
      if (!bytes.Read(place->offset, out, take)) return false;
    } else {
      std::memset(out, 0, take);
    }
    out += take;
    rva += take;
    n -= take;
  }
  return true;
}

bool Image::ReadCStringAcross(uint64_t rva, std::string& out, uint64_t max) const {
  while (max > 0) {
    const auto place = Locate(rva);
    if (!place) return false;
    if (!place->inFile) return true;  // the zeros end it
    const uint64_t take = std::min(place->run, max);
    const size_t before = out.size();
    if (bytes.ReadCString(place->offset, out, take)) return true;
    // Without a NUL the whole run must have been read, or the file ends early.
    if (out.size() - before < take) return false;
    rva += take;
    max -= take;
  }
  return false;
}

int OpenImage(const std::string& path, Image& image) {
  Reset(image);
  if (const int err = image.bytes.Open(path); err != 0) return err;
  return LoadImage(image);
}

int OpenImage(const void* data, size_t size, Image& image) {
  Reset(image);
  image.bytes.OpenMemory(data, size);
  return LoadImage(image);
}

int CloseImage(Image& image) {
  Reset(image);
  return image.bytes.Close();
}

namespace {
// A field of data directory `index`. The loader ignores directory slots past
// NumberOfRvaAndSizes; in images that declare fewer than 16 those bytes
// belong to the section table.
uint32_t DirectoryField(const Image& image, unsigned index, uint64_t field) {
  if (index >= image.headers.NumberOfRvaAndSizes) return 0;
  return image.bytes.U32Padded(image.headers.dataDirectories + data_directory::kSize * uint64_t{index} + field);
}
}  // namespace

uint32_t DirectoryRva(const Image& image, unsigned index) {
  return DirectoryField(image, index, data_directory::VirtualAddress);
}

uint32_t DirectorySize(const Image& image, unsigned index) {
  return DirectoryField(image, index, data_directory::Size);
}

std::vector<std::array<char, section_header::kNameSize>> SummarySectionNames(const ByteSource& bytes,
                                                                             const NtHeaders& h) {
  std::vector<std::array<char, section_header::kNameSize>> names;
  const uint64_t table = h.SummarySectionTable();
  for (uint64_t i = 0; i < h.NumberOfSections; ++i) {
    // A 100-byte file declaring 65535 sections stops at its end.
    const uint64_t entry = table + section_header::kSize * i;
    if (entry >= bytes.size()) break;
    names.emplace_back();
    bytes.ReadPadded(entry + section_header::Name, names.back().data(), section_header::kNameSize);
  }
  return names;
}

}  // namespace ostrin::pe
