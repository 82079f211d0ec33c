#include "pe/WineStubs.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pe/Layout.h"
#include "pe/Sections.h"

// An export is a stub when all of these hold, so that no real function is
// ever taken for one:
// - its code, in an executable section within the bytes the section's
//   VirtualSize and raw data both cover, is one of winebuild's thunks: in a
//   PE32+ AMD64 image "sub $0x28,%rsp; lea DLL(%rip),%rcx; lea NAME(%rip),
//   %rdx" (or "mov $ORDINAL,%rdx") "; call CALLEE"; in a PE32 I386 image up
//   to nine NOPs, then "sub $12,%esp; movl $NAME,4(%esp); movl $DLL,(%esp);
//   call CALLEE", or from older winebuild "sub $4,%esp; push $NAME; push
//   $DLL; call CALLEE", whose operands are VAs;
// - DLL is the export directory's Name, byte for byte (winebuild writes
//   both from the one name it builds the DLL under, "windows.networking"
//   without a .dll);
// - NAME is one of the export's names; an export without a name passes its
//   ordinal, or the name a "-noname" export has in Wine's list of the DLL's
//   exports, which must be printable ASCII and the name of no export of the
//   table;
// - CALLEE lies in code too;
// - no other export is at its thunk: winebuild writes one for each stub;
// - every export found so has the same CALLEE and the same DLL string
//   (winebuild's one unimplemented-function handler and one file name). A
//   DLL whose thunks disagree on either is none that winebuild wrote: it
//   has no stubs.

namespace ostrin::pe {

namespace {

constexpr uint16_t kMz = 0x5A4D;
// The marker follows the 64-byte IMAGE_DOS_HEADER; Wine's loader compares
// its NUL too.
constexpr uint64_t kDosHeaderSize = 0x40;
constexpr std::string_view kBuiltinMarker{"Wine builtin DLL\0", 17};
constexpr std::string_view kPlaceholderMarker{"Wine placeholder DLL\0", 21};

bool HasMarker(const ByteSource& bytes, uint64_t lfanew, std::string_view marker) {
  char at[kPlaceholderMarker.size()];
  return lfanew >= kDosHeaderSize + marker.size() && bytes.Read(kDosHeaderSize, at, marker.size()) &&
         std::memcmp(at, marker.data(), marker.size()) == 0;
}

constexpr uint16_t kMachineI386 = 0x14C;
constexpr uint16_t kMachineAmd64 = 0x8664;
// IMAGE_SCN_CNT_CODE, IMAGE_SCN_MEM_EXECUTE.
constexpr uint32_t kCodeSection = 0x00000020 | 0x20000000;

// The longest thunk: nine NOPs, sub, two movl and a call on i386.
constexpr size_t kLongestThunk = 9 + 3 + 8 + 7 + 5;
// A "-noname" export's name is read no further than this.
constexpr uint64_t kLongestNonameName = 1024;

// What a thunk passes and calls, as RVAs of the image.
struct Thunk {
  uint64_t dll = 0;
  std::optional<uint64_t> name;     // when the name operand can be a string's address
  std::optional<uint32_t> ordinal;  // when it can be an ordinal
  uint64_t callee = 0;
};

int32_t S32(const unsigned char* p) { return static_cast<int32_t>(LittleEndian<uint32_t>(p)); }
uint32_t U32(const unsigned char* p) { return LittleEndian<uint32_t>(p); }

bool Is(const unsigned char* p, std::string_view bytes) { return std::memcmp(p, bytes.data(), bytes.size()) == 0; }

// The parts of the image that hold code, [start, end) by RVA: what an
// executable section's VirtualSize and raw data both cover.
class CodeRanges {
 public:
  explicit CodeRanges(const SectionHeaders& headers) {
    for (const SectionHeader& s : headers.sections) {
      if ((s.Characteristics & kCodeSection) == 0) continue;
      const uint64_t size = s.VirtualSize == 0 ? s.SizeOfRawData : std::min(s.VirtualSize, s.SizeOfRawData);
      if (size != 0) ranges_.push_back({s.VirtualAddress, uint64_t{s.VirtualAddress} + size});
    }
    std::sort(ranges_.begin(), ranges_.end());
  }
  // The end of the code range that holds `rva`; 0 when none does.
  uint64_t EndOf(uint64_t rva) const {
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), std::pair{rva, UINT64_MAX});
    if (it == ranges_.begin()) return 0;
    --it;
    return rva < it->second ? it->second : 0;
  }
  bool empty() const { return ranges_.empty(); }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;
};

struct StubReader {
  Reader& r;
  const ExportTable& exports;
  const CodeRanges code;
  WineStubs out;
  bool spent = false;
  std::string buffer;
  // The export names, sorted, for "-noname" names; built when first needed.
  std::vector<uint32_t> sortedNames;
  bool namesSorted = false;

  // `rva` (a RIP-relative operand's target), when it lies in the image.
  std::optional<uint64_t> InImage(int64_t rva) const {
    if (rva < 0 || static_cast<uint64_t>(rva) >= r.headers().SizeOfImage) return std::nullopt;
    return static_cast<uint64_t>(rva);
  }
  // The RVA of an i386 operand's VA, when in the image.
  std::optional<uint64_t> OfVa(uint32_t va) const {
    const uint64_t base = r.headers().ImageBase;
    if (va < base || va - base >= r.headers().SizeOfImage) return std::nullopt;
    return va - base;
  }

  // sub $0x28,%rsp; lea DLL(%rip),%rcx; lea NAME(%rip),%rdx or mov $ORDINAL,%rdx; call CALLEE.
  std::optional<Thunk> X64(const unsigned char* b, size_t n, uint64_t rva) const {
    if (n < 23 || !Is(b, "\x48\x83\xEC\x28") || !Is(b + 4, "\x48\x8D\x0D") || b[18] != 0xE8) return std::nullopt;
    const auto at = static_cast<int64_t>(rva);
    Thunk t;
    const auto dll = InImage(at + 11 + S32(b + 7));
    const auto callee = InImage(at + 23 + S32(b + 19));
    if (!dll || !callee) return std::nullopt;
    t.dll = *dll;
    t.callee = *callee;
    if (Is(b + 11, "\x48\x8D\x15")) {
      t.name = InImage(at + 18 + S32(b + 14));
      if (!t.name) return std::nullopt;
    } else if (Is(b + 11, "\x48\xC7\xC2")) {
      t.ordinal = U32(b + 14);
    } else {
      return std::nullopt;
    }
    return t;
  }

  // Up to nine NOPs, then sub $12,%esp; movl $NAME,4(%esp); movl $DLL,(%esp);
  // call CALLEE, or from older winebuild sub $4,%esp; push $NAME; push $DLL;
  // call CALLEE. NAME is a VA or an ordinal, DLL a VA.
  std::optional<Thunk> I386(const unsigned char* b, size_t n, uint64_t rva) const {
    size_t p = 0;
    while (p < 9 && p < n && b[p] == 0x90) ++p;
    std::optional<uint32_t> name, dll;
    if (p + 23 <= n && Is(b + p, "\x83\xEC\x0C\xC7\x44\x24\x04") && Is(b + p + 11, "\xC7\x04\x24")) {
      name = U32(b + p + 7);
      dll = U32(b + p + 14);
      p += 18;
    } else if (p + 13 <= n && Is(b + p, "\x83\xEC\x04")) {
      p += 3;
      if (b[p] == 0x68) {
        name = U32(b + p + 1);
        p += 5;
      } else if (b[p] == 0x6A && b[p + 1] < 0x80) {
        // push $imm8, which the assembler writes for a small ordinal.
        Thunk t;
        t.ordinal = b[p + 1];
        p += 2;
        if (p + 10 > n || b[p] != 0x68) return std::nullopt;
        return I386Tail(t, U32(b + p + 1), b + p + 5, n - p - 5, rva + p + 5);
      }
      if (!name || p + 10 > n || b[p] != 0x68) return std::nullopt;
      dll = U32(b + p + 1);
      p += 5;
    } else {
      return std::nullopt;
    }
    Thunk t;
    t.ordinal = *name;
    t.name = OfVa(*name);
    return I386Tail(t, *dll, b + p, n - p, rva + p);
  }
  // The DLL operand and the call at `call`.
  std::optional<Thunk> I386Tail(Thunk t, uint32_t dllVa, const unsigned char* call, size_t n, uint64_t rva) const {
    if (n < 5 || call[0] != 0xE8) return std::nullopt;
    const auto dll = OfVa(dllVa);
    const auto callee = InImage(static_cast<int64_t>(rva) + 5 + S32(call + 1));
    if (!dll || !callee) return std::nullopt;
    t.dll = *dll;
    t.callee = *callee;
    return t;
  }

  // The thunk at `rva`, when its bytes are one and lie in code.
  std::optional<Thunk> ThunkAt(uint64_t rva) {
    const uint64_t end = code.EndOf(rva);
    if (end == 0) return std::nullopt;
    unsigned char b[kLongestThunk];
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof b, end - rva));
    if (!Pay(n) || !r.image().Read(rva, b, n)) return std::nullopt;
    const NtHeaders& h = r.headers();
    std::optional<Thunk> t;
    if (h.pe32plus && h.Machine == kMachineAmd64) t = X64(b, n, rva);
    if (!h.pe32plus && h.Machine == kMachineI386) t = I386(b, n, rva);
    if (t && code.EndOf(t->callee) == 0) return std::nullopt;
    return t;
  }

  bool Pay(uint64_t bytes) {
    if (!spent && r.Charge(bytes)) return true;
    spent = true;
    return false;
  }

  // Whether the string at `rva` is `text`, paid for by the bytes it takes.
  bool StringIs(uint64_t rva, std::string_view text) {
    buffer.resize(text.size() + 1);
    return Pay(buffer.size()) && r.image().Read(rva, buffer.data(), buffer.size()) && buffer.back() == '\0' &&
           std::string_view(buffer).substr(0, text.size()) == text;
  }

  // Whether `name` is one an export of the table has.
  bool IsExportName(std::string_view name) {
    const NameList& names = exports.names;
    if (!namesSorted) {
      namesSorted = true;
      if (!Pay(sizeof(uint32_t) * uint64_t{names.size()})) return true;
      sortedNames.resize(names.size());
      for (uint32_t i = 0; i < sortedNames.size(); ++i) sortedNames[i] = i;
      std::sort(sortedNames.begin(), sortedNames.end(), [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });
    }
    if (spent) return true;
    return std::binary_search(sortedNames.begin(), sortedNames.end(), name,
                              [&](const auto& a, const auto& b) { return Text(a) < Text(b); });
  }
  std::string_view Text(uint32_t name) const { return exports.names[name]; }
  static std::string_view Text(std::string_view name) { return name; }

  // Whether the thunk passes the export's own name or ordinal: one of the
  // names `named` gives it; else its ordinal, or the name Wine's list of
  // the exports gives a "-noname" export, which no export of the table has.
  bool PassesItself(const Thunk& t, const ExportTable::Entry& entry, std::span<const ExportTable::Row> named) {
    if (!named.empty()) {
      if (!t.name) return false;
      for (const ExportTable::Row& row : named)
        if (StringIs(*t.name, exports.names[row.name])) return true;
      return false;
    }
    if (t.ordinal && *t.ordinal == entry.ordinal(exports.Base)) return true;
    if (!t.name) return false;
    buffer.clear();
    const bool ended = r.image().ReadCString(*t.name, buffer, kLongestNonameName);
    if (!Pay(buffer.size() + 1) || !ended || buffer.empty()) return false;
    for (const char c : buffer)
      if (c <= ' ' || c > '~') return false;
    return !IsExportName(buffer);
  }

  void Read() {
    if (code.empty()) return;
    std::optional<Thunk> first;  // the first stub found: every other must agree with it
    uint64_t stoppedAt = 0;
    std::vector<std::pair<uint32_t, uint32_t>> codes;  // each stub's code and entry
    uint64_t held = 0;
    size_t row = 0;
    for (uint32_t e = 0; e < exports.entries.size() && !spent; ++e) {
      const ExportTable::Entry& entry = exports.entries[e];
      stoppedAt = entry.rva;
      // The rows of the entry: rows come in entry order.
      while (row < exports.rows.size() && exports.rows[row].entry < e) ++row;
      size_t rows = row;
      while (rows < exports.rows.size() && exports.rows[rows].entry == e &&
             exports.rows[rows].name != ExportTable::kNone)
        ++rows;
      if (entry.forwarder != ExportTable::kNone) continue;
      const std::optional<Thunk> t = ThunkAt(entry.rva);
      if (!t) continue;
      if (!(first && t->dll == first->dll) && !StringIs(t->dll, exports.dllName)) continue;
      if (!PassesItself(*t, entry, std::span(exports.rows).subspan(row, rows - row))) continue;
      if (first && (t->dll != first->dll || t->callee != first->callee)) {
        // Two callees, or the DLL's name twice: no thunks of winebuild's.
        codes.clear();
        break;
      }
      if (!first) first = t;
      codes.emplace_back(entry.rva, e);
      if (!r.ChargeGrowth((sizeof codes[0] + sizeof(uint32_t)) * codes.capacity(), held)) spent = true;
    }
    if (spent) out.damage.push_back({Table::WineStubs, Fault::WineStubsBudget, Where::Rva, stoppedAt});
    // winebuild writes a thunk for each stub: exports that share one are
    // none of its stubs.
    std::sort(codes.begin(), codes.end());
    for (size_t i = 0; i < codes.size(); ++i) {
      const bool shared = (i > 0 && codes[i - 1].first == codes[i].first) ||
                          (i + 1 < codes.size() && codes[i + 1].first == codes[i].first);
      if (!shared) out.entries.push_back(codes[i].second);
    }
    std::sort(out.entries.begin(), out.entries.end());
  }
};

}  // namespace

WineMarker ReadWineMarker(const Reader& reader) {
  const ByteSource& bytes = reader.bytes();
  if (bytes.U16(0) != kMz) return WineMarker::None;
  const uint64_t lfanew = bytes.U32Padded(kLfanew);
  if (HasMarker(bytes, lfanew, kBuiltinMarker)) return WineMarker::Builtin;
  if (HasMarker(bytes, lfanew, kPlaceholderMarker)) return WineMarker::Placeholder;
  return WineMarker::None;
}

WineStubs ReadWineStubs(Reader& reader, const ExportTable& exports) {
  const NtHeaders& h = reader.headers();
  const bool thunks = (h.pe32plus && h.Machine == kMachineAmd64) || (!h.pe32plus && h.Machine == kMachineI386);
  if (!thunks || exports.entries.empty() || exports.dllName.empty()) return {};
  const SectionHeaders sections = ReadSectionHeaders(reader);
  reader.NewWalk();
  StubReader stubs{reader, exports, CodeRanges(sections), {}, false, {}, {}, false};
  stubs.Read();
  return std::move(stubs.out);
}

}  // namespace ostrin::pe
