// The Rich header, debug directory, TLS and load configuration readers on
// images built by the test builder (and, for the Rich header, the DOS stub
// of an MSVC-built file of the corpus), each value checked against what was
// written or against what pefile reads from the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pe/Debug.h"
#include "pe/LoadConfig.h"
#include "pe/Reader.h"
#include "pe/RichHeader.h"
#include "pe/Tls.h"
#include "support/opened_image.h"
#include "support/pe_builder.h"
#include "support/test_files.h"

using namespace ostrin;
using ostrintest::Opened;
using petest::Image;
using petest::PeBuilder;

namespace {

// The content of a section, written field by field.
struct Blob {
  // Filled with zeros at construction, so a field that a test does not write reads as 0. Tests
  // rely on this for string terminators, for the zero after a callback array and for absent
  // addresses.
  std::vector<uint8_t> b;
  explicit Blob(size_t size) : b(size, 0) {}
  // Writes the low width bytes of v, lowest byte first as PE files store them: Put(0, 0x1234, 2)
  // leaves 34 12. The shift holds for widths up to 8. at() throws when a field would leave the
  // blob, so a wrong offset in a test stops it instead of corrupting memory.
  void Put(size_t at, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
  }
  void U16(size_t at, uint16_t v) { Put(at, v, 2); }
  void U32(size_t at, uint32_t v) { Put(at, v, 4); }
  void U64(size_t at, uint64_t v) { Put(at, v, 8); }
  // No NUL is written. The string ends where a zero byte of the blob follows, which the PDB path
  // cases use to make terminated and unterminated paths.
  void Str(size_t at, std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) b.at(at + i) = static_cast<uint8_t>(s[i]);
  }
};

// The builder lays the first section at RVA 0x1000, file offset 0x400.
constexpr uint32_t kRva = 0x1000;
// With kRva, this ties the two ways to name a byte: blob offset x is RVA kRva + x and file offset
// kRaw + x, so 0x100 is RVA 0x1100 and file offset 0x500.
constexpr uint32_t kRaw = 0x400;
// An RVA far beyond the images built here. Added to the PE32 base 0x10000000 it gives 0x8FFF0000,
// which still fits a 32-bit address field.
constexpr uint32_t kNowhere = 0x7FFF0000;

// dir is the index of the data directory that gets rva and size: 6 for debug, 9 for TLS, 10 for
// load configuration. Both values go in as given, so a test can point outside the section or claim
// more bytes than it holds.
Image WithSection(bool plus, const Blob& blob, unsigned dir, uint32_t rva, uint32_t size) {
  Image img = PeBuilder(plus).section(".rdata", blob.b).directory(dir, rva, size).build();
  // The tests compute addresses from kRva and kRaw. Should the builder place the section
  // elsewhere, this stops the test at once rather than letting each expected address fail for an
  // unrelated reason.
  if (img.where("section..rdata") != kRaw || img.rvaOf(kRaw) != kRva) throw std::runtime_error("layout moved");
  return img;
}

// The meaning of at follows where: an RVA for Where::Rva, a position in the file for
// Where::FileOffset. The result is compared whole, so table, fault and place must all match.
pe::Damage At(pe::Table table, pe::Fault fault, pe::Where where, uint64_t at) { return {table, fault, where, at}; }

// ---- Rich header

std::vector<uint8_t> ReadFile(const std::string& path) {
  // A file that can't be opened gives an empty vector and no error, which is why the caller checks
  // the size.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// standard.exe of the corpus, linked by MSVC: its DOS header and stub up to
// the Rich header's key (0xA8 bytes), e_lfanew 0xB0. What pefile reads there.
constexpr uint64_t kStandardStubEnd = 0xA8;
// The key as stored after "Rich", which the recomputed key must equal as long as the stub and the
// entries are unchanged.
constexpr uint32_t kStandardKey = 0x92033D19;
const char* const kStandardHash = "6d4f1705fb34841558b9a2fd23b3fec1";

// Puts the corpus file's DOS header and stub in front of a freshly built image. lfanew sets where
// the new image's PE header starts, and with it how much of the stub fits.
Image WithStandardStub(uint32_t lfanew = 0xB0) {
  const std::vector<uint8_t> standard = ReadFile(std::string(OSTRIN_ODDITIES) + "/standard.exe");
  if (standard.size() < kStandardStubEnd) throw std::runtime_error("standard.exe is missing");
  Image img = PeBuilder().lfanew(lfanew).section(".text", {0xC3}).build();
  // The copy stops at lfanew so that it can't overwrite the PE header: with 0xA4 the four key
  // bytes at 0xA4 are left out. The e_lfanew field is skipped too, since the corpus file's value
  // would undo the one the builder wrote.
  for (uint64_t i = 0; i < std::min<uint64_t>(kStandardStubEnd, lfanew); ++i)
    if (i < pe::kLfanew || i >= pe::kLfanew + 4) img.bytes[i] = standard[i];
  return img;
}

// The offsets fit two entries: from 0x80 to 0xA0 are 32 bytes, namely DanS (4), three padding
// dwords (12) and two entries of 8.
TEST(ReadRichHeader, TheEntriesKeyAndHashThatPefileReadsAndTheKeyRecomputed) {
  Opened o(WithStandardStub());
  const pe::RichHeader rich = pe::ReadRichHeader(o.reader);
  ASSERT_TRUE(rich.present);
  EXPECT_TRUE(rich.damage.empty());
  EXPECT_EQ(rich.dansOffset, 0x80u);
  EXPECT_EQ(rich.richOffset, 0xA0u);
  EXPECT_EQ(rich.key, kStandardKey);
  // pefile: values [1253262, 7, 1188092, 1]
  ASSERT_EQ(rich.entries.size(), 2u);
  // An entry's first dword holds the product in its high half and the build in its low half:
  // 1253262 is 19 * 65536 + 8078, so product 19, build 8078. The second, 1188092, is product 18,
  // build 8444.
  EXPECT_EQ(rich.entries[0].productId, 1253262u >> 16);
  EXPECT_EQ(rich.entries[0].build, 1253262u & 0xFFFF);
  EXPECT_EQ(rich.entries[0].count, 7u);
  EXPECT_EQ(rich.entries[1].productId, 1188092u >> 16);
  EXPECT_EQ(rich.entries[1].build, 1188092u & 0xFFFF);
  EXPECT_EQ(rich.entries[1].count, 1u);
  EXPECT_EQ(rich.md5, kStandardHash);
  // Another e_lfanew than the file's own: the key leaves it out.
  EXPECT_EQ(rich.computedKey, rich.key);
}

// Changes one thing at a time in the good stub. A wrong key alone is not damage: it shows as
// computedKey differing from key, while damage is kept for a malformed layout.
TEST(ReadRichHeader, DamagedOrMissingParts) {
  struct Case {
    const char* what;
    std::function<void(Image&)> damage;
    uint32_t lfanew;
    bool present;
    bool keyValid;
    size_t entries;
    bool damaged;
  };
  // Entries are stored XORed with the key, so flipping a stored bit flips the same bit of the
  // value: the count at 0x94 goes from 7 to 5. It still decodes, and the change shows in the
  // recomputed key.
  const std::vector<Case> cases = {
      {"a byte of the stub before DanS changed", [](Image& i) { i.bytes[0x50] ^= 1; }, 0xB0, true, false, 2, false},
      {"a count changed", [](Image& i) { i.bytes[0x94] ^= 2; }, 0xB0, true, false, 2, false},
      {"e_lfanew changed", [](Image&) {}, 0x200, true, true, 2, false},
      {"no DanS", [](Image& i) { i.bytes[0x80] ^= 0xFF; }, 0xB0, false, false, 0, false},
      {"no Rich", [](Image& i) { i.bytes[0xA0] = 'r'; }, 0xB0, false, false, 0, false},
      {"the key past e_lfanew", [](Image&) {}, 0xA4, false, false, 0, false},
      // The padding does not enter the key.
      {"a padding dword not zero", [](Image& i) { i.bytes[0x88] ^= 1; }, 0xB0, true, true, 2, true},
      {"half an entry",
       [](Image& i) {
         // Rich and its key one dword earlier, over the last count.
         for (size_t k = 0; k < 8; ++k) i.bytes[0x9C + k] = i.bytes[0xA0 + k];
         // The eight bytes moved down by four leave the old key behind at 0xA4, which is cleared
         // here. Between DanS and Rich there is now one full entry and the first dword of a
         // second, hence one entry and damage.
         for (size_t k = 0; k < 4; ++k) i.bytes[0xA4 + k] = 0;
       },
       0xB0, true, false, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image img = WithStandardStub(c.lfanew);
    // The change is made on the finished bytes and before Opened takes the image, so the reader
    // sees the altered file.
    c.damage(img);
    Opened o(std::move(img));
    const pe::RichHeader rich = pe::ReadRichHeader(o.reader);
    EXPECT_EQ(rich.present, c.present);
    // keyValid, entries and damaged mean nothing for a header that was not found, so those cases
    // end here.
    if (!rich.present) continue;
    EXPECT_EQ(rich.computedKey == rich.key, c.keyValid);
    EXPECT_EQ(rich.entries.size(), c.entries);
    EXPECT_EQ(!rich.damage.empty(), c.damaged);
    if (c.damaged) {
      // Both damaged cases are reported at the start of the header, 0x80, and not at the padding
      // dword or the cut entry.
      EXPECT_EQ(rich.damage.front(), At(pe::Table::RichHeader, pe::Fault::RichHeader, pe::Where::FileOffset, 0x80));
    }
  }
}

// A reader that searched back for DanS from each "Rich" would do quadratic work over about two
// million of them. The assertion checks the result alone; such a cost would show as running time.
TEST(ReadRichHeader, AStubFullOfRichWithoutDanSIsReadOnce) {
  // 8 MiB of "Rich" dwords before e_lfanew: one look back, no header.
  Image img = PeBuilder().lfanew(8u << 20).section(".text", {0xC3}).build();
  // Starts after the 64-byte DOS header, so e_lfanew survives, and stops with the last dword that
  // ends at the PE header.
  for (uint64_t at = 0x40; at + 4 <= (8u << 20); at += 4) img.putBytes(at, "Rich");
  Opened o(std::move(img));
  EXPECT_FALSE(pe::ReadRichHeader(o.reader).present);
}

// ---- Debug directory

constexpr size_t kDebugEntry = 28;

// Offsets are those of IMAGE_DEBUG_DIRECTORY. Characteristics at 0 and the version words at 8 and
// 10 stay zero. rva and raw are independent, so a test can leave the RVA at 0 and locate the data
// by file offset alone.
void DebugEntryAt(Blob& b, size_t at, uint32_t type, uint32_t size, uint32_t rva, uint32_t raw, uint32_t stamp = 0) {
  b.U32(at + 4, stamp);
  b.U32(at + 12, type);
  b.U32(at + 16, size);
  b.U32(at + 20, rva);
  b.U32(at + 24, raw);
}

TEST(ReadDebugDirectory, EntriesWithTheirCodeViewRecords) {
  for (const bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "PE32+" : "PE32");
    // The five entries take 5 * 28 = 140 bytes (0x8C), which leaves them clear of the first record
    // at 0x100.
    Blob b(0x400);
    // RSDS at 0x100, NB10 at 0x180, the extended DLL characteristics at 0x1C0.
    DebugEntryAt(b, 0, 2, 24 + 9, kRva + 0x100, kRaw + 0x100, 0x5F000000);
    // An NB10 header is 16 bytes and "c.pdb" with its NUL takes 6, so the 7 leaves a spare byte,
    // as the 9 does for the RSDS path. The path has to end at its NUL, not at the record's end.
    DebugEntryAt(b, kDebugEntry, 2, 16 + 7, kRva + 0x180, kRaw + 0x180);
    DebugEntryAt(b, 2 * kDebugEntry, 16, 0, 0, 0);
    DebugEntryAt(b, 3 * kDebugEntry, 20, 4, kRva + 0x1C0, kRaw + 0x1C0);
    DebugEntryAt(b, 4 * kDebugEntry, 0x1234, 0, 0, 0);
    b.Str(0x100, "RSDS");
    const uint8_t guid[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                              0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    // A GUID stores its first three fields low byte first and the last eight bytes in order, so 33
    // 22 11 00 reads as 00112233 while 88 99 stays 8899.
    for (size_t i = 0; i < 16; ++i) b.b[0x104 + i] = guid[i];
    b.U32(0x114, 42);
    b.Str(0x118, "a\\b.pdb");
    b.Str(0x180, "NB10");
    // The signature is at 8 in the record, after the tag and an offset dword left at zero; the age
    // follows at 12 and the path at 16.
    b.U32(0x188, 0x0ABCDEF1);
    b.U32(0x18C, 0x10);
    b.Str(0x190, "c.pdb");
    b.U32(0x1C0, 0x41);
    Opened o(WithSection(plus, b, 6, kRva, 5 * kDebugEntry));
    const pe::DebugDirectory d = pe::ReadDebugDirectory(o.reader);
    EXPECT_TRUE(d.present);
    EXPECT_TRUE(d.damage.empty());
    ASSERT_EQ(d.entries.size(), 5u);
    EXPECT_EQ(d.entries[0].TimeDateStamp, 0x5F000000u);
    EXPECT_EQ(d.entries[0].SizeOfData, 33u);
    EXPECT_EQ(d.entries[0].AddressOfRawData, kRva + 0x100);
    EXPECT_EQ(d.entries[0].PointerToRawData, kRaw + 0x100);
    ASSERT_TRUE(d.entries[0].codeView);
    const pe::CodeViewRecord& rsds = *d.entries[0].codeView;
    EXPECT_EQ(rsds.format, pe::CodeViewRecord::Format::Rsds);
    EXPECT_EQ(pe::GuidText(rsds.guid), "00112233-4455-6677-8899-AABBCCDDEEFF");
    EXPECT_EQ(rsds.age, 42u);
    EXPECT_EQ(rsds.pdbFileName, "a\\b.pdb");
    // The key is the GUID without dashes followed by the age in hexadecimal, here 42 as 2A.
    EXPECT_EQ(pe::SymbolKey(rsds), "00112233445566778899AABBCCDDEEFF2A");
    ASSERT_TRUE(d.entries[1].codeView);
    const pe::CodeViewRecord& nb10 = *d.entries[1].codeView;
    EXPECT_EQ(nb10.format, pe::CodeViewRecord::Format::Nb10);
    EXPECT_EQ(nb10.signature, 0x0ABCDEF1u);
    EXPECT_EQ(nb10.age, 0x10u);
    EXPECT_EQ(nb10.pdbFileName, "c.pdb");
    // NB10 has no GUID, so the signature takes its place, padded to eight digits (0ABCDEF1),
    // followed by the age 0x10 as 10.
    EXPECT_EQ(pe::SymbolKey(nb10), "0ABCDEF110");
    EXPECT_EQ(d.entries[2].Type, 16u);
    EXPECT_FALSE(d.entries[2].codeView);
    EXPECT_EQ(pe::DebugTypeName(d.entries[2].Type), "REPRO");
    // A type without a name gives an empty string, yet the entry itself is still listed.
    EXPECT_EQ(pe::DebugTypeName(d.entries[4].Type), "");
    EXPECT_EQ(d.exDllCharacteristics, 0x41u);
    EXPECT_EQ(pe::ExDllCharacteristicsFlags(0x41), (std::vector<std::string>{"CET_COMPAT", "FORWARD_CFI_COMPAT"}));
    // A bit without a name is not dropped: it comes out as its value in eight hex digits.
    EXPECT_EQ(pe::ExDllCharacteristicsFlags(0x100), (std::vector<std::string>{"0x00000100"}));
  }
}

TEST(ReadDebugDirectory, DamagedDirectoriesAndRecords) {
  struct Case {
    const char* what;
    std::function<void(Blob&)> write;
    uint32_t dirRva;
    uint32_t dirSize;
    size_t entries;
    bool codeView;
    std::string pdb;
    std::optional<pe::Damage> damage;
  };
  // The section is the last thing in the file, so its 0x1000 bytes end at 0x1400. The assertion on
  // the image size below guards this, since several cases place records relative to it.
  const uint32_t fileEnd = kRaw + 0x1000;
  const std::vector<Case> cases = {
      {"a directory nowhere", [](Blob&) {}, kNowhere, kDebugEntry, 0, false, "",
       At(pe::Table::Debug, pe::Fault::DebugDirectory, pe::Where::Rva, kNowhere)},
      {"a size of four billion: the entries the section holds, then the end of the image",
       [](Blob& b) { DebugEntryAt(b, 0, 1, 0, 0, 0); }, kRva, 0xFFFFFFFC, 0x1000 / kDebugEntry, false, "",
       At(pe::Table::Debug, pe::Fault::DebugDirectory, pe::Where::Rva, kRva + 0x1000 / kDebugEntry * kDebugEntry)},
      {"a record past the end of the file", [=](Blob& b) { DebugEntryAt(b, 0, 2, 40, 0, fileEnd + 0x100); }, kRva,
       kDebugEntry, 1, false, "",
       At(pe::Table::Debug, pe::Fault::DebugCodeView, pe::Where::FileOffset, fileEnd + 0x100)},
      {"an RSDS record shorter than its fields",
       [](Blob& b) {
         // 20 bytes is less than the 24 that the tag, GUID and age need, so there is damage and no
         // record, although the bytes beyond it exist in the file.
         DebugEntryAt(b, 0, 2, 20, 0, kRaw + 0x100);
         b.Str(0x100, "RSDS");
       },
       kRva, kDebugEntry, 1, false, "",
       At(pe::Table::Debug, pe::Fault::DebugCodeView, pe::Where::FileOffset, kRaw + 0x100)},
      {"a PDB path without its NUL ends with the record",
       [](Blob& b) {
         // SizeOfData leaves 4 bytes for the path while 8 letters are written, so "abcd" shows
         // that reading stops at the record's end. That is not counted as damage.
         DebugEntryAt(b, 0, 2, 24 + 4, 0, kRaw + 0x100);
         b.Str(0x100, "RSDS");
         b.Str(0x118, "abcdefgh");
       },
       kRva, kDebugEntry, 1, true, "abcd", std::nullopt},
      {"a PDB path cut by the end of the file",
       [=](Blob& b) {
         // The record starts 28 bytes before the file's end: 24 for the header and 4 for "xyzw".
         // SizeOfData claims 0x1000, so the path that is there is kept and the missing rest is
         // reported.
         DebugEntryAt(b, 0, 2, 0x1000, 0, fileEnd - 28);
         b.Str(0x1000 - 28, "RSDS");
         b.Str(0x1000 - 4, "xyzw");
       },
       kRva, kDebugEntry, 1, true, "xyzw",
       At(pe::Table::Debug, pe::Fault::DebugCodeView, pe::Where::FileOffset, fileEnd - 28)},
      {"an unknown CodeView format is no record",
       [](Blob& b) {
         DebugEntryAt(b, 0, 2, 32, 0, kRaw + 0x100);
         b.Str(0x100, "NB09");
       },
       kRva, kDebugEntry, 1, false, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Blob b(0x1000);
    c.write(b);
    Opened o(WithSection(false, b, 6, c.dirRva, c.dirSize));
    ASSERT_EQ(o.img.bytes.size(), fileEnd);
    const pe::DebugDirectory d = pe::ReadDebugDirectory(o.reader);
    EXPECT_EQ(d.entries.size(), c.entries);
    if (!d.entries.empty()) {
      // The first entry alone is checked. In the oversized directory the 0x1000 bytes hold 146
      // whole entries (4088 bytes), and the damage lies at the first one that doesn't fit, RVA
      // 0x1FF8.
      EXPECT_EQ(d.entries[0].codeView.has_value(), c.codeView);
      if (d.entries[0].codeView) {
        EXPECT_EQ(d.entries[0].codeView->pdbFileName, c.pdb);
      }
    }
    if (c.damage) {
      ASSERT_EQ(d.damage.size(), 1u);
      EXPECT_EQ(d.damage.front(), *c.damage);
    } else {
      EXPECT_TRUE(d.damage.empty());
    }
  }
}

// ---- TLS

TEST(ReadTls, TheDirectoryAndItsCallbacksUpToTheirZero) {
  for (const bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "PE32+" : "PE32");
    const uint64_t base = plus ? 0x180000000ull : 0x10000000ull;
    // The first four TLS fields are addresses of pointer width, so each offset is a multiple of w.
    // The two dwords after them keep their size, which makes the directory 24 bytes in PE32 and 40
    // in PE32+.
    const size_t w = plus ? 8 : 4;
    Blob b(0x200);
    b.Put(0, base + 0x3000, w);
    b.Put(w, base + 0x3010, w);
    b.Put(2 * w, base + 0x1180, w);
    // TLS holds virtual addresses, not RVAs, so the image base is included. This one leads to blob
    // offset 0x100, where the callbacks are written.
    b.Put(3 * w, base + kRva + 0x100, w);
    b.U32(4 * w, 0x20);
    b.U32(4 * w + 4, 0x00300000);
    const std::vector<uint64_t> callbacks = {base + 0x1010, base + 0x1020, base + 0x1030};
    // Three slots are filled and the fourth stays zero from the blob's construction, which ends
    // the array.
    for (size_t i = 0; i < callbacks.size(); ++i) b.Put(0x100 + w * i, callbacks[i], w);
    b.Put(0x100 + w * 4, base + 0x1040, w);  // after the zero: not a callback
    Opened o(WithSection(plus, b, 9, kRva, static_cast<uint32_t>(4 * w + 8)));
    const pe::TlsDirectory t = pe::ReadTls(o.reader);
    EXPECT_TRUE(t.present && t.read);
    EXPECT_TRUE(t.damage.empty());
    EXPECT_EQ(t.StartAddressOfRawData, base + 0x3000);
    EXPECT_EQ(t.EndAddressOfRawData, base + 0x3010);
    EXPECT_EQ(t.AddressOfIndex, base + 0x1180);
    EXPECT_EQ(t.AddressOfCallBacks, base + kRva + 0x100);
    EXPECT_EQ(t.SizeOfZeroFill, 0x20u);
    EXPECT_EQ(t.Characteristics, 0x00300000u);
    EXPECT_EQ(t.callbacks, callbacks);
  }
}

TEST(ReadTls, DamagedDirectoriesAndArrays) {
  const uint64_t base = 0x10000000;
  struct Case {
    const char* what;
    std::function<void(Blob&)> write;
    uint32_t dirRva;
    bool read;
    size_t callbacks;
    std::optional<pe::Damage> damage;
  };
  // AddressOfCallBacks is at offset 12 in PE32. Zero there means no array and no damage. An
  // address below the image base has no RVA, so the damage carries the address as stored, 0x1000.
  const std::vector<Case> cases = {
      {"a directory nowhere", [](Blob&) {}, kNowhere, false, 0,
       At(pe::Table::Tls, pe::Fault::TlsDirectory, pe::Where::Rva, kNowhere)},
      {"no callbacks", [](Blob&) {}, kRva, true, 0, std::nullopt},
      {"an array below the image base", [](Blob& b) { b.U32(12, 0x1000); }, kRva, true, 0,
       At(pe::Table::Tls, pe::Fault::TlsCallbacks, pe::Where::Rva, 0x1000)},
      {"an array that never ends: every slot to the end of the image",
       [=](Blob& b) {
         b.U32(12, static_cast<uint32_t>(base + kRva + 0x100));
         // Fills (0x1000 - 0x100) / 4 = 960 slots with nonzero addresses. All of them are kept,
         // and the damage names the first slot past the section, RVA 0x2000.
         for (size_t at = 0x100; at < 0x1000; at += 4) b.U32(at, static_cast<uint32_t>(base + 0x1000 + at));
       },
       kRva, true, (0x1000 - 0x100) / 4, At(pe::Table::Tls, pe::Fault::TlsCallbacks, pe::Where::Rva, kRva + 0x1000)},
      {"an array nowhere", [=](Blob& b) { b.U32(12, static_cast<uint32_t>(base + kNowhere)); }, kRva, true, 0,
       At(pe::Table::Tls, pe::Fault::TlsCallbacks, pe::Where::Rva, kNowhere)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Blob b(0x1000);
    c.write(b);
    Opened o(WithSection(false, b, 9, c.dirRva, 24));
    const pe::TlsDirectory t = pe::ReadTls(o.reader);
    EXPECT_TRUE(t.present);
    // present says that the image names a directory, read that its fields could be read. A
    // directory nowhere is present but not read.
    EXPECT_EQ(t.read, c.read);
    EXPECT_EQ(t.callbacks.size(), c.callbacks);
    if (c.damage) {
      ASSERT_EQ(t.damage.size(), 1u);
      EXPECT_EQ(t.damage.front(), *c.damage);
    } else {
      EXPECT_TRUE(t.damage.empty());
    }
  }
}

// ---- Load configuration

TEST(ReadLoadConfig, TheFieldsInsideSize) {
  struct Case {
    const char* what;
    bool plus;
    uint32_t size;
    uint32_t dirRva;
    // Groups of fields expected to have a value. A field outside Size has to be nullopt, not zero,
    // so that callers can tell absent from zero.
    bool cookie, seh, cf, flags;
    std::optional<pe::Damage> damage;
  };
  // The sizes end exactly at field boundaries: the PE32 cookie takes bytes 60 to 63, so 64 just
  // includes it. In PE32+ GuardFlags starts at 144, so a Size of 144 leaves it out and 148 takes
  // it in. The SafeSEH fields are expected absent in PE32+ even when Size covers them.
  const std::vector<Case> cases = {
      {"PE32, every field", false, 92, kRva, true, true, true, true, std::nullopt},
      {"PE32+, every field", true, 148, kRva, true, false, true, true, std::nullopt},
      {"PE32, up to the cookie", false, 64, kRva, true, false, false, false, std::nullopt},
      {"PE32, up to the SafeSEH count", false, 72, kRva, true, true, false, false, std::nullopt},
      {"PE32+, up to the guard flags' start", true, 144, kRva, true, false, true, false, std::nullopt},
      {"PE32, the size field only", false, 4, kRva, false, false, false, false, std::nullopt},
      {"PE32+, a Size past the image: fields past its end", true, 0x10000, kRva + 0x1000 - 112, true, false, false,
       false, At(pe::Table::LoadConfig, pe::Fault::LoadConfig, pe::Where::Rva, kRva + 0x1000 - 112 + 112)},
      {"a directory nowhere", false, 92, kNowhere, false, false, false, false,
       At(pe::Table::LoadConfig, pe::Fault::LoadConfig, pe::Where::Rva, kNowhere)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Blob b(0x1000);
    // When the directory is nowhere the fields still go to the blob's start, where no directory
    // points, so nothing of them may show up in the result.
    const size_t at = c.dirRva == kNowhere ? 0 : c.dirRva - kRva;
    b.U32(at, c.size);
    // Skips a field that would cross the blob's end, where Put would throw. The case that starts
    // 112 bytes before the end needs this: its cookie at 88 fits, and the field at 112 would begin
    // just past the image.
    const auto put = [&](size_t off, uint64_t v, size_t width) {
      if (at + off + width <= b.b.size()) b.Put(at + off, v, width);
    };
    // Fields are written whatever c.size says, so a field reported absent was left out because of
    // Size and not because its bytes were zero.
    if (c.plus) {
      put(88, 0x180004000, 8);   // SecurityCookie
      put(112, 0x180005000, 8);  // GuardCFCheckFunctionPointer
      put(128, 0x180006000, 8);  // GuardCFFunctionTable
      put(136, 7, 8);            // GuardCFFunctionCount
      put(144, 0x10013500, 4);   // GuardFlags
    } else {
      put(60, 0x10004000, 4);  // SecurityCookie
      put(64, 0x10004100, 4);  // SEHandlerTable
      put(68, 3, 4);           // SEHandlerCount
      put(72, 0x10005000, 4);  // GuardCFCheckFunctionPointer
      put(80, 0x10006000, 4);  // GuardCFFunctionTable
      put(84, 7, 4);           // GuardCFFunctionCount
      put(88, 0x10013500, 4);  // GuardFlags
    }
    // The directory entry says 64 bytes in all cases, while fields up to offset 148 are expected.
    // The structure's own Size decides what is read.
    Opened o(WithSection(c.plus, b, 10, c.dirRva, 64));
    const pe::LoadConfig lc = pe::ReadLoadConfig(o.reader);
    EXPECT_TRUE(lc.present);
    EXPECT_EQ(lc.read, c.dirRva != kNowhere);
    if (lc.read) {
      EXPECT_EQ(lc.Size, c.size);
    }
    const uint64_t high = c.plus ? 0x180000000 : 0x10000000;
    EXPECT_EQ(lc.SecurityCookie, c.cookie ? std::optional<uint64_t>(high + 0x4000) : std::nullopt);
    EXPECT_EQ(lc.SEHandlerTable, c.seh ? std::optional<uint64_t>(0x10004100) : std::nullopt);
    EXPECT_EQ(lc.SEHandlerCount, c.seh ? std::optional<uint64_t>(3) : std::nullopt);
    EXPECT_EQ(lc.GuardCFCheckFunctionPointer, c.cf ? std::optional<uint64_t>(high + 0x5000) : std::nullopt);
    EXPECT_EQ(lc.GuardCFFunctionTable, c.cf ? std::optional<uint64_t>(high + 0x6000) : std::nullopt);
    EXPECT_EQ(lc.GuardCFFunctionCount, c.cf ? std::optional<uint64_t>(7) : std::nullopt);
    EXPECT_EQ(lc.GuardFlags, c.flags ? std::optional<uint32_t>(0x10013500) : std::nullopt);
    if (c.damage) {
      ASSERT_EQ(lc.damage.size(), 1u);
      EXPECT_EQ(lc.damage.front(), *c.damage);
    } else {
      EXPECT_TRUE(lc.damage.empty());
    }
  }
}

// Strings come in order from the lowest bit up. Unnamed bits are reported one by one, so
// 0x00200001 gives two strings and not one combined value.
TEST(GuardFlagNames, NamedBitsAndTheStrideLeftOut) {
  // 0x10013500: a stride of 1 (bits 28-31), CF_INSTRUMENTED 0x100,
  // CF_FUNCTION_TABLE_PRESENT 0x400, PROTECT_DELAYLOAD_IAT 0x1000,
  // DELAYLOAD_IAT_IN_ITS_OWN_SECTION 0x2000, CF_LONGJUMP_TABLE_PRESENT 0x10000.
  EXPECT_EQ(pe::GuardFlagNames(0x10013500),
            (std::vector<std::string>{"CF_INSTRUMENTED", "CF_FUNCTION_TABLE_PRESENT", "PROTECT_DELAYLOAD_IAT",
                                      "DELAYLOAD_IAT_IN_ITS_OWN_SECTION", "CF_LONGJUMP_TABLE_PRESENT"}));
  // 0x00200000 has no name in the format; 0x1 neither.
  EXPECT_EQ(pe::GuardFlagNames(0x00200001), (std::vector<std::string>{"0x00000001", "0x00200000"}));
}

// ---- What a hostile file costs --json

ostrintest::CommandRun RunJson(const std::string& path) { return ostrintest::RunReportJson(OSTRIN_REPORT_BIN, path); }

// Looks for an exact match of where. doc is const, so operator[] can't add a missing key:
// "diagnostics" and each item's "where" must exist.
bool Diagnoses(const nlohmann::json& doc, const std::string& where) {
  for (const auto& d : doc["diagnostics"])
    if (d["where"] == where) return true;
  return false;
}

// Runs the report program on two files whose declared sizes or repeated references ask for far
// more than they store, and bounds the output by the stored bytes.
TEST(Costs, CallbacksThatNeverEndAndDebugEntriesPastTheFileCostWhatTheFileStores) {
  constexpr size_t kSize = 2u << 20;
  constexpr uint64_t kBase = 0x10000000;
  ostrintest::TempDir dir;
  // 2 MiB of callback VAs, none of them zero, up to the end of the image.
  {
    Blob b(kSize);
    b.U32(12, static_cast<uint32_t>(kBase + kRva + 0x100));
    // No slot is zero, so the array runs to the section's end: (2097152 - 256) / 4 = 524224
    // callbacks, all of which must appear in the report.
    for (size_t at = 0x100; at < kSize; at += 4) b.U32(at, static_cast<uint32_t>(kBase + kRva));
    const std::string path = dir.Write("tls.dll", WithSection(false, b, 9, kRva, 24).bytes);
    const ostrintest::CommandRun r = RunJson(path);
    ASSERT_EQ(r.status, 3) << "tls";
    // The bound grows with the file: 64 characters for each stored byte, plus 2 MiB for the parts
    // that don't depend on it.
    EXPECT_LE(r.out.size(), 64 * ostrintest::StoredBytes(path) + (2u << 20));
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["tls"]["callbacks"].size(), (kSize - 0x100) / 4);
    EXPECT_TRUE(Diagnoses(doc, "tls"));
  }
  // A debug directory of four billion bytes over 1 MiB of entries, each a
  // CODEVIEW entry naming one RSDS record whose path runs 1 MiB without a
  // NUL, with a SizeOfData that reaches past the end of the file.
  {
    Blob b(kSize);
    // The first half holds 37449 entries that all name the same record in the second half.
    // Printing its path of nearly 1 MiB for each would take over 36 GiB.
    for (size_t at = 0; at + kDebugEntry <= kSize / 2; at += kDebugEntry)
      DebugEntryAt(b, at, 2, 0xFFFFFFFF, 0, kRaw + kSize / 2);
    b.Str(kSize / 2, "RSDS");
    // The path starts after the 24-byte RSDS header and fills the rest of the section, so the end
    // of the file is what stops it.
    for (size_t at = kSize / 2 + 24; at < kSize; ++at) b.b[at] = 'p';
    const std::string path = dir.Write("debug.dll", WithSection(false, b, 6, kRva, 0xFFFFFFFF).bytes);
    const uint64_t stored = ostrintest::StoredBytes(path);
    const ostrintest::CommandRun r = RunJson(path);
    ASSERT_EQ(r.status, 3) << "debug";
    EXPECT_LE(r.out.size(), 64 * stored + (2u << 20));
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    uint64_t paths = 0;
    for (const auto& e : doc["debug"])
      if (e["codeview"].is_object()) paths += e["codeview"]["pdb"].get<std::string>().size();
    // Some path text has to be there, otherwise a report that dropped every path would meet the
    // upper bound below.
    EXPECT_GT(paths, 0u);
    EXPECT_LE(paths, 6 * stored + (4u << 20));
    EXPECT_TRUE(Diagnoses(doc, "debug"));
  }
}

}  // namespace
