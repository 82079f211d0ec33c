/*
 * Builds PE images whose export thunks are encoded byte by byte, and writes small sets of them to
 * disk as fuzzing seeds and kept inputs. BuildWineDll sizes .text first, since that fixes the RVA
 * of .rdata; it then lays out the export directory and the strings, encodes the thunks against
 * those RVAs, fills the export address table and hands both sections to PeBuilder. CodeSize and
 * HasCode drive the sizing as well as the encoding, so a change to a thunk's form must be made in
 * both places. The remaining functions mostly fill in WineDll descriptions for it.
 */
#include "wine_dll.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace petest {
namespace {

constexpr uint32_t kText = 0x1000;  // the first section's RVA: the headers fit below a page
constexpr uint32_t kThunkAlign = 32;

uint32_t AlignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }
uint32_t U32(size_t v) { return static_cast<uint32_t>(v); }

// Growing zero-fills the gap, so fields that are not written, such as the export directory's
// timestamp, read as zero. Integers are stored little-endian whatever the host.
struct Bytes {
  std::vector<uint8_t> b;
  void Put(uint32_t off, std::string_view s) {
    if (off + s.size() > b.size()) b.resize(off + s.size());
    std::copy(s.begin(), s.end(), b.begin() + off);
  }
  void Put8(uint32_t off, uint8_t v) { Put(off, std::string_view(reinterpret_cast<const char*>(&v), 1)); }
  void Put16(uint32_t off, uint16_t v) {
    for (unsigned k = 0; k < 2; ++k) Put8(off + k, static_cast<uint8_t>(v >> (8 * k)));
  }
  void Put32(uint32_t off, uint32_t v) {
    for (unsigned k = 0; k < 4; ++k) Put8(off + k, static_cast<uint8_t>(v >> (8 * k)));
  }
};

// The lengths include leading NOPs and must match what BuildWineDll encodes: the x64 stub is 4 + 7
// + 7 + 5 = 23. The push form counts its longest encoding, 3 + 5 + 5 + 5 = 18; a small ordinal
// makes it 15, and the last three bytes stay NOPs.
uint32_t CodeSize(const WineExport& e) {
  switch (e.code) {
    case WineCode::X64Stub:
      return 23;
    case WineCode::I386Stub:
      return e.nops + 23;
    case WineCode::I386PushStub:
      return e.nops + 18;
    case WineCode::Function:
      return 1;
  }
  return 0;
}

bool HasCode(const WineExport& e) { return e.forwarder.empty() && !e.sharesCodeOf; }

// Alpha, a function, two exports by ordinal (the second a -noname one), a
// forwarder and Epsilon, in `code`.
WineDll EveryKind(bool pe32plus, WineCode code) {
  WineDll dll;
  dll.pe32plus = pe32plus;
  dll.exports = {Export("Alpha", code), Export("Beta", WineCode::Function),
                 Export("", code),      Export("", code),
                 Export("Delta", code), Export("Epsilon", code)};
  dll.exports[3].passesName = "GammaNoname";
  // A forwarder makes HasCode false, so the code kind given to Delta above goes unused.
  dll.exports[4].forwarder = "ntdll.RtlDelta";
  return dll;
}

}  // namespace

Image BuildWineDll(const WineDll& dll) {
  const size_t n = dll.exports.size();
  const uint64_t imageBase = dll.pe32plus ? 0x180000000 : 0x10000000;

  // .text: the two handlers, then each export's code on a boundary of its own.
  std::vector<uint32_t> code(n, 0);  // offsets in .text
  uint32_t textSize = 2 * 16;
  for (size_t i = 0; i < n; ++i) {
    if (!HasCode(dll.exports[i])) continue;
    // The handlers take the first 32 bytes, so the first code lands at 32; a 23-byte stub there
    // ends at 55 and the next one starts at 64.
    code[i] = AlignUp(textSize, kThunkAlign);
    textSize = code[i] + CodeSize(dll.exports[i]);
  }
  const uint32_t rdata = kText + AlignUp(textSize, 0x1000);

  // .rdata: the export directory, its names and forwarders, then the
  // thunks' strings.
  Bytes r;
  std::map<std::string, uint64_t> at;
  uint32_t named = 0;
  for (const WineExport& e : dll.exports) named += !e.name.empty();
  // The export directory structure takes 40 bytes. With six exports, four of them named, the
  // address table is at 40, the name table at 64, the ordinal table at 80, and strings start at
  // 88.
  const uint32_t dir = 0, eat = 40, npt = eat + 4 * U32(n), ords = npt + 4 * named;
  uint32_t end = ords + 2 * named;
  // Appends a NUL-terminated string and returns its offset in .rdata, to which callers add rdata
  // for an RVA. Equal texts are not merged: each call gives a new address, which ownDllString
  // relies on.
  const auto str = [&](std::string_view s) {
    const uint32_t o = end;
    r.Put(o, s);
    r.Put8(o + U32(s.size()), 0);
    end = o + U32(s.size()) + 1;
    return o;
  };
  r.Put32(dir + 12, rdata + str(dll.name));
  r.Put32(dir + 16, dll.base);
  r.Put32(dir + 20, U32(n));
  r.Put32(dir + 24, named);
  r.Put32(dir + 28, rdata + eat);
  r.Put32(dir + 32, rdata + npt);
  r.Put32(dir + 36, rdata + ords);
  uint32_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    if (dll.exports[i].name.empty()) continue;
    r.Put32(npt + 4 * k, rdata + str(dll.exports[i].name));
    // The ordinal table holds the index into the address table, without dll.base.
    r.Put16(ords + 2 * k, static_cast<uint16_t>(i));
    ++k;
  }
  std::vector<uint32_t> forwarder(n, 0);
  for (size_t i = 0; i < n; ++i)
    if (!dll.exports[i].forwarder.empty()) forwarder[i] = str(dll.exports[i].forwarder);
  // A slot that points inside the directory's range denotes a forwarder, so the size covers the
  // forwarder strings; the thunks' strings come after it.
  const uint32_t dirSize = end;
  end = AlignUp(end, 16);
  const uint32_t zeros = end;
  r.Put(zeros, std::string(64, '\0'));
  end += 64;
  const uint32_t dllName = str(dll.name);
  at["wine.zeros"] = zeros;
  at["wine.dllname"] = dllName;

  // What each thunk passes: RVAs of strings, or an ordinal.
  struct Passed {
    uint32_t dll = 0;
    std::optional<uint32_t> name;
    uint32_t ordinal = 0;
    uint32_t callee = 0;
  };
  std::vector<Passed> passed(n);
  for (size_t i = 0; i < n; ++i) {
    const WineExport& e = dll.exports[i];
    if (!HasCode(e) || e.code == WineCode::Function) continue;
    Passed& p = passed[i];
    p.dll = rdata + (e.passesDll ? str(*e.passesDll) : e.ownDllString ? str(dll.name) : dllName);
    if (e.dllAt) p.dll = *e.dllAt;
    p.ordinal = e.passesOrdinal.value_or(dll.base + U32(i));
    // passesName wins over passesOrdinal, and nameAt below over both. With p.name left unset, the
    // thunk passes its ordinal.
    if (e.passesName || (!e.name.empty() && !e.passesOrdinal)) {
      const uint32_t s = str(e.passesName.value_or(e.name));
      at["wine.name." + std::to_string(i)] = s;
      p.name = rdata + s;
    }
    if (e.nameAt) p.name = *e.nameAt;
    p.callee = e.calleeAt.value_or(kText + 16 * (e.callee % 2));
  }

  Bytes t;
  t.Put8(0, 0xC3);
  t.Put8(16, 0xC3);
  for (size_t i = 0; i < n; ++i) {
    const WineExport& e = dll.exports[i];
    if (!HasCode(e)) continue;
    const uint32_t c = code[i], rva = kText + c;
    const Passed& p = passed[i];
    const auto va = [&](uint32_t x) { return static_cast<uint32_t>(imageBase + x); };
    // Displacements count from the next instruction, and unsigned wrap-around gives the negative
    // ones: a thunk at 0x1020 calling the handler at 0x1000 stores 0x1000 - 0x1037 = 0xFFFFFFC9,
    // which is -55.
    const auto rel = [&](uint32_t target, uint32_t next) { return target - next; };
    // NOPs are laid down up to the next boundary before the code is written over them; this is
    // also where the NOPs ahead of an i386 thunk come from.
    for (uint32_t g = c; g < AlignUp(c + CodeSize(e), kThunkAlign); ++g) t.Put8(g, 0x90);
    switch (e.code) {
      case WineCode::X64Stub:
        // A literal converts to string_view only up to its first NUL, so a pattern containing a
        // zero byte would need an explicit length.
        t.Put(c, "\x48\x83\xEC\x28\x48\x8D\x0D");
        t.Put32(c + 7, rel(p.dll, rva + 11));
        if (p.name) {
          t.Put(c + 11, "\x48\x8D\x15");
          t.Put32(c + 14, rel(*p.name, rva + 18));
        } else {
          t.Put(c + 11, "\x48\xC7\xC2");
          t.Put32(c + 14, p.ordinal);
        }
        t.Put8(c + 18, 0xE8);
        t.Put32(c + 19, rel(p.callee, rva + 23));
        break;
      case WineCode::I386Stub: {
        const uint32_t s = c + e.nops;
        t.Put(s, "\x83\xEC\x0C\xC7\x44\x24\x04");
        t.Put32(s + 7, p.name ? va(*p.name) : p.ordinal);
        t.Put(s + 11, "\xC7\x04\x24");
        t.Put32(s + 14, va(p.dll));
        t.Put8(s + 18, 0xE8);
        t.Put32(s + 19, rel(p.callee, kText + s + 23));
        break;
      }
      case WineCode::I386PushStub: {
        uint32_t s = c + e.nops;
        t.Put(s, "\x83\xEC\x04");
        s += 3;
        // The one-byte push sign-extends its operand, so 127 fits but 128 takes the five-byte
        // form.
        if (!p.name && p.ordinal < 0x80) {
          t.Put8(s, 0x6A);
          t.Put8(s + 1, static_cast<uint8_t>(p.ordinal));
          s += 2;
        } else {
          t.Put8(s, 0x68);
          t.Put32(s + 1, p.name ? va(*p.name) : p.ordinal);
          s += 5;
        }
        t.Put8(s, 0x68);
        t.Put32(s + 1, va(p.dll));
        t.Put8(s + 5, 0xE8);
        t.Put32(s + 6, rel(p.callee, kText + s + 10));
        break;
      }
      case WineCode::Function:
        t.Put8(c, 0xC3);
        break;
    }
  }
  // Cuts the NOP padding after the last code, so that .text ends at textSize.
  t.b.resize(textSize);
  for (size_t i = 0; i < n; ++i) {
    const WineExport& e = dll.exports[i];
    // Sharing is not followed further: sharesCodeOf must name an export with code of its own, as
    // code[] is 0 for others and the slot would then point at the first handler.
    const uint32_t slot = e.forwarder.empty() ? kText + code[e.sharesCodeOf.value_or(i)] : rdata + forwarder[i];
    r.Put32(eat + 4 * U32(i), slot);
  }

  PeBuilder b(dll.pe32plus);
  b.imageBase(imageBase);
  b.sectionMadeAt(
      ".text",
      [t = t.b, code, n, dll](uint32_t rva) {
        // The operands were already computed from this RVA, so a different placement must fail
        // here instead of yielding wrong addresses.
        if (rva != kText) throw std::logic_error("BuildWineDll: .text is not at its RVA");
        detail::Blob blob{t, {}, {}};
        blob.at["wine.callee.0"] = 0;
        blob.at["wine.callee.1"] = 16;
        for (size_t i = 0; i < n; ++i)
          if (HasCode(dll.exports[i])) blob.at["wine.code." + std::to_string(i)] = code[i];
        return blob;
      },
      0x60000020);
  b.sectionMadeAt(
      ".rdata",
      [d = r.b, at, rdata, dirSize](uint32_t rva) {
        if (rva != rdata) throw std::logic_error("BuildWineDll: .rdata is not at its RVA");
        detail::Blob blob{d, at, {}};
        blob.dirs[0] = {rdata, dirSize};
        return blob;
      },
      0x40000040);
  return b.build();
}

WineExport Export(std::string name, WineCode code) {
  WineExport e;
  e.name = std::move(name);
  e.code = code;
  return e;
}

// The half rounds down: of 5 exports, f0 and f1 are named and three go by ordinal.
WineDll ManyStubs(uint32_t count, bool pe32plus) {
  WineDll dll;
  dll.pe32plus = pe32plus;
  dll.exports.reserve(count);
  for (uint32_t i = 0; i < count; ++i)
    dll.exports.push_back(Export(i < count / 2 ? "f" + std::to_string(i) : std::string(),
                                 pe32plus ? WineCode::X64Stub : WineCode::I386Stub));
  return dll;
}

// The default 9 NOPs make the longer i386 stub exactly 32 bytes; one more would push it into a
// second 32-byte slot and break the even spacing.
WineDll StubFuzzDll(bool pe32plus) {
  WineDll dll;
  dll.pe32plus = pe32plus;
  for (unsigned i = 0; i < 64; ++i) {
    const WineCode code = pe32plus ? WineCode::X64Stub : i % 2 ? WineCode::I386PushStub : WineCode::I386Stub;
    dll.exports.push_back(Export(i < 32 ? "s" + std::to_string(i) : std::string(), code));
    if (i >= 48) dll.exports.back().passesName = "n" + std::to_string(i);
  }
  dll.exports[10].code = WineCode::Function;
  dll.exports[20].forwarder = "ntdll.RtlS20";
  return dll;
}

void WriteStubFuzzSeeds(const std::string& dir) {
  for (const bool pe32plus : {true, false}) {
    const Image img = BuildWineDll(StubFuzzDll(pe32plus));
    const uint64_t code = img.where("wine.code.0");
    // Offset 16 in a section header is SizeOfRawData, so the seed runs to the end of the section's
    // raw data, while the two handlers before the first thunk are left out.
    const uint64_t end = img.where("section..text") + img.get32(img.where("sechdr.0") + 16);
    Image seed;
    seed.bytes.resize(1 + (end - code));
    seed.bytes[0] = pe32plus ? 1 : 0;
    std::copy(img.bytes.begin() + static_cast<std::ptrdiff_t>(code),
              img.bytes.begin() + static_cast<std::ptrdiff_t>(end), seed.bytes.begin() + 1);
    seed.writeTo(dir + (pe32plus ? "/stubs-x64" : "/stubs-i386"));
  }
}

void WriteWineStubLayouts(const std::string& dir) {
  Image x64 = BuildWineDll(EveryKind(true, WineCode::X64Stub));
  // The marker goes right after the 64-byte DOS header; the length of 17 takes in its final NUL.
  x64.putBytes(0x40, std::string_view("Wine builtin DLL\0", 17));
  x64.writeTo(dir + "/wine-stubs-x64.dll");
  BuildWineDll(EveryKind(false, WineCode::I386Stub)).writeTo(dir + "/wine-stubs-i386.dll");
  BuildWineDll(EveryKind(false, WineCode::I386PushStub)).writeTo(dir + "/wine-stubs-i386-push.dll");
  WineDll shared;
  shared.exports.push_back(Export("", WineCode::X64Stub));
  shared.exports[0].passesName = std::string(1000, 'N');
  for (int i = 1; i < 2000; ++i) {
    shared.exports.push_back(Export("", WineCode::X64Stub));
    shared.exports.back().sharesCodeOf = 0;
  }
  BuildWineDll(shared).writeTo(dir + "/wine-stubs-shared-thunk.dll");
  WineDll two = EveryKind(true, WineCode::X64Stub);
  two.exports[5].callee = 1;
  BuildWineDll(two).writeTo(dir + "/wine-stubs-two-handlers.dll");
}

}  // namespace petest
