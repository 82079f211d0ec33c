// Well-formed PE images of any size for the benchmarks, laid out by the
// tests' image builder: exported names, functions imported by name from
// several DLLs, a version resource, and a last data section of any raw size
// that is left as a hole in the file, so a 1 GiB image takes a few
// kilobytes of disk and is written at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bigpe {

struct Layout {
  bool pe32plus = false;
  uint32_t exports = 0;  // exported names, sorted as the loader expects
  uint32_t imports = 0;  // functions imported by name, spread over `dlls`
  uint32_t dlls = 0;
  bool version = true;  // a version resource with CompanyName
  // Raw size of a last ".data" section, a hole in the file; 0 for none.
  // Rounded up to the file alignment.
  uint64_t dataSize = 0;
};

// The raw size that makes an image of `layout` exactly `fileSize` bytes long
// (fileSize a multiple of 512); 0 when the rest of the image alone is larger.
uint64_t DataSizeForFileSize(Layout layout, uint64_t fileSize);

// The image of `layout`, with its data section (if any) as zeros.
std::vector<uint8_t> BuildImage(const Layout& layout);

// Writes the image of `layout` to `path`, its data section as a hole.
// Throws std::runtime_error when the file cannot be written.
void WriteImage(const std::string& path, const Layout& layout);

// Writes `bytes` to `path`. Throws std::runtime_error on failure.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// The i-th name of a family of function names ("seed" tells families apart):
// CamelCase words and a unique suffix, 10 to 30 characters.
std::string FunctionName(uint32_t i, uint32_t seed);
// The i-th DLL name, e.g. "ShellCoreStore07.dll".
std::string DllName(uint32_t i);

}  // namespace bigpe
