// The resource tree's reader and the manifest's, on images built by the
// test builder and on manifests written here: every leaf against what the
// builder wrote, damaged trees (cut short, RVAs that map nowhere, loops,
// shared subdirectories, wrong depths, counts and walks past the budget)
// and hostile manifests (entities, nesting, sizes), each with the damage it
// names.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "inspect/Messages.h"
#include "pe/Reader.h"
#include "pe/Resources.h"
#include "report/Json.h"
#include "support/opened_image.h"
#include "support/pe_builder.h"
#include "support/sanitizer.h"
#include "support/test_files.h"
#include "support/worst_cases.h"

using namespace ostrin;
using ostrintest::Opened;
using petest::Image;
using petest::PeBuilder;
using petest::ResourceItem;
using petest::ResourceKey;

namespace {

// The high bit is clear, so the value written alone into an entry reads as the offset of a data
// entry. ORed with 0x80000000 it reads as the offset of a subdirectory or of a name string,
// equally far outside.
constexpr uint32_t kNowhere = 0x7FFF0000;  // an RVA, or a tree offset, far past every image here

// A key is either a number or a name: Id leaves the string empty, Named leaves the number without
// a value.
ResourceKey Id(uint32_t id) { return {id, {}}; }
ResourceKey Named(std::u16string name) { return {std::nullopt, std::move(name)}; }

// Type, name and language as the reader gives them, names as their text.
struct Key {
  std::string type, name;
  uint32_t language;
  // Lets EXPECT_EQ compare whole vectors of keys, so an extra, missing or reordered leaf fails as
  // surely as a wrong one.
  friend bool operator==(const Key&, const Key&) = default;
};
// The quotes keep a resource named "24" apart from one with the ID 24, which would otherwise give
// the same text.
std::string Text(const pe::ResourceTable& t, const pe::ResourceId& id) {
  return id.named ? "'" + std::string(t.Name(id)) + "'" : std::to_string(id.value);
}
// Keeps the order of t.leaves, so comparing the result with kFourKeys also checks the order of the
// walk. Offsets, sizes and code pages are not in it; the first test compares those itself.
std::vector<Key> Keys(const pe::ResourceTable& t) {
  std::vector<Key> out;
  for (const pe::ResourceLeaf& leaf : t.leaves) {
    // A language has to be an ID. The check is not fatal: a named one is reported and the leaf is
    // still listed by its value.
    EXPECT_FALSE(leaf.language.named);
    out.push_back({Text(t, leaf.type), Text(t, leaf.name), leaf.language.value});
  }
  return out;
}
// Reduces damages to their kinds for tests that don't care where each lies, and checks on the way
// that the resource reader blames only its own table.
std::vector<pe::Fault> Faults(const pe::Damages& damage) {
  std::vector<pe::Fault> out;
  for (const pe::Damage& d : damage) {
    EXPECT_EQ(d.table, pe::Table::Resources);
    out.push_back(d.fault);
  }
  return out;
}

// Four leaves: a manifest, raw data by ID in two languages, and a named
// type with a named resource whose name holds a character outside the BMP
// (a surrogate pair) and a lone surrogate.
std::vector<ResourceItem> FourLeaves() {
  // The index of an item here is the number in the builder's labels "rsrc.data.N" and
  // "rsrc.dataentry.N". The directories order things differently: the named type, given last,
  // comes first in the tree. In the expected text the surrogate pair becomes the four UTF-8 bytes
  // of U+1F600, and the lone surrogate becomes U+FFFD.
  return {
      {Id(24), Id(1), 0x409, "<assembly/>", 65001},
      {Id(10), Id(101), 0x409, "raw data"},
      {Id(10), Id(101), 0x407, "Rohdaten"},
      {Named(u"TYPE"), Named(u"N\U0001F600\xD800x"), 0, "named"},
  };
}
// The same in tree order: named types first.
const std::vector<Key> kFourKeys = {
    {"'TYPE'", "'N\xF0\x9F\x98\x80\xEF\xBF\xBDx'", 0},
    {"24", "1", 0x409},
    {"10", "101", 0x409},
    {"10", "101", 0x407},
};
// Leaf 0 is the named type, which is item 3, so its data entry is "rsrc.dataentry.3"; leaf 1 is
// item 0, the manifest, and so on.
const size_t kFourItems[] = {3, 0, 1, 2};  // the item of each leaf

// Builds a valid tree of one leaf, then redirects its type entry into the leaf's own data, where a
// second tree is written by hand. All offsets in a tree count from its root, while put16 and put32
// take places in the file, hence the `root +` in each write.
Image OverlappingDirectories() {
  // A name directory of 8,000 entries, each leading to a language
  // directory of its own 8 bytes after the one before: each claims the
  // 8-byte units after it as its entries, so that walking them all would
  // read some 400 million entries from a file of half a megabyte.
  constexpr uint32_t kDirs = 8000;
  constexpr uint32_t kUnits = 60000;
  // 16 bytes for the header of the name directory, then 8 for each of its entries and each unit:
  // 544,016 bytes. They start as zeros, so header fields not written below, such as the count of
  // named entries, stay 0.
  const std::vector<ResourceItem> items = {{Id(10), Id(1), 0x409, std::string(16 + 8 * (kDirs + kUnits), '\0')}};
  Image img = PeBuilder().section(".text", {0xC3}).resources(items).build();
  const uint64_t root = img.where("rsrc.root");
  // The one type entry leads to the data, which holds the name directory.
  const uint64_t names = img.where("rsrc.data.0") - root;  // as an offset in the tree
  // The second half of an 8-byte directory entry is its offset; the high bit says that it leads to
  // a directory and not to a data entry.
  img.put32(img.where("rsrc.entry.0") + 4, 0x80000000u | static_cast<uint32_t>(names));
  // A directory header is 16 bytes: the count of named entries lies at byte 12, that of ID entries
  // at byte 14.
  img.put16(root + names + 14, static_cast<uint16_t>(kDirs));
  const uint64_t languages = names + 16 + 8 * kDirs;
  for (uint32_t i = 0; i < kDirs; ++i) {
    img.put32(root + names + 16 + 8 * i, i);
    // Directory 0 starts at unit 0, directory 1 at unit 1, and so on. No two start at the same
    // offset, so a check for directories already visited finds no repeat, though nearly all their
    // entries are shared.
    img.put32(root + names + 20 + 8 * i, 0x80000000u | static_cast<uint32_t>(languages + 8 * i));
  }
  // Every unit: a language entry whose data entry lies outside the image
  // (damage, and on to the next), and, read as a directory's counts,
  // 0x7FFF named and 0x7FFF ID entries.
  for (uint32_t u = 0; u < kUnits; ++u) {
    img.put32(root + languages + 8 * u, 0x409);
    // The header of directory i covers units i and i + 1, so its two counts are this value as
    // written in unit i + 1. Read as an entry's offset instead, its clear high bit makes it lead
    // to a data entry.
    img.put32(root + languages + 8 * u + 4, 0x7FFF7FFF);
  }
  return img;
}

}  // namespace

TEST(ReadResources, EveryLeafWithItsDataEntryAndTheFileOffsetOfItsData) {
  for (const bool plus : {false, true}) {
    const std::vector<ResourceItem> items = FourLeaves();
    // Opened holds the image together with a reader on it; the labels are looked up in o.img, so
    // the expected values come from the very bytes that are read.
    Opened o(PeBuilder(plus).section(".text", {0xC3}).resources(items).build());
    const pe::ResourceTable t = pe::ReadResources(o.reader);
    EXPECT_TRUE(t.present);
    EXPECT_TRUE(t.damage.empty());
    EXPECT_EQ(Keys(t), kFourKeys);
    // Fatal, unlike the comparison before it: the loop indexes four leaves and must not run on a
    // shorter list.
    ASSERT_EQ(t.leaves.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      const ResourceItem& item = items[kFourItems[i]];
      const std::string n = std::to_string(kFourItems[i]);
      const uint64_t entry = o.img.where("rsrc.dataentry." + n);
      // OffsetToData is the RVA exactly as the data entry stores it. The next check is on
      // `offset`, the place in the file which the reader worked out from that RVA.
      EXPECT_EQ(t.leaves[i].OffsetToData, o.img.get32(entry));
      EXPECT_EQ(t.leaves[i].offset, o.img.where("rsrc.data." + n));
      EXPECT_EQ(t.leaves[i].Size, item.data.size());
      EXPECT_EQ(t.leaves[i].CodePage, item.codePage);
    }
  }
}

TEST(ReadResources, AnImageWithoutAResourceDirectoryHasNoLeavesAndNoDamage) {
  Opened o(PeBuilder().section(".text", {0xC3}).build());
  const pe::ResourceTable t = pe::ReadResources(o.reader);
  EXPECT_FALSE(t.present);
  EXPECT_TRUE(t.leaves.empty() && t.damage.empty());
  // An absent directory carries over: without leaves there is no manifest to find, and asking for
  // one is allowed.
  EXPECT_FALSE(pe::ReadManifest(o.reader, t).manifest);
}

TEST(ReadResources, DamageLeavesOutWhatLiesBehindItAndTheWalkGoesOn) {
  struct Case {
    // Each case changes one thing in a fresh image of the four leaves. The lambdas capture
    // nothing, so they convert to plain function pointers.
    const char* what;
    void (*damage)(Image&);
    std::vector<Key> keys;  // the leaves still read
    pe::Fault fault;
    // Worked out on the undamaged image, since the damage may have overwritten or cut off what the
    // address is taken from.
    uint64_t (*at)(const Image&);  // the RVA the damage names
  };
  // The numbers in a label are the positions on the way down. "rsrc.entry.1" is type 24 and
  // "rsrc.entry.2" type 10; "rsrc.entry.2.0.0" and "rsrc.entry.2.0.1" are the languages 0x409 and
  // 0x407 of its only name. Damage to an entry costs the leaves below it: breaking
  // "rsrc.entry.2.0.0" loses kFourKeys[2] alone, while making "rsrc.entry.2" share the directory
  // of "rsrc.entry.1" loses both leaves of type 10, because the second visit counts as a loop.
  const Case cases[] = {
      {"a data entry lies outside the image",
       [](Image& img) { img.put32(img.where("rsrc.entry.2.0.0") + 4, kNowhere); },
       {kFourKeys[0], kFourKeys[1], kFourKeys[3]},
       pe::Fault::ResourceEntry,
       [](const Image& img) { return uint64_t{img.rvaOf(img.where("rsrc.root"))} + kNowhere; }},
      {"a name's string lies outside the image",
       [](Image& img) { img.put32(img.where("rsrc.entry.0.0"), 0x80000000u | kNowhere); },
       {kFourKeys[1], kFourKeys[2], kFourKeys[3]},
       pe::Fault::ResourceName,
       [](const Image& img) { return uint64_t{img.rvaOf(img.where("rsrc.root"))} + kNowhere; }},
      {"a name directory lies outside the image",
       [](Image& img) { img.put32(img.where("rsrc.entry.1") + 4, 0x80000000u | kNowhere); },
       {kFourKeys[0], kFourKeys[2], kFourKeys[3]},
       pe::Fault::ResourceDirectory,
       [](const Image& img) { return uint64_t{img.rvaOf(img.where("rsrc.root"))} + kNowhere; }},
      {"a name directory counts more entries than the file holds",
       [](Image& img) {
         // Both counts at their maximum claim 131,070 entries of 8 bytes, about 1 MiB. The reader
         // drops the whole directory instead of reading the entries that are there, so both
         // languages of type 10 are missing from the expected keys.
         img.put16(img.where("rsrc.dir.2") + 12, 0xFFFF);
         img.put16(img.where("rsrc.dir.2") + 14, 0xFFFF);
       },
       {kFourKeys[0], kFourKeys[1]},
       pe::Fault::ResourceDirectory,
       [](const Image& img) { return uint64_t{img.rvaOf(img.where("rsrc.dir.2"))}; }},
      {"a name entry leads back to the root",
       [](Image& img) { img.put32(img.where("rsrc.entry.1.0") + 4, 0x80000000u); },
       {kFourKeys[0], kFourKeys[2], kFourKeys[3]},
       pe::Fault::ResourceLoop,
       [](const Image& img) { return uint64_t{img.rvaOf(img.where("rsrc.root"))}; }},
      {"two types share one name directory",
       [](Image& img) { img.put32(img.where("rsrc.entry.2") + 4, img.get32(img.where("rsrc.entry.1") + 4)); },
       {kFourKeys[0], kFourKeys[1]},
       pe::Fault::ResourceLoop,
       [](const Image& img) { return uint64_t{img.rvaOf(img.where("rsrc.dir.1"))}; }},
      {"a language entry leads to a directory",
       [](Image& img) { img.put32(img.where("rsrc.entry.2.0.1") + 4, 0x80000000u | 0x100); },
       {kFourKeys[0], kFourKeys[1], kFourKeys[2]},
       pe::Fault::ResourceDepth,
       [](const Image& img) { return uint64_t{img.rvaOf(img.where("rsrc.entry.2.0.1"))}; }},
      {"a type entry leads to a data entry",
       [](Image& img) { img.put32(img.where("rsrc.entry.1") + 4, img.get32(img.where("rsrc.entry.1.0.0") + 4)); },
       {kFourKeys[0], kFourKeys[2], kFourKeys[3]},
       pe::Fault::ResourceDepth,
       [](const Image& img) { return uint64_t{img.rvaOf(img.where("rsrc.entry.1"))}; }},
      {"the file ends inside the third data entry (of the last leaf; the fourth is the first leaf's)",
       [](Image& img) { img.truncate(img.where("rsrc.dataentry.2") + 3); },
       {kFourKeys[1], kFourKeys[2]},
       pe::Fault::ResourceEntry,
       [](const Image& img) { return uint64_t{img.rvaOf(img.where("rsrc.dataentry.3"))}; }},
  };
  for (const Case& c : cases) {
    Image img = PeBuilder().section(".text", {0xC3}).resources(FourLeaves()).build();
    // Has to be copied before the damage is done.
    const Image pristine = img;
    c.damage(img);
    Opened o(img);
    const pe::ResourceTable t = pe::ReadResources(o.reader);
    EXPECT_EQ(Keys(t), c.keys) << c.what;
    // Exactly one damage, even where two leaves are lost. In the truncated image data entries 2
    // and 3 are both gone; entry 3 belongs to leaf 0, which the walk meets first, so its address
    // is the one named.
    EXPECT_EQ(t.damage, (pe::Damages{{pe::Table::Resources, c.fault, pe::Where::Rva, c.at(pristine)}})) << c.what;
  }
}

// A data entry outside the image is damage, because the leaf itself can't be read. Here the entry
// is readable and only the data it points at is missing, so the leaf stays and the resource reader
// reports nothing. ReadManifest does report it when it needs such data.
TEST(ReadResources, DataWhoseRvaMapsNowhereHasNoOffsetAndIsNoDamage) {
  Image img = PeBuilder().section(".text", {0xC3}).resources(FourLeaves()).build();
  img.put32(img.where("rsrc.dataentry.1"), kNowhere);
  Opened o(img);
  const pe::ResourceTable t = pe::ReadResources(o.reader);
  ASSERT_EQ(Keys(t), kFourKeys);
  // Data entry 1 belongs to item 1, which is leaf 2 in tree order. The RVA is passed on as stored,
  // even though it leads nowhere.
  EXPECT_EQ(t.leaves[2].OffsetToData, kNowhere);
  EXPECT_FALSE(t.leaves[2].offset);
  EXPECT_TRUE(t.leaves[1].offset && t.leaves[3].offset);
  EXPECT_TRUE(t.damage.empty());
}

TEST(ReadResources, EachKindOfDamageIsNamedOnceHoweverOftenItRecurs) {
  // Every language entry of a thousand leads to the same data entry outside
  // the image.
  std::vector<ResourceItem> items;
  // The items share type and name and differ in language, so they form one language directory with
  // a thousand entries.
  for (uint16_t l = 0; l < 1000; ++l) items.push_back({Id(10), Id(1), l, "x"});
  Image img = PeBuilder().section(".text", {0xC3}).resources(items).build();
  // Only the offset half of each entry changes; the languages stay distinct.
  for (size_t l = 0; l < 1000; ++l) img.put32(img.where("rsrc.entry.0.0." + std::to_string(l)) + 4, kNowhere);
  Opened o(img);
  const pe::ResourceTable t = pe::ReadResources(o.reader);
  EXPECT_TRUE(t.leaves.empty());
  // A thousand leaves are lost and one damage is listed, so the list can't grow with the number of
  // broken entries.
  EXPECT_EQ(Faults(t.damage), std::vector<pe::Fault>{pe::Fault::ResourceEntry});
}

TEST(ReadResources, DirectoriesThatOverlapCostTheWalkNoMoreThanItsBudget) {
  Opened o(OverlappingDirectories());
  const pe::ResourceTable t = pe::ReadResources(o.reader);
  const std::vector<pe::Fault> faults = Faults(t.damage);
  // Fatal, because back() on an empty vector is undefined.
  ASSERT_FALSE(faults.empty());
  // The budget has to be the last damage listed. Others may stand before it, since the language
  // entries that lead outside the image are damage of their own.
  EXPECT_EQ(faults.back(), pe::Fault::ResourceBudget);
  EXPECT_EQ(DamageText(t.damage.back()), "Resource tree is larger than the file can hold.");
}

TEST(ReadResources, ANameWrittenWithEveryLeafUnderItIsPaidForByEachLeaf) {
  // One name of 32,768 units, a type's or a name's, over 2,000 leaves of a
  // language entry and a data entry each: stored once in 115 KB, it was
  // written with every leaf, 197 MB of --json as CJK and 393 MB as control
  // characters (six bytes each, escaped). Each leaf pays for the names it
  // is written with, as written; the walk ends when the budget is spent,
  // and the leaves read before are kept.
  constexpr uint32_t kUnits = 32768;
  struct Case {
    const char* what;
    uint32_t leaves;
    char16_t unit;
    int level;
    std::string text;  // the unit in UTF-8
    uint64_t written;  // the bytes --json writes for it
    bool budgetRunsOut;
  };
  const Case cases[] = {
      {"a type's name of letters", 2000, u'x', 0, "x", 1, true},
      {"a name's name of letters", 2000, u'x', 1, "x", 1, true},
      {"a type's name of CJK", 2000, u'\u4E00', 0, "\xE4\xB8\x80", 3, true},
      {"a name's name of control characters", 2000, u'\x01', 1, "\x01", 6, true},
      {"a type's name of letters over 20 leaves", 20, u'x', 0, "x", 1, false},
  };
  for (const Case& c : cases) {
    Opened o(petest::SharedResourceName(c.leaves, kUnits, c.unit, c.level));
    const uint64_t budget = pe::WalkBudget(o.reader.bytes()).left();
    const pe::ResourceTable t = pe::ReadResources(o.reader);
    std::string name;
    for (uint32_t u = 0; u < kUnits; ++u) name += c.text;
    for (const pe::ResourceLeaf& leaf : t.leaves) {
      const pe::ResourceId& shared = c.level == 0 ? leaf.type : leaf.name;
      ASSERT_TRUE(shared.named) << c.what;
      ASSERT_EQ(t.Name(shared), name) << c.what;
    }
    const uint64_t perLeaf = uint64_t{kUnits} * c.written;
    EXPECT_LE(t.leaves.size() * perLeaf, budget) << c.what;
    if (c.budgetRunsOut) {
      EXPECT_EQ(Faults(t.damage), std::vector<pe::Fault>{pe::Fault::ResourceBudget}) << c.what;
      // Most of the budget went to the leaves' names.
      EXPECT_GE(t.leaves.size(), budget / perLeaf / 2) << c.what;
    } else {
      EXPECT_EQ(t.leaves.size(), c.leaves) << c.what;
      EXPECT_TRUE(t.damage.empty()) << c.what;
    }
  }
}

TEST(ReadManifest, TheFieldsOfAManifestWhateverItsPrefixesAndEncoding) {
  // The text mixes what the reader must cope with: default namespaces declared again on inner
  // elements, a boolean in capitals, spaces around the dpiAware value, and a dependency with
  // nothing but a name.
  const std::string plain =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3"><security><requestedPrivileges>
    <requestedExecutionLevel level="requireAdministrator" uiAccess="TRUE"/>
  </requestedPrivileges></security></trustInfo>
  <application xmlns="urn:schemas-microsoft-com:asm.v3"><windowsSettings>
    <dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings"> True/PM </dpiAware>
  </windowsSettings></application>
  <dependency><dependentAssembly>
    <assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls" version="6.0.0.0"
      processorArchitecture="*" publicKeyToken="6595b64144ccf1df" language="*"/>
  </dependentAssembly></dependency>
  <dependency><dependentAssembly><assemblyIdentity name="Only.A.Name"/></dependentAssembly></dependency>
</assembly>)";
  // The same content with a prefix on most elements and even on the uiAccess attribute, a separate
  // end tag, and no XML declaration. Elements must be matched by their local names for both texts
  // to give the same fields.
  const std::string prefixed =
      R"(<asmv1:assembly xmlns:asmv1="urn:schemas-microsoft-com:asm.v1" xmlns:asmv3="urn:schemas-microsoft-com:asm.v3">
  <asmv3:trustInfo><asmv3:security><asmv3:requestedPrivileges>
    <asmv3:requestedExecutionLevel level="requireAdministrator" asmv3:uiAccess="true"></asmv3:requestedExecutionLevel>
  </asmv3:requestedPrivileges></asmv3:security></asmv3:trustInfo>
  <asmv3:application><asmv3:windowsSettings><ws:dpiAware xmlns:ws="x"> True/PM </ws:dpiAware></asmv3:windowsSettings></asmv3:application>
  <asmv1:dependency><asmv1:dependentAssembly><asmv1:assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls"
    version="6.0.0.0" processorArchitecture="*" publicKeyToken="6595b64144ccf1df" language="*"/></asmv1:dependentAssembly></asmv1:dependency>
  <dependency><dependentAssembly><assemblyIdentity name="Only.A.Name"/></dependentAssembly></dependency>
</asmv1:assembly>)";
  // The plain one as UTF-16LE with its byte order mark.
  std::string utf16 = "\xFF\xFE";
  // Each character gets a zero high byte, which is right only because the text is pure ASCII. The
  // declaration inside still says UTF-8, so the byte order mark has to win over it.
  for (const char c : plain) utf16 += {c, '\0'};
  for (const std::string& xml : {plain, prefixed, utf16}) {
    const pe::ManifestResource r = pe::ParseManifest(xml);
    ASSERT_TRUE(r.manifest) << xml;
    EXPECT_TRUE(r.damage.empty());
    const pe::Manifest& m = *r.manifest;
    EXPECT_EQ(m.requestedExecutionLevel, "requireAdministrator");
    // The texts say "TRUE" and "true": the case of the letters makes no difference.
    EXPECT_EQ(m.uiAccess, true);
    // The spaces around the value are kept; the text is passed on as written.
    EXPECT_EQ(m.dpiAware, " True/PM ");
    ASSERT_EQ(m.dependencies.size(), 2u);
    const pe::Manifest::Dependency& d = m.dependencies[0];
    EXPECT_EQ(d.name, "Microsoft.Windows.Common-Controls");
    EXPECT_EQ(d.version, "6.0.0.0");
    EXPECT_EQ(d.processorArchitecture, "*");
    EXPECT_EQ(d.publicKeyToken, "6595b64144ccf1df");
    EXPECT_EQ(d.language, "*");
    EXPECT_EQ(d.type, "win32");
    EXPECT_EQ(m.dependencies[1].name, "Only.A.Name");
    // Attributes that are absent have no value at all, as opposed to an empty string.
    EXPECT_FALSE(m.dependencies[1].version || m.dependencies[1].type || m.dependencies[1].language);
  }
}

TEST(ReadManifest, WhatIsMissingOrOddIsNullAndWhatDoesNotParseIsNamed) {
  struct Case {
    const char* what;
    std::string xml;
    // If false, exactly one ManifestXml damage is expected in place of a manifest, and the two
    // values below are not looked at.
    bool parses;
    std::optional<std::string> level;
    std::optional<bool> uiAccess;
  };
  std::string deep;
  // 300,000 bytes, well under the size limit for a manifest, so depth is what this input tests. No
  // element is closed either, so it can't parse; the reader has to come back with damage and not
  // run out of stack.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  // Odd content is not damage: with another root element the fields below it are ignored, and a
  // uiAccess of "maybe" loses that value alone while the level next to it is kept. Only text that
  // isn't well-formed is damage, and the empty text counts as that.
  const Case cases[] = {
      {"an assembly without the fields", "<assembly/>", true, std::nullopt, std::nullopt},
      {"another root element",
       "<x><trustInfo><security><requestedPrivileges><requestedExecutionLevel level='a'/>"
       "</requestedPrivileges></security></trustInfo></x>",
       true, std::nullopt, std::nullopt},
      {"a uiAccess that is no boolean",
       "<assembly><trustInfo><security><requestedPrivileges><requestedExecutionLevel level='asInvoker' "
       "uiAccess='maybe'/></requestedPrivileges></security></trustInfo></assembly>",
       true, "asInvoker", std::nullopt},
      {"an element left open", "<assembly>\n<trustInfo>\n", false, std::nullopt, std::nullopt},
      {"no XML at all", "MZ\x90", false, std::nullopt, std::nullopt},
      {"nothing", "", false, std::nullopt, std::nullopt},
      {"elements nested 100,000 deep", deep, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const pe::ManifestResource r = pe::ParseManifest(c.xml);
    EXPECT_EQ(r.manifest.has_value(), c.parses) << c.what;
    if (c.parses) {
      EXPECT_TRUE(r.damage.empty()) << c.what;
      EXPECT_EQ(r.manifest->requestedExecutionLevel, c.level) << c.what;
      EXPECT_EQ(r.manifest->uiAccess, c.uiAccess) << c.what;
    } else {
      // Fatal, since the checks after it index the first damage.
      ASSERT_EQ(r.damage.size(), 1u) << c.what;
      EXPECT_EQ(r.damage[0].table, pe::Table::Manifest);
      EXPECT_EQ(r.damage[0].fault, pe::Fault::ManifestXml);
    }
  }
}

TEST(ReadManifest, EntitiesADocumentTypeDeclaresAreNeverExpanded) {
  // A thousand million "lol"s if expanded.
  std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n";
  for (int i = 2; i <= 9; ++i) {
    xml += " <!ENTITY lol" + std::to_string(i) + " \"";
    // Each entity refers ten times to the one before it: lol3 to "&lol2;", and lol2 to plain
    // "&lol;", which has no number.
    for (int j = 0; j < 10; ++j) xml += "&lol" + (i == 2 ? std::string() : std::to_string(i - 1)) + ";";
    xml += "\">\n";
  }
  xml +=
      "]>\n<assembly><trustInfo><security><requestedPrivileges><requestedExecutionLevel level=\"&lol9;\"/>"
      "</requestedPrivileges></security></trustInfo><application><windowsSettings><dpiAware>&lol9;&amp;&#x41;"
      "</dpiAware></windowsSettings></application></assembly>";
  const pe::ManifestResource r = pe::ParseManifest(xml);
  ASSERT_TRUE(r.manifest);
  // The declared entity stays as its own reference, both in an attribute here and in an element's
  // text below, and its presence doesn't make the manifest damaged or unreadable.
  EXPECT_EQ(r.manifest->requestedExecutionLevel, "&lol9;");
  // The predefined entities and character references are what they stand for.
  EXPECT_EQ(r.manifest->dpiAware, "&lol9;&A");
}

TEST(ReadManifest, AManifestOfMoreTagsOrAnElementOfMoreAttributesThanAreParsedIsNamed) {
  // The parser checks each attribute against those before it in its
  // element: one element of 140,000 attributes took 36 s. Tags and
  // attributes are counted first, and a manifest over either limit is
  // named, with the line where it went over, and not parsed.
  const auto over = [](pe::Fault fault, uint64_t line) {
    return pe::Damages{{pe::Table::Manifest, fault, pe::Where::Number, line}};
  };
  const std::string equals(100, '=');
  std::string quoted = "<assembly";
  for (int a = 0; a < 65; ++a) quoted += " q" + std::to_string(a) + "='\">=<\"'";
  quoted += "/>";
  const std::string markup = "<?pi " + equals + "?><!DOCTYPE assembly " + equals + "><assembly a='" + equals +
                             "' b=\"" + equals + "\"><!-- " + equals + " --><x><![CDATA[" + equals +
                             " > ]]></x></assembly>";
  // As many tags as are parsed: <assembly>, an element a line and </assembly>.
  std::string tags = "<assembly>";
  for (uint32_t k = 0; k + 2 < pe::kManifestTagLimit; ++k) tags += "<a/>\n";
  const std::string moreTags = tags + "<a/>\n</assembly>";
  tags += "</assembly>";
  struct Case {
    const char* what;
    std::string xml;
    pe::Damages damage;  // none: it parses
  };
  const Case cases[] = {
      {"64 attributes, as many as are parsed", petest::ManyAttributes(64), {}},
      {"65 attributes", petest::ManyAttributes(65), over(pe::Fault::ManifestAttributes, 1)},
      {"140,000 attributes", petest::ManyAttributes(140'000), over(pe::Fault::ManifestAttributes, 1)},
      {"65 attributes on the third line", "<?xml version='1.0'?>\n<r>\n" + petest::ManyAttributes(65) + "</r>",
       over(pe::Fault::ManifestAttributes, 3)},
      {"65 attributes whose values hold quotes, '>', '=' and '<'", quoted, over(pe::Fault::ManifestAttributes, 1)},
      {"'=' in values, a declaration, a document type, a comment and CDATA", markup, {}},
      {"131,072 tags, as many as are parsed", tags, {}},
      {"131,073 tags", moreTags, over(pe::Fault::ManifestTags, pe::kManifestTagLimit)},
  };
  for (const Case& c : cases) {
    const pe::ManifestResource r = pe::ParseManifest(c.xml);
    EXPECT_EQ(r.damage, c.damage) << c.what;
    EXPECT_EQ(r.manifest.has_value(), c.damage.empty()) << c.what;
  }
  EXPECT_EQ(DamageText(over(pe::Fault::ManifestAttributes, 3)[0]),
            "Manifest element has more than 64 attributes (line 3).");
  EXPECT_EQ(DamageText(over(pe::Fault::ManifestTags, 131072)[0]), "Manifest has more than 131072 tags (line 131072).");
}

TEST(ReadManifest, AManifestLargerThanTheFileStoresIsNotRead) {
  // Sections one after the other in memory, all mapping the same 4 KiB of
  // the file, and a manifest leaf through all of them: 256 made a manifest
  // of 1 MiB, 262,144 elements and 39 MB, from a file of 15 KB.
  const std::string level = "<assembly><trustInfo><security><requestedPrivileges><requestedExecutionLevel level='";
  const std::string end = "'/></requestedPrivileges></security></trustInfo></assembly>";
  std::string chunk = level + "once" + end;
  chunk.resize(0x1000, ' ');
  {
    // One section: its 4 KiB are stored once, and read.
    Opened o(petest::RemappedManifest(1, chunk));
    const pe::ManifestResource r = pe::ReadManifest(o.reader, pe::ReadResources(o.reader));
    ASSERT_TRUE(r.manifest);
    EXPECT_EQ(r.manifest->requestedExecutionLevel, "once");
  }
  for (const uint32_t sections : {2u, 256u}) {
    Opened o(petest::RemappedManifest(sections, chunk));
    ASSERT_LT(o.img.bytes.size(), sections * uint64_t{0x1000}) << sections;
    const pe::ManifestResource r = pe::ReadManifest(o.reader, pe::ReadResources(o.reader));
    EXPECT_FALSE(r.manifest) << sections;
    EXPECT_EQ(
        r.damage,
        (pe::Damages{{pe::Table::Manifest, pe::Fault::ManifestMapped, pe::Where::Number, sections * uint64_t{0x1000}}}))
        << sections;
  }
  Opened o(petest::RemappedManifest(256, chunk));
  EXPECT_EQ(DamageText(pe::ReadManifest(o.reader, pe::ReadResources(o.reader)).damage.at(0)),
            "1048576 bytes of manifest are more than the file stores.");
}

TEST(ReadManifest, TheFirstManifestLeafIsReadUnlessItIsTooLargeOrNotInTheImage) {
  const std::string level = "<assembly><trustInfo><security><requestedPrivileges><requestedExecutionLevel level='";
  const std::string end = "'/></requestedPrivileges></security></trustInfo></assembly>";
  const std::vector<ResourceItem> two = {
      {Id(10), Id(1), 0x409, "not a manifest"},
      {Id(24), Id(2), 0x409, level + "first" + end},
      {Id(24), Id(3), 0x409, level + "second" + end},
  };
  {
    Opened o(PeBuilder().section(".text", {0xC3}).resources(two).build());
    const pe::ManifestResource r = pe::ReadManifest(o.reader, pe::ReadResources(o.reader));
    ASSERT_TRUE(r.manifest);
    EXPECT_EQ(r.manifest->requestedExecutionLevel, "first");
  }
  {
    Image img = PeBuilder().section(".text", {0xC3}).resources(two).build();
    img.put32(img.where("rsrc.dataentry.1"), kNowhere);
    Opened o(img);
    const pe::ManifestResource r = pe::ReadManifest(o.reader, pe::ReadResources(o.reader));
    EXPECT_FALSE(r.manifest);
    EXPECT_EQ(r.damage, (pe::Damages{{pe::Table::Manifest, pe::Fault::ManifestData, pe::Where::Rva, kNowhere}}));
  }
  {
    // One byte more than is read, padded with spaces XML allows.
    const std::string big =
        level + "big" + end + std::string(pe::kManifestLimit + 1 - level.size() - 3 - end.size(), ' ');
    Opened o(PeBuilder().section(".text", {0xC3}).resources({{Id(24), Id(1), 0x409, big}}).build());
    const pe::ManifestResource r = pe::ReadManifest(o.reader, pe::ReadResources(o.reader));
    EXPECT_FALSE(r.manifest);
    ASSERT_EQ(r.damage.size(), 1u);
    EXPECT_EQ(r.damage[0].fault, pe::Fault::ManifestTooLarge);
    EXPECT_EQ(r.damage[0].at, big.size());
    EXPECT_EQ(DamageText(r.damage[0]), "1048577 bytes of manifest are more than the 1 MiB read.");
    // One space less, and it is read.
    const std::string fitting = big.substr(0, pe::kManifestLimit);
    Opened fits(PeBuilder().section(".text", {0xC3}).resources({{Id(24), Id(1), 0x409, fitting}}).build());
    const pe::ManifestResource read = pe::ReadManifest(fits.reader, pe::ReadResources(fits.reader));
    ASSERT_TRUE(read.manifest);
    EXPECT_EQ(read.manifest->requestedExecutionLevel, "big");
  }
}

TEST(KeptInputs, TheResourceTreeAndManifestLayoutsNameWhatTheyWouldCostTooMuchFor) {
  struct Case {
    const char* file;
    std::vector<pe::Fault> resources;
    pe::Damages manifest;
  };
  const Case cases[] = {
      {"shared-resource-name.dll", {pe::Fault::ResourceBudget}, {}},
      {"remapped-manifest.dll", {}, {{pe::Table::Manifest, pe::Fault::ManifestMapped, pe::Where::Number, 0x10000}}},
      {"manifest-attributes.dll", {}, {{pe::Table::Manifest, pe::Fault::ManifestAttributes, pe::Where::Number, 1}}},
  };
  for (const Case& c : cases) {
    pe::Reader reader;
    ASSERT_EQ(reader.Open(std::string(OSTRIN_TESTS_DIR) + "/regressions/" + c.file), 0) << c.file;
    const pe::ResourceTable t = pe::ReadResources(reader);
    EXPECT_FALSE(t.leaves.empty()) << c.file;
    EXPECT_EQ(Faults(t.damage), c.resources) << c.file;
    EXPECT_EQ(pe::ReadManifest(reader, t).damage, c.manifest) << c.file;
  }
}

// ---- what --json costs ------------------------------------------------------

#ifndef OSTRIN_ADDRESS_SANITIZER

TEST(ResourceCosts, AReportOfAHostileTreeOrManifestCostsAtMost64MiBPlus16TimesWhatTheFileStores) {
  ostrintest::TempDir dir;
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 2; i <= 9; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&lol" + (i == 2 ? std::string() : std::to_string(i - 1)) + ";";
    laughs += "\">";
  }
  laughs += "]><assembly><x>&lol9;</x></assembly>";
  // The most nodes tinyxml2 can make of 1 MiB: an empty element for every
  // four bytes.
  std::string elements = "<assembly>";
  while (elements.size() + 4 + 11 <= pe::kManifestLimit) elements += "<a/>";
  elements += "</assembly>";
  // As many elements as are parsed, one tag each.
  std::string parsed = "<assembly>";
  for (uint32_t k = 0; k + 2 < pe::kManifestTagLimit; ++k) parsed += "<a/>";
  parsed += "</assembly>";
  const auto manifest = [](const std::string& xml) {
    return PeBuilder().section(".text", {0xC3}).resources({{Id(24), Id(1), 0x409, xml}}).build();
  };
  const std::vector<std::pair<std::string, Image>> files = {
      {"directories that overlap", OverlappingDirectories()},
      {"a billion laughs", manifest(laughs)},
      {"a manifest of 1 MiB of elements", manifest(elements)},
      {"a manifest of as many elements as are parsed", manifest(parsed)},
      {"an element of 140,000 attributes", manifest(petest::ManyAttributes(140'000))},
      {"a manifest of 1 MiB that 256 sections map from 4 KiB", petest::RemappedManifest(256, "<a/>")},
      {"a CJK type name written with 2,000 leaves", petest::SharedResourceName(2000, 32768, u'\u4E00', 0)},
      {"a control-character name written with 2,000 leaves", petest::SharedResourceName(2000, 32768, u'\x01', 1)},
  };
  for (const auto& [what, img] : files)
    ostrintest::ExpectJsonReportWithinCostBound(what, dir.Write("hostile.dll", img.bytes));
}

#endif  // OSTRIN_ADDRESS_SANITIZER
