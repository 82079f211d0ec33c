#include "inspect/PeImage.h"

#include <cerrno>
#include <iterator>

namespace ostrin {

PeHeaders ReadPeHeaders(const FileBytes& file) {
  PeHeaders h;
  h.nt = file.U32Padded(pe::kLfanew);
  // The signature must really be there: a file cut after "PE" is no image.
  h.hasSignature = file.U32(h.nt) == pe::kSignature;
  h.NumberOfSections = file.U16Padded(h.nt + pe::kNumberOfSections);
  h.SizeOfOptionalHeader = file.U16Padded(h.nt + pe::kSizeOfOptionalHeader);
  h.Characteristics = file.U16Padded(h.nt + pe::kCharacteristics);
  const uint64_t opt = h.nt + pe::kOptionalHeader;
  h.Magic = file.U16Padded(opt);
  h.pe32plus = h.Magic == pe::kMagicPe32Plus;
  h.SizeOfHeaders = file.U32Padded(opt + pe::kSizeOfHeaders);
  if (h.pe32plus) {
    h.ImageBase = file.U64Padded(opt + pe::kImageBase64);
    h.NumberOfRvaAndSizes = file.U32Padded(opt + pe::kNumberOfRvaAndSizes64);
    h.dataDirectories = opt + pe::kDataDirectories64;
  } else {
    h.ImageBase = file.U32Padded(opt + pe::kImageBase32);
    h.NumberOfRvaAndSizes = file.U32Padded(opt + pe::kNumberOfRvaAndSizes32);
    h.dataDirectories = opt + pe::kDataDirectories32;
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

std::optional<uint64_t> SectionMap::Find(uint64_t rva) const {
  if (rva >= lastStart_ && rva < last_.end) return last_.rawPtr + (rva - last_.va);
  auto it = segments_.upper_bound(rva);
  if (it == segments_.begin()) return std::nullopt;
  --it;
  if (rva >= it->second.end) return std::nullopt;
  lastStart_ = it->first;
  last_ = it->second;
  return it->second.rawPtr + (rva - it->second.va);
}

bool MapAndLoad(const std::string& sFile, LoadedImage& image, int& lastError) {
  image.sections = SectionMap{};
  lastError = image.file.Open(sFile);
  if (lastError != 0) return false;
  image.headers = ReadPeHeaders(image.file);
  if (!image.headers.hasSignature) {
    image.file.Close();
    lastError = ENOEXEC;
    return false;
  }
  const uint64_t table = image.headers.nt + pe::kOptionalHeader + image.headers.SizeOfOptionalHeader;
  for (uint64_t i = 0; i < image.headers.NumberOfSections; ++i) {
    const uint64_t entry = table + i * pe::kSectionHeaderSize;
    auto va = image.file.U32(entry + 12);
    auto rawSize = image.file.U32(entry + 16);
    auto rawPtr = image.file.U32(entry + 20);
    if (!va || !rawSize || !rawPtr) break;  // the table runs past the end of the file
    image.sections.Add(*va, *rawSize, *rawPtr);
  }
  return true;
}

std::optional<uint64_t> ImageRvaToVa(const LoadedImage& image, uint64_t rva) {
  if (auto off = image.sections.Find(rva)) return off;
  if (rva < image.headers.SizeOfHeaders) return rva;
  return std::nullopt;
}

bool UnMapAndLoad(LoadedImage& image, int& lastError) {
  image.sections = SectionMap{};
  lastError = image.file.Close();
  return lastError == 0;
}

uint32_t DirectoryRva(const LoadedImage& image, unsigned index) {
  // The loader ignores directory slots past NumberOfRvaAndSizes; in images
  // that declare fewer than 16 those bytes belong to the section table.
  if (index >= image.headers.NumberOfRvaAndSizes) return 0;
  return image.file.U32Padded(image.headers.dataDirectories + 8 * uint64_t{index});
}

}  // namespace ostrin
