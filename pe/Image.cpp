#include "pe/Image.h"

#include <cerrno>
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

void SectionMap::Add(uint64_t va, uint64_t size, uint64_t rawPtr) {
  if (size == 0) return;
  last_ = Segment{0, 0, 0};
  const uint64_t a = va;
  const uint64_t b = va + size;  // both below 2^33: no overflow
  // Find the covered ranges that overlap or touch [a, b); the gaps between
  // them are what this section newly owns.
  auto it = covered_.upper_bound(a);
  if (it != covered_.begin() && std::prev(it)->second >= a) --it;
  uint64_t pos = a;
  uint64_t mergedStart = a;
  uint64_t mergedEnd = b;
  auto first = it;
  for (; it != covered_.end() && it->first <= b; ++it) {
    if (it->first > pos) segments_.emplace(pos, Segment{it->first, va, rawPtr});
    if (it->second > pos) pos = it->second;
    if (it->first < mergedStart) mergedStart = it->first;
    if (it->second > mergedEnd) mergedEnd = it->second;
  }
  if (pos < b) segments_.emplace(pos, Segment{b, va, rawPtr});
  covered_.erase(first, it);
  covered_.emplace(mergedStart, mergedEnd);
}

std::optional<uint64_t> SectionMap::FindSegment(uint64_t rva) const {
  auto it = segments_.upper_bound(rva);
  if (it == segments_.begin()) return std::nullopt;
  --it;
  if (rva >= it->second.end) return std::nullopt;
  lastStart_ = it->first;
  last_ = it->second;
  return it->second.rawPtr + (rva - it->second.va);
}

namespace {
int LoadImage(Image& image) {
  image.headers = ReadNtHeaders(image.bytes);
  if (!image.headers.hasSignature) {
    image.bytes.Close();
    return ENOEXEC;
  }
  const uint64_t table = image.headers.SectionTable();
  for (uint64_t i = 0; i < image.headers.NumberOfSections; ++i) {
    const uint64_t entry = table + i * section_header::kSize;
    auto va = image.bytes.U32(entry + section_header::VirtualAddress);
    auto rawSize = image.bytes.U32(entry + section_header::SizeOfRawData);
    auto rawPtr = image.bytes.U32(entry + section_header::PointerToRawData);
    if (!va || !rawSize || !rawPtr) break;  // the table runs past the end of the file
    image.sections.Add(*va, *rawSize, *rawPtr);
  }
  return 0;
}
}  // namespace

int OpenImage(const std::string& path, Image& image) {
  image.sections = SectionMap{};
  if (const int err = image.bytes.Open(path); err != 0) return err;
  return LoadImage(image);
}

int OpenImage(const void* data, size_t size, Image& image) {
  image.sections = SectionMap{};
  image.bytes.OpenMemory(data, size);
  return LoadImage(image);
}

int CloseImage(Image& image) {
  image.sections = SectionMap{};
  return image.bytes.Close();
}

uint32_t DirectoryRva(const Image& image, unsigned index) {
  // The loader ignores directory slots past NumberOfRvaAndSizes; in images
  // that declare fewer than 16 those bytes belong to the section table.
  if (index >= image.headers.NumberOfRvaAndSizes) return 0;
  return image.bytes.U32Padded(image.headers.dataDirectories + data_directory::kSize * uint64_t{index} +
                               data_directory::VirtualAddress);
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
