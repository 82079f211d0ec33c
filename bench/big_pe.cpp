/*
 * Builds synthetic PE images from a Layout whose names are all computed from indexes, so equal
 * layouts ask the builder for the same names and tables. Both output paths go through Build, which
 * feeds a petest::PeBuilder: BuildImage returns the whole file in memory, while WriteImage leaves
 * the writing to the image. To hit an exact file size, call DataSizeForFileSize first and store
 * its result in dataSize.
 */
#include "big_pe.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "support/pe_builder.h"

namespace bigpe {

namespace {

// Must keep 64 entries: the name functions index it with 6-bit slices of a hash, without a bounds
// check.
constexpr std::array<std::string_view, 64> kWords{{
    "Get",    "Set",    "Create", "Destroy", "Open",     "Close",   "Read",    "Write",   "Query",   "Enum",
    "Find",   "Load",   "Free",   "Alloc",   "Register", "Notify",  "Window",  "Buffer",  "Device",  "Context",
    "Handle", "Object", "Stream", "Surface", "Font",     "Brush",   "Palette", "Region",  "Module",  "Process",
    "Thread", "Event",  "Mutex",  "File",    "Path",     "Key",     "Value",   "Service", "Session", "Token",
    "Cursor", "Icon",   "Menu",   "Dialog",  "Control",  "Message", "Queue",   "Timer",   "Clip",    "Print",
    "Job",    "Port",   "Pipe",   "Socket",  "Address",  "Name",    "Info",    "State",   "Attr",    "Data",
    "Item",   "List",   "Table",  "Entry",
}};
constexpr std::array<std::string_view, 4> kEndings{{"", "A", "W", "Ex"}};

// Each step is reversible modulo 2^32, so distinct inputs give distinct hashes. Zero maps to zero,
// which the callers' added constants avoid for index 0.
uint32_t Mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

// Digits come out lowest first, hence the insert at the front: 71 gives 'z', then '1', so "1z".
// The do-while makes 0 yield "0".
std::string Base36(uint32_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  do {
    s.insert(s.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v != 0);
  return s;
}

petest::Image Build(const Layout& l, uint64_t hole) {
  petest::PeBuilder b(l.pe32plus);
  b.section(".text", {0xC3}, 0x60000020);
  if (l.exports != 0) {
    std::vector<std::string> names;
    names.reserve(l.exports);
    for (uint32_t i = 0; i < l.exports; ++i) names.push_back(FunctionName(i, 0));
    std::sort(names.begin(), names.end());  // as the loader's binary search expects
    b.exports(std::move(names), "BigImage.dll");
  }
  // Zero DLLs must skip this block, as the split below divides by that number.
  if (l.imports != 0 && l.dlls != 0) {
    std::vector<petest::ImportDll> dlls(l.dlls);
    uint32_t next = 0;
    for (uint32_t d = 0; d < l.dlls; ++d) {
      dlls[d].dll = DllName(d);
      // The first DLLs take the remainder: 10 imports over 3 DLLs give 4, 3 and 3.
      const uint32_t count = l.imports / l.dlls + (d < l.imports % l.dlls ? 1 : 0);
      for (uint32_t j = 0; j < count; ++j, ++next)
        dlls[d].functions.push_back({FunctionName(next, 1), static_cast<uint16_t>(next & 0xFFFF)});
    }
    b.imports(std::move(dlls));
  }
  if (l.version) {
    petest::VersionInfo v;
    v.fileMS = 0x00010002;
    v.fileLS = 0x00030004;
    v.productMS = 0x00050006;
    v.productLS = 0x00070008;
    // The key spells the same two hex values as the translation pair below, 0409 and 04b0; change
    // them together.
    v.stringTables = {{"040904b0",
                       {{"CompanyName", u"Ostrin Bench Company"},
                        {"FileDescription", u"Generated benchmark image"},
                        {"FileVersion", u"1.2.3.4"},
                        {"ProductVersion", u"5.6.7.8"}}}};
    v.translation = std::vector<std::pair<uint16_t, uint16_t>>{{0x0409, 0x04B0}};
    b.version(std::move(v));
  }
  if (hole != 0) b.trailingHole(hole);
  return b.build();
}

}  // namespace

std::string FunctionName(uint32_t i, uint32_t seed) {
  const uint32_t h = Mix(i * 2654435761u + seed * 40503u + 1);
  std::string s;
  s += kWords[h & 63];
  s += kWords[(h >> 6) & 63];
  // Bit 12 adds a third word about half the time; a pair under 8 characters, such as "GetSet",
  // gets one regardless.
  if ((h >> 12) & 1 || s.size() < 8) s += kWords[(h >> 13) & 63];
  s += kEndings[(h >> 19) & 3];
  s += Base36(i);
  // Cutting from the front keeps the index suffix, at most 7 digits, intact.
  if (s.size() > 30) s.erase(0, s.size() - 30);
  return s;
}

std::string DllName(uint32_t i) {
  const uint32_t h = Mix(i + 77);
  std::string s(kWords[h & 63]);
  s += kWords[(h >> 6) & 63];
  s += kWords[(h >> 12) & 63];
  // Pads to two digits: 7 gives "07", 123 gives "123".
  s += std::to_string(i / 10) + std::to_string(i % 10);
  s += ".dll";
  return s;
}

uint64_t DataSizeForFileSize(Layout layout, uint64_t fileSize) {
  constexpr uint64_t kFileAlign = 0x200;
  const petest::Image probe = Build(layout, kFileAlign);  // the hole adds its section header
  const uint64_t rest = probe.fileSize - kFileAlign;
  // Rounds down to whole 512-byte units, so a gap under 512 bytes also gives 0.
  return fileSize > rest ? (fileSize - rest) / kFileAlign * kFileAlign : 0;
}

std::vector<uint8_t> BuildImage(const Layout& layout) {
  petest::Image img = Build(layout, layout.dataSize);
  // Extends the bytes to the full file size with zeros, so a large dataSize costs that much memory
  // here.
  img.bytes.resize(std::max<uint64_t>(img.bytes.size(), img.fileSize), 0);
  return std::move(img.bytes);
}

void WriteImage(const std::string& path, const Layout& layout) { Build(layout, layout.dataSize).writeTo(path); }

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late write failure still reaches the check below.
  f.close();
  if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace bigpe
