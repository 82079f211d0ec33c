// The CLR header reader on .NET images built here byte by byte: a CLR
// header, a metadata root with its streams, a table stream with the tables
// before Assembly, the Assembly and AssemblyRef rows, and the #Strings and
// #Blob heaps. Each value is checked against what was written; the damaged
// ones against the damage the bytes call for.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "inspect/Messages.h"
#include "pe/Clr.h"
#include "pe/Layout.h"
#include "pe/Reader.h"
#include "support/opened_image.h"
#include "support/pe_builder.h"

using namespace ostrin;
using ostrintest::Opened;
using petest::Image;
using petest::PeBuilder;

namespace {

// The builder lays the first section at RVA 0x1000, file offset 0x400.
constexpr uint32_t kRva = 0x1000;
constexpr uint32_t kRaw = 0x400;
// Where the pieces lie in the section.
constexpr uint32_t kRoot = 0x100;  // the metadata root

// The framework key: 16 bytes whose token is b77a5c561934e089, the token every
// framework assembly is referred to by.
const std::string kFrameworkKey("\0\0\0\0\0\0\0\0\4\0\0\0\0\0\0\0", 16);
constexpr std::array<uint8_t, 8> kFrameworkToken = {0xb7, 0x7a, 0x5c, 0x56, 0x19, 0x34, 0xe0, 0x89};

struct Bytes {
  std::string b;
  void U8(uint8_t v) { b.push_back(static_cast<char>(v)); }
  void U16(uint32_t v) {
    U8(v & 0xFF);
    U8(v >> 8 & 0xFF);
  }
  void U32(uint32_t v) {
    U16(v & 0xFFFF);
    U16(v >> 16);
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v));
    U32(static_cast<uint32_t>(v >> 32));
  }
  void Index(uint32_t v, bool wide) { wide ? U32(v) : U16(v); }
  void Pad4() {
    while (b.size() % 4 != 0) U8(0);
  }
};

struct Ref {
  uint16_t version[4];
  uint32_t flags;
  std::string keyOrToken;
  std::string name;
  std::string culture;
};

// What the metadata holds, and how it is laid out.
struct Meta {
  bool wideHeaps = false;  // 4-byte indexes into #Strings, #GUID and #Blob
  std::string version = "v4.0.30319";
  std::string name = "Lib";
  std::string culture = "de-DE";
  std::string key = kFrameworkKey;
  uint16_t assemblyVersion[4] = {1, 2, 3, 4};
  std::vector<Ref> refs = {
      {{4, 0, 0, 0}, 0, std::string("\xb7\x7a\x5c\x56\x19\x34\xe0\x89", 8), "mscorlib", ""},
      {{2, 1, 0, 7}, 1, kFrameworkKey, "Other", "fr"},
  };
  // ModuleRef rows before the tables read: at 0x4000 and more, a
  // ResolutionScope index in the TypeRef row takes four bytes.
  uint32_t moduleRefs = 0;
  // Row counts as declared, when not the rows written.
  std::optional<uint32_t> declaredRefs;
  std::optional<uint32_t> nameIndex;  // the Assembly row's Name, when not where the name is
  bool refsShareName = false;         // every AssemblyRef row's Name is the Assembly row's
  // The optional header, when not the builder's PE32 one with 16 directories.
  bool pe32plus = false;
  std::optional<uint32_t> numberOfRvaAndSizes;
  std::optional<uint16_t> sizeOfOptionalHeader;
};

struct Built {
  Image img;
  uint32_t streamsRva = 0;  // the table stream
};

// A PE32 image with a CLR header at the start of its section and the
// metadata at kRoot.
Built Build(const Meta& m, const std::function<void(Bytes& root, Bytes& tables)>& edit = nullptr) {
  // #Strings and #Blob.
  Bytes strings, blobs;
  strings.U8(0);
  blobs.U8(0);
  const auto str = [&](const std::string& s) -> uint32_t {
    if (s.empty()) return 0;
    const auto at = static_cast<uint32_t>(strings.b.size());
    strings.b += s;
    strings.U8(0);
    return at;
  };
  const auto blob = [&](const std::string& s) -> uint32_t {
    if (s.empty()) return 0;
    const auto at = static_cast<uint32_t>(blobs.b.size());
    blobs.U8(static_cast<uint8_t>(s.size()));
    blobs.b += s;
    return at;
  };
  // The table stream: Module (1 row), TypeRef (1 row), ModuleRef, Assembly, AssemblyRef.
  const bool w = m.wideHeaps;
  Bytes t;
  t.U32(0);
  t.U8(2);
  t.U8(0);
  t.U8(w ? 0x07 : 0);
  t.U8(1);
  uint64_t valid = 1ull << 0x00 | 1ull << 0x01 | 1ull << 0x20 | 1ull << 0x23;
  if (m.moduleRefs) valid |= 1ull << 0x1A;
  t.U64(valid);
  t.U64(0);
  t.U32(1);  // Module
  t.U32(1);  // TypeRef
  if (m.moduleRefs) t.U32(m.moduleRefs);
  t.U32(1);  // Assembly
  t.U32(m.declaredRefs.value_or(static_cast<uint32_t>(m.refs.size())));
  // Module: Generation, Name, Mvid, EncId, EncBaseId.
  t.U16(0);
  t.Index(str("Lib.dll"), w);
  t.Index(0, w);
  t.Index(0, w);
  t.Index(0, w);
  // TypeRef: ResolutionScope, TypeName, TypeNamespace.
  t.Index(0, m.moduleRefs >= 0x4000);
  t.Index(str("Object"), w);
  t.Index(str("System"), w);
  // ModuleRef: Name.
  for (uint32_t i = 0; i < m.moduleRefs; ++i) t.Index(0, w);
  // Assembly.
  t.U32(0x8004);
  for (uint16_t v : m.assemblyVersion) t.U16(v);
  t.U32(1);
  t.Index(blob(m.key), w);
  const uint32_t name = str(m.name);
  t.Index(m.nameIndex.value_or(name), w);
  t.Index(str(m.culture), w);
  // AssemblyRef.
  for (const Ref& r : m.refs) {
    for (uint16_t v : r.version) t.U16(v);
    t.U32(r.flags);
    t.Index(blob(r.keyOrToken), w);
    t.Index(m.refsShareName ? name : str(r.name), w);
    t.Index(str(r.culture), w);
    t.Index(0, w);
  }
  t.Pad4();
  strings.Pad4();
  blobs.Pad4();
  // The root and its three stream headers.
  Bytes root;
  root.U32(0x424A5342);
  root.U16(1);
  root.U16(1);
  root.U32(0);
  Bytes version;
  version.b = m.version;
  version.U8(0);
  version.Pad4();
  root.U32(static_cast<uint32_t>(version.b.size()));
  root.b += version.b;
  root.U16(0);
  root.U16(3);
  const uint32_t headers = static_cast<uint32_t>(root.b.size()) + 12 + 20 + 16;
  const uint32_t tablesAt = headers;
  const uint32_t stringsAt = tablesAt + static_cast<uint32_t>(t.b.size());
  const uint32_t blobsAt = stringsAt + static_cast<uint32_t>(strings.b.size());
  root.U32(tablesAt);
  root.U32(static_cast<uint32_t>(t.b.size()));
  root.b += std::string("#~\0\0", 4);
  root.U32(stringsAt);
  root.U32(static_cast<uint32_t>(strings.b.size()));
  root.b += std::string("#Strings\0\0\0\0", 12);
  root.U32(blobsAt);
  root.U32(static_cast<uint32_t>(blobs.b.size()));
  root.b += std::string("#Blob\0\0\0", 8);
  if (root.b.size() != headers) throw std::logic_error("stream headers misplaced");
  if (edit) edit(root, t);
  const std::string metadata = root.b + t.b + strings.b + blobs.b;
  // The CLR header.
  Bytes cor;
  cor.U32(72);
  cor.U16(2);
  cor.U16(5);
  cor.U32(kRva + kRoot);
  cor.U32(static_cast<uint32_t>(metadata.size()));
  cor.U32(0x00000009);  // ILONLY | STRONGNAMESIGNED
  cor.U32(0x06000001);
  cor.b.resize(72);
  std::vector<uint8_t> section(kRoot + metadata.size());
  std::copy(cor.b.begin(), cor.b.end(), section.begin());
  std::copy(metadata.begin(), metadata.end(), section.begin() + kRoot);
  PeBuilder b(m.pe32plus);
  if (m.numberOfRvaAndSizes) b.numberOfRvaAndSizes(*m.numberOfRvaAndSizes);
  if (m.sizeOfOptionalHeader) b.sizeOfOptionalHeader(*m.sizeOfOptionalHeader);
  Built out{b.section(".text", section, 0x60000020).directory(14, kRva, 72).build(), kRva + kRoot + tablesAt};
  if (out.img.where("section..text") != kRaw || out.img.rvaOf(kRaw) != kRva) throw std::logic_error("layout moved");
  return out;
}

pe::ClrHeader Read(const Image& img) {
  Opened o(img);
  return pe::ReadClrHeader(o.reader);
}

std::array<uint8_t, 8> TokenBytes(const std::string& s) {
  std::array<uint8_t, 8> t{};
  for (size_t i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(s.at(i));
  return t;
}

void ExpectAssembly(const pe::ClrAssembly& have, const std::string& name, const uint16_t (&version)[4],
                    const std::string& culture, const std::optional<std::array<uint8_t, 8>>& token) {
  EXPECT_EQ(have.Name, name);
  EXPECT_EQ(have.MajorVersion, version[0]);
  EXPECT_EQ(have.MinorVersion, version[1]);
  EXPECT_EQ(have.BuildNumber, version[2]);
  EXPECT_EQ(have.RevisionNumber, version[3]);
  EXPECT_EQ(have.Culture, culture);
  EXPECT_EQ(have.publicKeyToken, token);
}

TEST(ReadClrHeader, WhatTheHeaderAndTablesHold) {
  struct Case {
    const char* what;
    Meta meta;
  };
  Meta wide;
  wide.wideHeaps = true;
  Meta coded;  // enough ModuleRef rows that a ResolutionScope index takes four bytes
  coded.moduleRefs = 0x4000;
  Meta noKey;
  noKey.key.clear();
  noKey.culture.clear();
  const std::vector<Case> cases = {
      {"2-byte heap indexes", Meta{}},
      {"4-byte heap indexes", wide},
      {"4-byte coded indexes in a table passed over", coded},
      {"no public key and the neutral culture", noKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pe::ClrHeader h = Read(Build(c.meta).img);
    ASSERT_TRUE(h.read);
    EXPECT_TRUE(h.damage.empty());
    EXPECT_EQ(h.cb, 72u);
    EXPECT_EQ(h.MajorRuntimeVersion, 2);
    EXPECT_EQ(h.MinorRuntimeVersion, 5);
    EXPECT_EQ(h.Flags, 9u);
    EXPECT_EQ(h.EntryPointToken, 0x06000001u);
    EXPECT_EQ(h.runtimeVersion, c.meta.version);
    ASSERT_TRUE(h.assembly);
    ExpectAssembly(*h.assembly, c.meta.name, c.meta.assemblyVersion, c.meta.culture,
                   c.meta.key.empty() ? std::nullopt : std::optional(kFrameworkToken));
    ASSERT_EQ(h.assemblyRefs.size(), c.meta.refs.size());
    for (size_t i = 0; i < c.meta.refs.size(); ++i) {
      const Ref& r = c.meta.refs[i];
      // A full key (flag 1) stands for its token; the framework key's is known.
      ExpectAssembly(h.assemblyRefs[i], r.name, r.version, r.culture,
                     r.flags & 1 ? kFrameworkToken : TokenBytes(r.keyOrToken));
    }
  }
  EXPECT_EQ(pe::ClrFlags(9), (std::vector<std::string>{"ILONLY", "STRONGNAMESIGNED"}));
  EXPECT_EQ(pe::ClrFlags(0x20012), (std::vector<std::string>{"32BITREQUIRED", "NATIVE_ENTRYPOINT", "32BITPREFERRED"}));
  EXPECT_EQ(pe::ClrFlags(0x80000000), (std::vector<std::string>{"0x80000000"}));
  EXPECT_EQ(pe::PublicKeyTokenText(kFrameworkToken), "b77a5c561934e089");
}

TEST(ReadClrHeader, Slot14AsTheRuntimeReadsIt) {
  // The runtime reads data directory 14 of a whole optional header whatever
  // NumberOfRvaAndSizes says (tinynet.exe declares 2, and runs); it accepts
  // no other size of optional header. No other reader reads past the count.
  struct Case {
    const char* what;
    bool pe32plus;
    std::optional<uint32_t> count;
    std::optional<uint16_t> optionalHeader;
    bool read;
  };
  const Case cases[] = {
      {"16 directories", false, std::nullopt, std::nullopt, true},
      {"NumberOfRvaAndSizes 2", false, 2, std::nullopt, true},
      {"NumberOfRvaAndSizes 14, the count just short of the slot", false, 14, std::nullopt, true},
      {"NumberOfRvaAndSizes 0, PE32+", true, 0, std::nullopt, true},
      // The section table starts where slot 14 would be.
      {"NumberOfRvaAndSizes 2, the optional header cut after slot 13", false, 2, 96 + 14 * 8, false},
      {"NumberOfRvaAndSizes 2, a PE32+ optional header of PE32's size", true, 2, 224, false},
      {"16 directories in an optional header cut after slot 14 are read as counted", false, std::nullopt, 96 + 15 * 8,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Meta m;
    m.pe32plus = c.pe32plus;
    m.numberOfRvaAndSizes = c.count;
    m.sizeOfOptionalHeader = c.optionalHeader;
    Opened o(Build(m).img);
    const pe::ClrHeader h = pe::ReadClrHeader(o.reader);
    EXPECT_EQ(h.present, c.read);
    EXPECT_EQ(h.read, c.read);
    EXPECT_TRUE(h.damage.empty());
    if (c.read) {
      EXPECT_TRUE(h.assembly);
      if (h.assembly) ExpectAssembly(*h.assembly, m.name, m.assemblyVersion, m.culture, kFrameworkToken);
      EXPECT_EQ(h.assemblyRefs.size(), m.refs.size());
    }
    const bool counted = !c.count || *c.count > pe::data_directory::kClr;
    EXPECT_EQ(pe::DirectoryRva(o.reader.image(), pe::data_directory::kClr), counted ? kRva : 0);
  }
}

TEST(ReadClrHeader, AWalkThatRunsOutOfBudgetSaysSo) {
  // Sixteen AssemblyRef rows name the Assembly row's name of 1 MiB: more
  // than the 1 MiB file pays for, read sixteen times. The rows read before
  // the budget ran out are kept, and the damage names the budget, not the
  // heap index of the name it stopped in.
  Meta m;
  m.name = std::string(1 << 20, 'n');
  m.refs.assign(16, Ref{{1, 0, 0, 0}, 0, "", "", ""});
  m.refsShareName = true;
  const pe::ClrHeader h = Read(Build(m).img);
  ASSERT_EQ(h.damage.size(), 1u);
  EXPECT_EQ(h.damage[0], (pe::Damage{pe::Table::Clr, pe::Fault::ClrBudget}));
  EXPECT_EQ(DamageText(h.damage[0]), "CLR metadata is larger than the file can hold.");
  ASSERT_TRUE(h.assembly);
  EXPECT_EQ(h.assembly->Name, m.name);
  EXPECT_GT(h.assemblyRefs.size(), 0u);
  EXPECT_LT(h.assemblyRefs.size(), m.refs.size());
  for (const pe::ClrAssembly& r : h.assemblyRefs) EXPECT_EQ(r.Name, m.name);
}

TEST(ReadClrHeader, DamagedHeaderMetadataAndTables) {
  using F = pe::Fault;
  using W = pe::Where;
  const uint32_t metadata = kRva + kRoot;
  struct Case {
    const char* what;
    std::function<Image()> make;
    bool read;
    bool version;            // the runtime version was read
    bool assembly;           // the Assembly row was read
    size_t refs;             // AssemblyRef rows read
    std::optional<F> fault;  // the damage, when any
    W where;
    uint64_t at;
    size_t damages = 1;  // the first is `fault`
  };
  Meta badName;
  badName.nameIndex = 0x7000;
  Meta manyRefs;
  manyRefs.declaredRefs = 0x3FFF;
  Meta allRefs;
  allRefs.declaredRefs = 0xFFFFFFFF;
  Meta cutRefs;  // one row more declared than written: it would reach past the stream
  cutRefs.declaredRefs = 3;
  const auto poke = [](Image img, uint64_t off, uint32_t v) {
    img.put32(off, v);
    return img;
  };
  const std::vector<Case> cases = {
      {"no CLR header", [] { return PeBuilder().section(".text", {0xC3}).build(); }, false, false, false, 0,
       std::nullopt, W::Nowhere, 0},
      {"CLR header outside the image",
       [] { return PeBuilder().section(".text", {0xC3}).directory(14, 0x7FFF0000, 72).build(); }, false, false, false,
       0, F::ClrHeader, W::Rva, 0x7FFF0000},
      {"metadata RVA outside the image", [&] { return poke(Build(Meta{}).img, kRaw + 8, 0x7FFF0000); }, true, false,
       false, 0, F::ClrMetadata, W::Rva, 0x7FFF0000},
      {"no BSJB", [&] { return poke(Build(Meta{}).img, kRaw + kRoot, 0x12345678); }, true, false, false, 0,
       F::ClrMetadata, W::Rva, metadata},
      {"version Length past the metadata", [&] { return poke(Build(Meta{}).img, kRaw + kRoot + 12, 0x7FFFFFF0); }, true,
       false, false, 0, F::ClrMetadata, W::Rva, metadata},
      {"metadata size cut before the streams", [&] { return poke(Build(Meta{}).img, kRaw + 12, 0x40); }, true, true,
       false, 0, F::ClrStream, W::Rva, metadata + 32},
      {"a string index past #Strings", [&] { return Build(badName).img; }, true, true, false, 2, F::ClrHeapIndex,
       W::Number, 0x7000},
      {"AssemblyRef counts 16383 rows", [&] { return Build(manyRefs).img; }, true, true, true, 0, F::ClrTables, W::Rva,
       0},
      // As many rows make the TypeRef row's ResolutionScope four bytes wide,
      // which moves the Assembly row: its name lies where the bytes say.
      {"AssemblyRef counts 2^32 - 1 rows", [&] { return Build(allRefs).img; }, true, true, false, 0, F::ClrTables,
       W::Rva, 0, 2},
      {"AssemblyRef counts a row more than the stream holds", [&] { return Build(cutRefs).img; }, true, true, true, 0,
       F::ClrTables, W::Rva, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pe::ClrHeader h = Read(c.make());
    EXPECT_EQ(h.read, c.read);
    EXPECT_EQ(h.runtimeVersion.has_value(), c.version);
    EXPECT_EQ(h.assembly.has_value(), c.assembly);
    EXPECT_EQ(h.assemblyRefs.size(), c.refs);
    if (!c.fault) {
      EXPECT_TRUE(h.damage.empty());
      continue;
    }
    ASSERT_EQ(h.damage.size(), c.damages);
    EXPECT_EQ(h.damage[0].table, pe::Table::Clr);
    EXPECT_EQ(h.damage[0].fault, *c.fault);
    EXPECT_EQ(h.damage[0].where, c.where);
    if (c.where != W::Rva || c.at != 0) {
      EXPECT_EQ(h.damage[0].at, c.at);
    }
  }
}

}  // namespace
