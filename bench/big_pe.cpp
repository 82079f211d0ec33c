#include "big_pe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace bigpe {

namespace {

constexpr uint32_t kFileAlign = 0x200;
constexpr uint32_t kSectionAlign = 0x1000;
constexpr uint32_t kLfanew = 0x80;
constexpr uint64_t kHeadersSize = 0x400;
constexpr uint32_t kTextRva = 0x1000;
constexpr uint32_t kRdataRva = 0x2000;

uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
uint32_t U32(uint64_t v) { return static_cast<uint32_t>(v); }

// Append-only little-endian buffer; every append returns its offset.
struct Buf {
  std::vector<uint8_t> b;
  uint64_t size() const { return b.size(); }
  void align(uint64_t a) { b.resize(AlignUp(b.size(), a)); }
  uint64_t zeros(uint64_t n) {
    const uint64_t o = size();
    b.resize(o + n);
    return o;
  }
  void setN(uint64_t off, uint64_t v, unsigned n) {
    if (off + n > b.size()) b.resize(off + n);
    for (unsigned i = 0; i < n; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void set16(uint64_t off, uint64_t v) { setN(off, v, 2); }
  void set32(uint64_t off, uint64_t v) { setN(off, v, 4); }
  uint64_t u16(uint64_t v) {
    const uint64_t o = size();
    setN(o, v, 2);
    return o;
  }
  uint64_t u32(uint64_t v) {
    const uint64_t o = size();
    setN(o, v, 4);
    return o;
  }
  uint64_t str(std::string_view s) {  // NUL-terminated
    const uint64_t o = size();
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return o;
  }
  uint64_t wstr(std::string_view ascii) {  // UTF-16LE, NUL-terminated
    const uint64_t o = size();
    for (char c : ascii) u16(static_cast<uint8_t>(c));
    u16(0);
    return o;
  }
};

constexpr std::array<std::string_view, 64> kWords{{
    "Get",     "Set",    "Create",  "Destroy", "Open",    "Close",   "Read",    "Write",
    "Query",   "Enum",   "Find",    "Load",    "Free",    "Alloc",   "Register", "Notify",
    "Window",  "Buffer", "Device",  "Context", "Handle",  "Object",  "Stream",  "Surface",
    "Font",    "Brush",  "Palette", "Region",  "Module",  "Process", "Thread",  "Event",
    "Mutex",   "File",   "Path",    "Key",     "Value",   "Service", "Session", "Token",
    "Cursor",  "Icon",   "Menu",    "Dialog",  "Control", "Message", "Queue",   "Timer",
    "Clip",    "Print",  "Job",     "Port",    "Pipe",    "Socket",  "Address", "Name",
    "Info",    "State",  "Attr",    "Data",    "Item",    "List",    "Table",   "Entry",
}};
constexpr std::array<std::string_view, 4> kEndings{{"", "A", "W", "Ex"}};

uint32_t Mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

std::string Base36(uint32_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  do {
    s.insert(s.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v != 0);
  return s;
}

// The exports section content, for a section at `rva`; `text` is the RVA of
// the one "ret" byte every exported address points at.
void AppendExports(Buf& w, uint32_t rva, uint32_t text, const std::vector<std::string>& names,
                   uint32_t dirs[16][2]) {
  const auto n = U32(names.size());
  w.align(4);
  const uint64_t dir = w.zeros(40);
  const uint64_t eat = w.zeros(4ull * n);
  const uint64_t npt = w.zeros(4ull * n);
  const uint64_t ords = w.zeros(2ull * n);
  const uint64_t dllName = w.str("BigImage.dll");
  for (uint32_t i = 0; i < n; ++i) {
    w.set32(eat + 4ull * i, text);
    w.set16(ords + 2ull * i, i);
    w.set32(npt + 4ull * i, rva + w.str(names[i]));
  }
  w.set32(dir + 12, rva + dllName);
  w.set32(dir + 16, 1);  // Base
  w.set32(dir + 20, n);  // NumberOfFunctions
  w.set32(dir + 24, n);  // NumberOfNames
  w.set32(dir + 28, rva + eat);
  w.set32(dir + 32, rva + npt);
  w.set32(dir + 36, rva + ords);
  dirs[0][0] = U32(rva + dir);
  dirs[0][1] = U32(w.size() - dir);
}

void AppendImports(Buf& w, uint32_t rva, bool plus, uint32_t functions, uint32_t dlls, uint32_t dirs[16][2]) {
  const unsigned entry = plus ? 8 : 4;
  w.align(8);
  const uint64_t desc = w.zeros(20ull * (dlls + 1));  // the last descriptor stays zero
  std::vector<uint32_t> count(dlls, functions / dlls);
  for (uint32_t i = 0; i < functions % dlls; ++i) ++count[i];
  std::vector<uint64_t> ilt(dlls), iat(dlls);
  for (uint32_t d = 0; d < dlls; ++d) ilt[d] = w.zeros(entry * (count[d] + 1ull));
  // The import address tables are contiguous so one directory entry covers them.
  const uint64_t iatStart = w.size();
  for (uint32_t d = 0; d < dlls; ++d) iat[d] = w.zeros(entry * (count[d] + 1ull));
  const uint64_t iatEnd = w.size();
  uint32_t next = 0;
  for (uint32_t d = 0; d < dlls; ++d) {
    for (uint32_t j = 0; j < count[d]; ++j, ++next) {
      w.align(2);  // hint/name entries start on an even boundary
      const uint64_t hintName = w.u16(next & 0xFFFF);
      w.str(FunctionName(next, 1));
      w.setN(ilt[d] + entry * j, rva + hintName, entry);
      w.setN(iat[d] + entry * j, rva + hintName, entry);
    }
  }
  for (uint32_t d = 0; d < dlls; ++d) {
    const uint64_t name = w.str(DllName(d));
    w.set32(desc + 20ull * d + 0, rva + ilt[d]);
    w.set32(desc + 20ull * d + 12, rva + name);
    w.set32(desc + 20ull * d + 16, rva + iat[d]);
  }
  dirs[1][0] = U32(rva + desc);
  dirs[1][1] = U32(20ull * (dlls + 1));
  dirs[12][0] = U32(rva + iatStart);
  dirs[12][1] = U32(iatEnd - iatStart);
}

// Version blocks: wLength, wValueLength, wType, UTF-16 key, padding to a
// DWORD, the value, then the children, each on a DWORD boundary.
uint64_t BeginBlock(Buf& w, uint64_t valueLength, uint16_t type, std::string_view key) {
  w.align(4);
  const uint64_t start = w.u16(0);
  w.u16(valueLength);
  w.u16(type);
  w.wstr(key);
  w.align(4);
  return start;
}
void EndBlock(Buf& w, uint64_t start) { w.set16(start, w.size() - start); }

// The resource section: type 16 (RT_VERSION), name 1, language 0x409.
std::vector<uint8_t> ResourceSection(uint32_t rva, bool dll) {
  Buf w;
  const uint32_t ids[3] = {16, 1, 0x409};
  for (int level = 0; level < 3; ++level) {
    const uint64_t table = w.zeros(16);
    w.set16(table + 14, 1);  // NumberOfIdEntries
    w.u32(ids[level]);
    const uint64_t next = w.size() + 4;
    w.u32(level < 2 ? (0x80000000u | U32(next)) : U32(next));
  }
  const uint64_t dataEntry = w.zeros(16);
  const uint64_t vi = BeginBlock(w, 52, 0, "VS_VERSION_INFO");
  const uint32_t fixed[13] = {0xFEEF04BD, 0x00010000, 0x00010002, 0x00030004, 0x00050006, 0x00070008,
                              0x3F,       0,          0x00040004, dll ? 2u : 1u, 0, 0, 0};
  for (uint32_t x : fixed) w.u32(x);
  const uint64_t sfi = BeginBlock(w, 0, 1, "StringFileInfo");
  const uint64_t table = BeginBlock(w, 0, 1, "040904b0");
  const std::pair<std::string_view, std::string_view> strings[] = {
      {"CompanyName", "Ostrin Bench Company"},
      {"FileDescription", "Generated benchmark image"},
      {"FileVersion", "1.2.3.4"},
      {"ProductVersion", "5.6.7.8"},
  };
  for (const auto& [key, value] : strings) {
    const uint64_t s = BeginBlock(w, value.size() + 1, 1, key);
    w.wstr(value);
    EndBlock(w, s);
  }
  EndBlock(w, table);
  EndBlock(w, sfi);
  const uint64_t vfi = BeginBlock(w, 0, 1, "VarFileInfo");
  const uint64_t var = BeginBlock(w, 4, 0, "Translation");
  w.u16(0x0409);
  w.u16(0x04B0);
  EndBlock(w, var);
  EndBlock(w, vfi);
  EndBlock(w, vi);
  w.set32(dataEntry, rva + vi);  // OffsetToData is an RVA
  w.set32(dataEntry + 4, w.size() - vi);
  return std::move(w.b);
}

struct Section {
  const char* name;
  uint32_t characteristics;
  uint32_t rva;
  uint64_t virtualSize;
  uint64_t rawPtr;
  uint64_t rawSize;
  std::vector<uint8_t> data;  // what the file holds; the rest of rawSize is zeros
};

struct Planned {
  std::vector<uint8_t> headers;
  std::vector<Section> sections;
  uint64_t fileSize = 0;
};

Planned Plan(const Layout& l) {
  Planned p;
  uint32_t dirs[16][2] = {};
  std::vector<Section>& secs = p.sections;

  Section text{".text", 0x60000020, kTextRva, 1, 0, kFileAlign, {0xC3}};
  secs.push_back(std::move(text));

  Buf rdata;
  rdata.u32(0);  // nothing at the section's first byte
  if (l.exports != 0) {
    std::vector<std::string> names;
    names.reserve(l.exports);
    for (uint32_t i = 0; i < l.exports; ++i) names.push_back(FunctionName(i, 0));
    std::sort(names.begin(), names.end());
    AppendExports(rdata, kRdataRva, kTextRva, names, dirs);
  }
  if (l.imports != 0 && l.dlls != 0) AppendImports(rdata, kRdataRva, l.pe32plus, l.imports, l.dlls, dirs);
  const uint64_t rdataSize = rdata.size();
  secs.push_back(Section{".rdata", 0x40000040, kRdataRva, rdataSize, 0, AlignUp(rdataSize, kFileAlign),
                         std::move(rdata.b)});

  uint64_t nextRva = AlignUp(kRdataRva + rdataSize, kSectionAlign);
  if (l.dataSize != 0) {
    const uint64_t raw = AlignUp(l.dataSize, kFileAlign);
    secs.push_back(Section{".data", 0xC0000040, U32(nextRva), raw, 0, raw, {}});
    nextRva = AlignUp(nextRva + raw, kSectionAlign);
  }
  if (l.version) {
    std::vector<uint8_t> rsrc = ResourceSection(U32(nextRva), (l.pe32plus ? 0x2022 : 0x2102) & 0x2000);
    dirs[2][0] = U32(nextRva);
    dirs[2][1] = U32(rsrc.size());
    const uint64_t size = rsrc.size();
    secs.push_back(Section{".rsrc", 0x40000040, U32(nextRva), size, 0, AlignUp(size, kFileAlign), std::move(rsrc)});
    nextRva = AlignUp(nextRva + size, kSectionAlign);
  }
  uint64_t raw = kHeadersSize;
  for (Section& s : secs) {
    s.rawPtr = raw;
    raw += s.rawSize;
  }
  p.fileSize = raw;

  Buf h;
  h.zeros(kHeadersSize);
  h.b[0] = 'M';
  h.b[1] = 'Z';
  h.set32(0x3C, kLfanew);
  const uint64_t nt = kLfanew;
  h.set32(nt, 0x00004550);
  h.set16(nt + 4, l.pe32plus ? 0x8664 : 0x14C);
  h.set16(nt + 6, secs.size());
  const uint16_t optSize = l.pe32plus ? 240 : 224;
  h.set16(nt + 20, optSize);
  h.set16(nt + 22, l.pe32plus ? 0x2022 : 0x2102);
  const uint64_t opt = nt + 24;
  h.set16(opt, l.pe32plus ? 0x20B : 0x10B);
  h.b[opt + 2] = 14;
  h.set32(opt + 4, kFileAlign);
  h.set32(opt + 20, kTextRva);
  if (l.pe32plus) {
    h.setN(opt + 24, 0x180000000ull, 8);
  } else {
    h.set32(opt + 28, 0x10000000u);
  }
  h.set32(opt + 32, kSectionAlign);
  h.set32(opt + 36, kFileAlign);
  h.set16(opt + 40, 6);
  h.set16(opt + 48, 6);
  h.set32(opt + 56, nextRva);  // SizeOfImage
  h.set32(opt + 60, kHeadersSize);
  h.set16(opt + 68, 2);  // GUI subsystem
  const unsigned word = l.pe32plus ? 8 : 4;
  h.setN(opt + 72, 0x100000, word);
  h.setN(opt + 72 + word, 0x1000, word);
  h.setN(opt + 72 + 2 * word, 0x100000, word);
  h.setN(opt + 72 + 3 * word, 0x1000, word);
  const uint64_t dirStart = opt + (l.pe32plus ? 112 : 96);
  h.set32(dirStart - 4, 16);
  for (unsigned i = 0; i < 16; ++i) {
    h.set32(dirStart + 8 * i, dirs[i][0]);
    h.set32(dirStart + 8 * i + 4, dirs[i][1]);
  }
  const uint64_t table = opt + optSize;
  for (size_t i = 0; i < secs.size(); ++i) {
    const Section& s = secs[i];
    const uint64_t e = table + 40 * i;
    std::memcpy(h.b.data() + e, s.name, std::strlen(s.name));
    h.set32(e + 8, s.virtualSize);
    h.set32(e + 12, s.rva);
    h.set32(e + 16, s.rawSize);
    h.set32(e + 20, s.rawPtr);
    h.set32(e + 36, s.characteristics);
  }
  p.headers = std::move(h.b);
  return p;
}

void PWriteAll(int fd, const uint8_t* data, uint64_t size, uint64_t off, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    data += n;
    size -= static_cast<uint64_t>(n);
    off += static_cast<uint64_t>(n);
  }
}

}  // namespace

std::string FunctionName(uint32_t i, uint32_t seed) {
  const uint32_t h = Mix(i * 2654435761u + seed * 40503u + 1);
  std::string s;
  s += kWords[h & 63];
  s += kWords[(h >> 6) & 63];
  if ((h >> 12) & 1 || s.size() < 8) s += kWords[(h >> 13) & 63];
  s += kEndings[(h >> 19) & 3];
  s += Base36(i);
  if (s.size() > 30) s.erase(0, s.size() - 30);
  return s;
}

std::string DllName(uint32_t i) {
  const uint32_t h = Mix(i + 77);
  std::string s(kWords[h & 63]);
  s += kWords[(h >> 6) & 63];
  s += kWords[(h >> 12) & 63];
  s += std::to_string(i / 10) + std::to_string(i % 10);
  s += ".dll";
  return s;
}

uint64_t DataSizeForFileSize(Layout layout, uint64_t fileSize) {
  layout.dataSize = 0;
  const uint64_t rest = Plan(layout).fileSize;
  return fileSize > rest ? (fileSize - rest) / kFileAlign * kFileAlign : 0;
}

std::vector<uint8_t> BuildImage(const Layout& layout) {
  Planned p = Plan(layout);
  std::vector<uint8_t> out(p.fileSize, 0);
  std::copy(p.headers.begin(), p.headers.end(), out.begin());
  for (const Section& s : p.sections)
    std::copy(s.data.begin(), s.data.end(), out.begin() + static_cast<std::ptrdiff_t>(s.rawPtr));
  return out;
}

void WriteImage(const std::string& path, const Layout& layout) {
  const Planned p = Plan(layout);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  try {
    PWriteAll(fd, p.headers.data(), p.headers.size(), 0, path);
    for (const Section& s : p.sections) PWriteAll(fd, s.data.data(), s.data.size(), s.rawPtr, path);
    // Whatever was never written (the data section, section padding) reads
    // as zeros and takes no disk.
    if (::ftruncate(fd, static_cast<off_t>(p.fileSize)) != 0)
      throw std::runtime_error("cannot size " + path + ": " + std::strerror(errno));
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw std::runtime_error("cannot close " + path + ": " + std::strerror(errno));
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  try {
    PWriteAll(fd, bytes.data(), bytes.size(), 0, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw std::runtime_error("cannot close " + path + ": " + std::strerror(errno));
}

}  // namespace bigpe
