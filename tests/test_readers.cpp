// The format layer's readers on the values they return, from images built
// by the test builder: for each reader a table of cases (good, cut short,
// an RVA that maps nowhere, over the walk's budget), each checked against
// what the builder wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "inspect/Messages.h"
#include "pe/Exports.h"
#include "pe/Imports.h"
#include "pe/Reader.h"
#include "pe/Sections.h"
#include "pe/Version.h"
#include "support/opened_image.h"
#include "support/pe_builder.h"

using namespace ostrin;
using ostrintest::Opened;
using petest::Image;
using petest::ImportDll;
using petest::PeBuilder;

namespace {

// Export directory fields, as offsets from its start.
constexpr uint64_t kNumberOfFunctions = 20;
constexpr uint64_t kNumberOfNames = 24;
// Tests add these offsets to where("export.dir") to patch a single field of a built image, here
// the RVA of the address table. The fields are 32 bits wide, so put32 replaces one whole field.
constexpr uint64_t kAddressOfFunctions = 28;
constexpr uint64_t kAddressOfNames = 32;
constexpr uint64_t kAddressOfNameOrdinals = 36;
constexpr uint32_t kNowhere = 0x7FFF0000;  // an RVA far past every image here

// Copies the list out by index, so one comparison with a vector of strings checks the count, the
// order and the spelling together, and a mismatch prints as plain text.
std::vector<std::string> Names(const NameList& list) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.size(); ++i) out.emplace_back(list[i]);
  return out;
}

// Takes the address before the kind of address, the reverse of pe::Damage's own field order, so
// that the common RVA case can leave the last argument out. The count keeps its default, which
// stands for damage met once.
pe::Damage At(pe::Table table, pe::Fault fault, uint64_t at, pe::Where where = pe::Where::Rva) {
  return {table, fault, where, at};
}

// The names are in neither byte order (Beta_2, Gamma, alpha) nor case-blind order (alpha, Beta_2,
// Gamma). A reader that sorted them would fail the comparisons with this list.
const std::vector<std::string> kThree = {"Gamma", "alpha", "Beta_2"};

}  // namespace

// Runs for PE32 and PE32+, since the optional header before the data directories differs in size
// while the export tables are laid out alike. The 2 passed to exports() asks for two slots without
// a name, which gives 3 + 2 = 5 functions but 3 names.
TEST(ReadExports, EverySlotWithItsOrdinalAndNamesJoinedInTableOrder) {
  for (const bool plus : {false, true}) {
    Opened o(PeBuilder(plus).section(".text", {0xC3}).exports(kThree, "t.dll", 2).build());
    const pe::ExportTable t = pe::ReadExports(o.reader);
    EXPECT_TRUE(t.present && t.read);
    EXPECT_TRUE(t.damage.empty());
    EXPECT_EQ(t.dllName, "t.dll");
    EXPECT_EQ(t.Base, 1u);
    EXPECT_EQ(t.NumberOfFunctions, 5u);
    EXPECT_EQ(t.NumberOfNames, 3u);
    EXPECT_EQ(Names(t.names), kThree);
    // These are indexes into the address table, without Base added: with Base 1, index 0 is the
    // slot of ordinal 1.
    EXPECT_EQ(t.nameIndexes, (std::vector<uint16_t>{0, 1, 2}));
    ASSERT_EQ(t.entries.size(), 5u);
    const uint64_t eat = o.img.where("export.eat");
    for (uint32_t i = 0; i < 5; ++i) {
      EXPECT_EQ(t.entries[i].index, i);
      // The expected RVA comes from the image's own bytes, 4 per slot, so the check does not
      // depend on where the builder placed the functions.
      EXPECT_EQ(t.entries[i].rva, o.img.get32(eat + 4 * i));
      EXPECT_EQ(t.entries[i].forwarder, pe::ExportTable::kNone);
    }
    // Three named slots, then the two ordinal-only ones, each once.
    ASSERT_EQ(t.rows.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
      EXPECT_EQ(t.rows[i].entry, i);
      // A row points into the entries and names by index, and kNone marks the missing name. Rows 0
      // to 2 pair slot and name of the same number; rows 3 and 4 have a slot alone.
      EXPECT_EQ(t.rows[i].name, i < 3 ? i : pe::ExportTable::kNone);
    }
  }
}

TEST(ReadExports, DamageNamesItsPartAndWhereAndTheOtherPartsAreStillRead) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing. It changes the image
    // in place, before the image is opened.
    void (*damage)(Image&);
    std::vector<std::string> names;  // what is still listed
    size_t entries;                  // slots still read
    pe::Fault fault;
    uint64_t (*at)(const Image&);  // the RVA the damage names
    uint64_t unmatched = 0;        // names then left without their slot
  };
  const Case cases[] = {
      {"the address table maps nowhere",
       [](Image& img) { img.put32(img.where("export.dir") + kAddressOfFunctions, kNowhere); }, kThree, 0,
       pe::Fault::ExportAddressTable, [](const Image&) { return uint64_t{kNowhere}; }, 3},
      {"the name table maps nowhere",
       [](Image& img) { img.put32(img.where("export.dir") + kAddressOfNames, kNowhere); },
       {},
       5,
       pe::Fault::ExportNameTable,
       [](const Image&) { return uint64_t{kNowhere}; }},
      {"the second name maps nowhere",
       [](Image& img) { img.put32(img.where("export.names") + 4, kNowhere); },
       {"Gamma"},
       5,
       pe::Fault::ExportNames,
       [](const Image&) { return uint64_t{kNowhere}; }},
      {"the ordinal table maps nowhere",
       [](Image& img) { img.put32(img.where("export.dir") + kAddressOfNameOrdinals, kNowhere); }, kThree, 5,
       pe::Fault::ExportOrdinalTable, [](const Image&) { return uint64_t{kNowhere}; }},
      {"the DLL name maps nowhere", [](Image& img) { img.put32(img.where("export.dir") + 12, kNowhere); }, kThree, 5,
       pe::Fault::ExportDllName, [](const Image&) { return uint64_t{kNowhere}; }},
      {"the file ends inside the last name",
       // The section header still declares the raw data the file lacks.
       [](Image& img) { img.truncate(img.where("export.name.2") + 3); },
       {"Gamma", "alpha"},
       5,
       pe::Fault::ExportNames,
       [](const Image& img) { return uint64_t{img.rvaOf(img.where("export.name.2"))}; }},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that the damage of one case does not carry over into the next.
    Image img = PeBuilder().section(".text", {0xC3}).exports(kThree, "t.dll", 2).build();
    c.damage(img);
    Opened o(img);
    const pe::ExportTable t = pe::ReadExports(o.reader);
    EXPECT_EQ(Names(t.names), c.names) << c.what;
    EXPECT_EQ(t.entries.size(), c.entries) << c.what;
    // The list is compared in order: the damaged part comes first, then the names left without a
    // slot. For the cut file the expected address is the start of the last name, not the point
    // three bytes in where the file ends.
    pe::Damages expected{At(pe::Table::Exports, c.fault, c.at(img))};
    // With no address table there are no slots, so all three names miss theirs and a second damage
    // carries the number 3. Losing the ordinal table instead leaves the five slots readable and
    // adds no such count.
    if (c.unmatched != 0)
      expected.push_back(At(pe::Table::Exports, pe::Fault::ExportNamesWithoutEntry, c.unmatched, pe::Where::Number));
    EXPECT_EQ(t.damage, expected) << c.what;
  }
}

TEST(ReadExports, ADirectoryThatCannotBeReadGivesNothingButItsDamage) {
  Image img = PeBuilder().section(".text", {0xC3}).exports(kThree).build();
  const uint64_t datadir = img.where("datadir");
  // The export directory is the first data directory, and its RVA is the first field of that
  // entry. The size after it stays as built, so the directory still counts as present.
  img.put32(datadir, kNowhere);  // the export directory's RVA
  Opened o(img);
  for (const auto parts : {pe::ExportParts::All, pe::ExportParts::Names}) {
    const pe::ExportTable t = pe::ReadExports(o.reader, parts);
    EXPECT_TRUE(t.present);
    // present says that the data directory names a table, read that the table's directory could be
    // read. Here they differ, which is how a caller tells a damaged export table from a missing
    // one.
    EXPECT_FALSE(t.read);
    EXPECT_TRUE(t.names.empty() && t.entries.empty() && t.rows.empty());
    EXPECT_EQ(t.damage, pe::Damages{At(pe::Table::Exports, pe::Fault::ExportDirectory, kNowhere)});
  }
  // An RVA of zero means that the image has no export table. That is an ordinary state, so it must
  // give no damage.
  img.put32(datadir, 0);
  Opened none(img);
  const pe::ExportTable t = pe::ReadExports(none.reader);
  EXPECT_FALSE(t.present);
  EXPECT_TRUE(t.damage.empty());
}

TEST(ReadExports, NamesWhoseOrdinalNamesNoSlotAreCountedAndTheSlotIsListedWithoutThem) {
  Image img = PeBuilder().section(".text", {0xC3}).exports(kThree).build();
  // Entries of the ordinal table are 2 bytes wide, so + 2 reaches the second name's entry. No
  // ordinal-only slots were asked for, which leaves 0 to 2 as the valid indexes.
  img.put16(img.where("export.ordinals") + 2, 99);  // "alpha" names slot 99 of 3
  Opened o(img);
  const pe::ExportTable t = pe::ReadExports(o.reader);
  // The row count follows the slots, not the matched names: slot 1 keeps its row although no name
  // leads to it any more.
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(t.rows[0].name, 0u);
  EXPECT_EQ(t.rows[1].name, pe::ExportTable::kNone);  // slot 1 lost its name
  EXPECT_EQ(t.rows[2].name, 2u);
  // With Where::Number the value is a count of names and not an address, so the text below prints
  // it as a plain 1.
  EXPECT_EQ(t.damage, pe::Damages{At(pe::Table::Exports, pe::Fault::ExportNamesWithoutEntry, 1, pe::Where::Number)});
  EXPECT_EQ(DamageText(t.damage.front()), "1 export name(s) name no entry of the export address table.");
}

// The same patch makes a full read report a damaged address table. Here the damage list must stay
// empty, which shows that the address table was not visited at all.
TEST(ReadExports, TheNamesOnlyReadReadsNeitherTheSlotsNorTheDllName) {
  Image img = PeBuilder().section(".text", {0xC3}).exports(kThree, "t.dll", 2).build();
  img.put32(img.where("export.dir") + kAddressOfFunctions, kNowhere);  // damage it would meet
  Opened o(img);
  const pe::ExportTable t = pe::ReadExports(o.reader, pe::ExportParts::Names);
  EXPECT_EQ(Names(t.names), kThree);
  // The count comes from the export directory itself, so it is filled in even when the other parts
  // are left out.
  EXPECT_EQ(t.NumberOfNames, 3u);
  EXPECT_TRUE(t.entries.empty() && t.rows.empty() && t.nameIndexes.empty() && t.dllName.empty());
  EXPECT_TRUE(t.damage.empty());
}

TEST(ReadExports, NamesOverTheBudgetEndTheListAsDamagedWithinTheBudget) {
  // Every pointer of a long name table names one name of 60,000 bytes:
  // 2,000 of them would be 120 MB from a file of about 70 KB.
  const std::string longName(60000, 'n');
  // One real export supplies the long name and a valid export directory. The steps below then
  // point the directory at a new name table whose entries lead to that one name.
  Image img = PeBuilder().section(".text", {0xC3}).exports({longName}).build();
  const uint32_t nameRva = img.get32(img.where("export.names"));
  // Taken before the loop writes, because those writes extend the image: the old end of the file
  // is where the new table starts.
  const uint64_t table = img.bytes.size();
  constexpr uint32_t kCount = 2000;
  for (uint32_t i = 0; i < kCount; ++i) img.put32(table + 4 * i, nameRva);
  // The new table lies in a section of its own, appended by hand: map it
  // through the export section's range instead, by growing that section.
  const uint64_t hdr = img.where("sechdr.1");  // .edata
  const uint32_t raw = img.get32(hdr + 20);
  // Must be computed after the table is written, so that the size runs from the section's raw data
  // to the new end of the file.
  const uint32_t grown = static_cast<uint32_t>(img.bytes.size() - raw);
  // Both sizes are raised together. The virtual size lets the table's RVA fall inside the section,
  // and the raw size says that file bytes stand behind it.
  img.put32(hdr + 8, grown);   // VirtualSize
  img.put32(hdr + 16, grown);  // SizeOfRawData
  img.put32(img.where("export.dir") + kNumberOfNames, kCount);
  img.put32(img.where("export.dir") + kNumberOfFunctions, 1);
  // Turns the table's file offset into an RVA: its distance from the section's raw data, added to
  // the section's VirtualAddress at + 12.
  img.put32(img.where("export.dir") + kAddressOfNames, img.get32(hdr + 12) + static_cast<uint32_t>(table - raw));
  Opened o(img);
  const pe::ExportTable t = pe::ReadExports(o.reader, pe::ExportParts::Names);
  // A fresh budget for the same bytes shows how much the read had to spend at its start. The name
  // text collected may reach that amount but not pass it.
  const uint64_t budget = pe::WalkBudget(o.reader.bytes()).left();
  // More than one name must come through, so the same name met again is listed again and charged
  // again; the limit is on the total, not on repeats.
  EXPECT_GT(t.names.size(), 1u);
  EXPECT_LT(t.names.size(), kCount);
  EXPECT_LE(t.names.text().size(), budget);
  ASSERT_EQ(t.damage.size(), 1u);
  // The address is that of the name the read stopped at, not that of the name table. As the
  // pointers are all the same, it does not matter which of them was the one too many.
  EXPECT_EQ(t.damage.front(), At(pe::Table::Exports, pe::Fault::ExportNames, nameRva));
}

namespace {
// The second entry is by ordinal 7 and the third has the hint 7, so the number alone cannot tell
// them apart and byOrdinal() has to. The entry without a name also makes entry numbers and name
// numbers drift apart.
const std::vector<ImportDll> kDlls = {
    {"KERNEL32.dll", {{"ExitProcess", 0x120}, {"", 0, true, 7}, {"GetLastError", 0x7}}},
    {"user32.dll", {{"MessageBoxA", 0x2}}},
};
}  // namespace

// Entries of all DLLs lie in one flat list, and a DLL owns the stretch of count entries from
// first: 0 to 2 for KERNEL32.dll, 3 for user32.dll. PE32 thunks are 4 bytes and PE32+ thunks 8,
// yet both must give the same table.
TEST(ReadImports, EachDllInDescriptorOrderWithItsEntriesByNameAndByOrdinal) {
  for (const bool plus : {false, true}) {
    Opened o(PeBuilder(plus).section(".text", {0xC3}).imports(kDlls).build());
    const pe::ImportTable t = pe::ReadImports(o.reader);
    EXPECT_TRUE(t.present);
    EXPECT_FALSE(t.delayed);
    EXPECT_TRUE(t.damage.empty());
    EXPECT_EQ(Names(t.dllNames), (std::vector<std::string>{"KERNEL32.dll", "user32.dll"}));
    ASSERT_EQ(t.dlls.size(), 2u);
    EXPECT_EQ(t.dlls[0].first, 0u);
    EXPECT_EQ(t.dlls[0].count, 3u);
    EXPECT_EQ(t.dlls[1].first, 3u);
    EXPECT_EQ(t.dlls[1].count, 1u);
    EXPECT_EQ(Names(t.functions), (std::vector<std::string>{"ExitProcess", "GetLastError", "MessageBoxA"}));
    ASSERT_EQ(t.entries.size(), 4u);
    EXPECT_EQ(t.entries[0].name, 0u);
    EXPECT_EQ(t.entries[0].hint, 0x120);
    EXPECT_TRUE(t.entries[1].byOrdinal());
    // For an entry by ordinal this field holds the ordinal itself, not a hint.
    EXPECT_EQ(t.entries[1].hint, 7);
    // Entry 2 has name 1, because the ordinal entry before it adds nothing to the function names.
    EXPECT_EQ(t.entries[2].name, 1u);
    EXPECT_EQ(t.entries[3].name, 2u);
    EXPECT_EQ(t.entries[3].hint, 2);
  }
}

// Unlike the parts of an export table, imports are read as one walk: what comes after the damage
// is not listed. A bad entry in KERNEL32.dll therefore also keeps user32.dll out, while the DLL
// and function already read remain.
TEST(ReadImports, TheWalkEndsAtItsDamageAndKeepsWhatItRead) {
  struct Case {
    const char* what;
    void (*damage)(Image&);
    std::vector<std::string> dlls, functions;
    uint64_t (*at)(const Image&);
  };
  const Case cases[] = {
      {"the second DLL name maps nowhere",
       [](Image& img) { img.put32(img.where("import.desc.1") + 12, kNowhere); },
       {"KERNEL32.dll"},
       {"ExitProcess", "GetLastError"},
       [](const Image&) { return uint64_t{kNowhere}; }},
      {"a hint/name entry maps nowhere",
       [](Image& img) {
         // The default image is PE32 with 4-byte thunks, so + 8 is the third entry, GetLastError.
         // The lookup table and the address table get the same bad value, so the result does not
         // depend on which of the two is walked.
         img.put32(img.where("import.lookup.0") + 8, kNowhere);
         img.put32(img.where("import.iat.0") + 8, kNowhere);
       },
       {"KERNEL32.dll"},
       {"ExitProcess"},
       [](const Image&) { return uint64_t{kNowhere}; }},
      {"the first DLL name maps nowhere",
       [](Image& img) { img.put32(img.where("import.desc.0") + 12, kNowhere); },
       {},
       {},
       [](const Image&) { return uint64_t{kNowhere}; }},
  };
  for (const Case& c : cases) {
    Image img = PeBuilder().section(".text", {0xC3}).imports(kDlls).build();
    c.damage(img);
    Opened o(img);
    const pe::ImportTable t = pe::ReadImports(o.reader);
    EXPECT_EQ(Names(t.dllNames), c.dlls) << c.what;
    EXPECT_EQ(Names(t.functions), c.functions) << c.what;
    // One fault must give one entry. The walk stops there, so no later damage may follow from it.
    ASSERT_EQ(t.damage.size(), 1u) << c.what;
    EXPECT_EQ(t.damage.front(), At(pe::Table::Imports, pe::Fault::ImportTable, c.at(img))) << c.what;
  }
}

TEST(ReadImports, DescriptorsThatFollowOneAnotherNamingTheSameNameAreOneDll) {
  Image img = PeBuilder().section(".text", {0xC3}).imports(kDlls).build();
  // The second descriptor names the first one's name.
  img.put32(img.where("import.desc.1") + 12, img.get32(img.where("import.desc.0") + 12));
  Opened o(img);
  const pe::ImportTable t = pe::ReadImports(o.reader);
  EXPECT_EQ(Names(t.dllNames), (std::vector<std::string>{"KERNEL32.dll"}));
  ASSERT_EQ(t.dlls.size(), 1u);
  // The 3 entries of the first descriptor and the 1 of the second end up under a single DLL, and
  // no second DLL name is added.
  EXPECT_EQ(t.dlls[0].count, 4u);
  EXPECT_TRUE(t.damage.empty());
}

TEST(ReadDelayImports, RvaAndOldAddressDescriptorsReadAlike) {
  // A section laid out by hand: one delay-load descriptor and its
  // terminator, the import name table, a hint/name entry and the DLL name.
  const auto build = [](uint32_t sectionRva, uint32_t attributes, uint64_t imageBase) {
    // With attributes 1 the descriptor's fields are RVAs. With 0 they are full addresses, so the
    // image base is added to them, and also to the name pointer at 0x60.
    const uint32_t base = attributes == 1 ? 0 : static_cast<uint32_t>(imageBase);
    // The zero fill does real work: it supplies the terminating descriptor at 32 to 63, the end of
    // the name table at 0x68 and the zero byte after both strings.
    std::vector<uint8_t> data(0x200, 0);
    // Writes the value low byte first, as PE files store it, whatever the byte order of the
    // machine running the test.
    const auto put32 = [&data](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) data[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(0, attributes);
    put32(4, base + sectionRva + 0x100);    // DllNameRVA
    put32(12, base + sectionRva + 0x80);    // ImportAddressTableRVA
    put32(16, base + sectionRva + 0x60);    // ImportNameTableRVA
    put32(0x60, base + sectionRva + 0xC0);  // the one by name
    // In a 32-bit thunk the top bit marks an import by ordinal and the low 16 bits hold the
    // ordinal. No base is added, as this is not an address.
    put32(0x64, 0x80000000u | 42);          // and one by ordinal
    // The hint is 2 bytes wide with its high byte left zero, so the name starts at 0xC2.
    data[0xC0] = 5;                         // hint 5
    const std::string fn = "DelayedOne", dll = "later.dll";
    std::copy(fn.begin(), fn.end(), data.begin() + 0xC2);
    std::copy(dll.begin(), dll.end(), data.begin() + 0x100);
    return data;
  };
  // Must equal the image base in the built header; otherwise the full addresses of the attributes
  // 0 case would not lead back into the section.
  const uint64_t imageBase = 0x10000000;
  // The section's RVA, from a first build of the same layout.
  const Image probe = PeBuilder().section(".text", {0xC3}).section(".didat", std::vector<uint8_t>(0x200)).build();
  // The section's bytes contain their own RVA, which is known once the image is laid out. The
  // probe holds a blank section of the same 0x200 bytes, so the RVA found here also fits the real
  // builds.
  const uint32_t rva = probe.rvaOf(probe.where("section..didat"));
  // Directory 13 is the delay-load import directory, and its 64 bytes cover the descriptor and its
  // terminator, 32 bytes each.
  for (const uint32_t attributes : {1u, 0u}) {
    Opened o(PeBuilder()
                 .section(".text", {0xC3})
                 .section(".didat", build(rva, attributes, imageBase))
                 .directory(13, rva, 64)
                 .build());
    const pe::ImportTable t = pe::ReadDelayImports(o.reader);
    EXPECT_TRUE(t.present && t.delayed) << attributes;
    EXPECT_TRUE(t.damage.empty()) << attributes;
    EXPECT_EQ(Names(t.dllNames), (std::vector<std::string>{"later.dll"})) << attributes;
    EXPECT_EQ(Names(t.functions), (std::vector<std::string>{"DelayedOne"})) << attributes;
    ASSERT_EQ(t.entries.size(), 2u) << attributes;
    EXPECT_EQ(t.entries[0].hint, 5);
    EXPECT_TRUE(t.entries[1].byOrdinal());
    EXPECT_EQ(t.entries[1].hint, 42);
  }
  // A DLL name that maps nowhere is the delay-load table's damage.
  std::vector<uint8_t> data = build(rva, 1, imageBase);
  // Overwrites DllNameRVA at offset 4 with 00 00 FF 7F, which reads as 0x7FFF0000, the value of
  // kNowhere. Attributes 1 make the reader take it as an RVA unchanged.
  data[4] = 0x00, data[5] = 0x00, data[6] = 0xFF, data[7] = 0x7F;
  Opened o(PeBuilder().section(".text", {0xC3}).section(".didat", data).directory(13, rva, 64).build());
  const pe::ImportTable t = pe::ReadDelayImports(o.reader);
  // The fault is the same as for ordinary imports; the table beside it is what makes the text
  // speak of the delay-load table.
  EXPECT_EQ(t.damage, pe::Damages{At(pe::Table::DelayImports, pe::Fault::ImportTable, kNowhere)});
  EXPECT_EQ(DamageText(t.damage.front()), "Delay-load import table is damaged (at 0x7FFF0000).");
}

TEST(ReadSectionHeaders, EveryHeaderAsWrittenAndACutTableSaysWhereItEnds) {
  Image img = PeBuilder().section(".text", {0xC3}, 0x60000020).section(".data", {1, 2, 3}).build();
  {
    Opened o(img);
    const pe::SectionHeaders s = pe::ReadSectionHeaders(o.reader);
    EXPECT_TRUE(s.damage.empty());
    ASSERT_EQ(s.sections.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      // The expected values are read back from the 40-byte header in the image at its fixed
      // offsets, so the test does not repeat the builder's layout rules.
      const uint64_t hdr = img.where("sechdr." + std::to_string(i));
      const pe::SectionHeader& h = s.sections[static_cast<size_t>(i)];
      EXPECT_EQ(h.name, i == 0 ? ".text" : ".data");
      EXPECT_EQ(h.VirtualSize, img.get32(hdr + 8));
      EXPECT_EQ(h.VirtualAddress, img.get32(hdr + 12));
      EXPECT_EQ(h.SizeOfRawData, img.get32(hdr + 16));
      EXPECT_EQ(h.PointerToRawData, img.get32(hdr + 20));
      EXPECT_EQ(h.Characteristics, img.get32(hdr + 36));
    }
  }
  // The file header counts a third header the file does not hold.
  img.put16(img.where("coff") + 2, 3);
  // Keeps both whole headers and 10 of the 40 bytes of a third. The sections' raw data is cut away
  // too, which reading the headers must not mind.
  img.truncate(img.where("sechdr.1") + 40 + 10);
  Opened o(img);
  const pe::SectionHeaders s = pe::ReadSectionHeaders(o.reader);
  EXPECT_EQ(s.sections.size(), 2u);
  // The damage names the offset where the incomplete header begins, not the end of the file 10
  // bytes later. It is a file offset because the section table is found by its place in the file,
  // before RVAs can be mapped.
  EXPECT_EQ(s.damage, pe::Damages{At(pe::Table::Sections, pe::Fault::SectionTableCut, img.where("sechdr.1") + 40,
                                     pe::Where::FileOffset)});
}

TEST(CheckHeaders, AMagicOfNeitherKindAndHeadersPastTheEndAreNamed) {
  Image img = PeBuilder().section(".text", {0xC3}).build();
  {
    Opened o(img);
    EXPECT_TRUE(pe::CheckHeaders(o.reader.image()).empty());
  }
  // The magic is the first field of the optional header: 0x10B for PE32, 0x20B for PE32+. The
  // value written here is neither.
  img.put16(img.where("opt"), 0x0107);
  Opened o(img);
  const pe::Damages d = pe::CheckHeaders(o.reader.image());
  // The number kept with the damage is the magic that was found, so the message can show it.
  EXPECT_EQ(d, pe::Damages{At(pe::Table::Headers, pe::Fault::UnknownMagic, 0x107, pe::Where::Number)});
  EXPECT_EQ(DamageText(d.front()), "Optional header magic 0x107 is neither PE32 nor PE32+.");
}

TEST(FindVersionResource, FoundMissingOrDamaged) {
  petest::VersionInfo v;
  // Each half packs two 16-bit parts, high part first: 0x00010002 and 0x00030004 together are
  // version 1.2.3.4.
  v.fileMS = 0x00010002;
  v.fileLS = 0x00030004;
  // The key spells language 0409 and code page 04b0 in hex, the same pair that the translation
  // below holds as numbers. The value goes in as UTF-16 and comes back from the reader as a narrow
  // string.
  v.stringTables = {{"040904b0", {{"CompanyName", u"Acme"}}}};
  v.translation = std::vector<std::pair<uint16_t, uint16_t>>{{0x409, 0x4B0}};
  Image img = PeBuilder().section(".text", {0xC3}).version(v).build();
  {
    Opened o(img);
    const pe::VersionResource r = pe::FindVersionResource(o.reader, pe::kLanguageEnglishUs);
    ASSERT_TRUE(r.data);
    EXPECT_TRUE(r.damage.empty());
    // Offset 0 of the version data must lead back to the place in the file where the builder wrote
    // it, which shows that the right resource was picked.
    EXPECT_EQ(r.data->InSource(0), img.where("rsrc.versioninfo"));
    const auto fixed = pe::ReadFixedFileInfo(*r.data);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->dwFileVersionMS, v.fileMS);
    EXPECT_EQ(fixed->dwFileVersionLS, v.fileLS);
    const pe::VersionStrings s = pe::ReadVersionStrings(*r.data);
    EXPECT_TRUE(s.damage.empty());
    ASSERT_EQ(s.tables.size(), 1u);
    EXPECT_EQ(s.tables[0].key, "040904b0");
    EXPECT_EQ(s.tables[0].strings, (std::vector<std::pair<std::string, std::string>>{{"CompanyName", "Acme"}}));
    EXPECT_EQ(s.translations, (std::vector<std::pair<uint16_t, uint16_t>>{{0x409, 0x4B0}}));
  }
  {
    // A string block whose wLength reaches past its table.
    Image bad = img;
    const uint64_t block = bad.where("rsrc.stringblock.0.CompanyName");
    // wLength is the block's first field, so the patch goes to the start of the block. The
    // resource is still found, and the damage shows up when its strings are read.
    bad.put16(block, 0x7000);
    Opened o(bad);
    const pe::VersionResource r = pe::FindVersionResource(o.reader, pe::kLanguageEnglishUs);
    ASSERT_TRUE(r.data);
    const pe::VersionStrings s = pe::ReadVersionStrings(*r.data);
    EXPECT_EQ(s.damage, pe::Damages{At(pe::Table::Version, pe::Fault::VersionBlock,
                                       block - bad.where("rsrc.versioninfo"), pe::Where::VersionData)});
  }
  {
    // The data entry's RVA maps nowhere.
    Image bad = img;
    // The first field of a resource data entry is the RVA of the data itself. The tree above it
    // stays whole, so the resource is found but cannot be read.
    bad.put32(bad.where("rsrc.dataentry"), kNowhere);
    Opened o(bad);
    const pe::VersionResource r = pe::FindVersionResource(o.reader, pe::kLanguageEnglishUs);
    EXPECT_FALSE(r.data);
    // This damage has no address, and its text therefore ends without an "(at ...)" part.
    EXPECT_EQ(r.damage, pe::Damages(1, pe::Damage{pe::Table::Version, pe::Fault::VersionResource}));
    EXPECT_EQ(DamageText(r.damage.front()), "Version resource is damaged.");
  }
  Opened none(PeBuilder().section(".text", {0xC3}).build());
  const pe::VersionResource r = pe::FindVersionResource(none.reader, pe::kLanguageEnglishUs);
  EXPECT_FALSE(r.data);
  // No data and no damage means that the image has no version resource; no data with damage, as
  // above, means that it has one that cannot be read.
  EXPECT_TRUE(r.damage.empty());
}

// Two damages are the same when table, fault, kind of address and address agree. The count is not
// part of that comparison, and the list keeps the order of first meeting.
TEST(DamageTally, TheSameDamageMetAgainIsCountedOnTheOneListedFirst) {
  using F = pe::Fault;
  using W = pe::Where;
  const pe::Damage a{pe::Table::Certificates, F::SignedData, W::FileOffset, 0x400};
  const pe::Damage b{pe::Table::Certificates, F::SignatureNesting, W::Number, 5};
  const pe::Damage aElsewhere{pe::Table::Certificates, F::SignedData, W::FileOffset, 0x800};
  const pe::Damage aInAnotherTable{pe::Table::Resources, F::SignedData, W::FileOffset, 0x400};
  // Works on a copy, so a, b and the other constants keep their count of one.
  const auto counted = [](pe::Damage d, uint64_t count) {
    d.count = count;
    return d;
  };
  struct Case {
    const char* what;
    pe::Damages before;           // listed before the tally starts
    std::vector<pe::Damage> met;  // in turn
    pe::Damages listed;
  };
  const std::vector<Case> cases = {
      {"once each", {}, {a, b}, {a, b}},
      {"the same in a row", {}, {a, a, a}, {counted(a, 3)}},
      {"two in turn, each counted where it was first listed", {}, {a, b, a, b, a}, {counted(a, 3), counted(b, 2)}},
      {"another offset or table is another damage",
       {},
       {a, aElsewhere, aInAnotherTable, a},
       {counted(a, 2), aElsewhere, aInAnotherTable}},
      {"damage listed before the tally counts too", {b}, {a, b}, {counted(b, 2), a}},
      {"a count met is added", {}, {counted(a, 4), a}, {counted(a, 5)}},
  };
  for (const Case& c : cases) {
    pe::Damages list = c.before;
    // The tally writes into this list, so the list must outlive it. Entries listed beforehand have
    // to be in place here, because later meetings are counted on them too.
    pe::DamageTally tally(list);
    for (const pe::Damage& d : c.met) tally.Add(d);
    EXPECT_EQ(list, c.listed) << c.what;
  }
  // Half a million of one damage between others: one entry, in a moment.
  pe::Damages list;
  pe::DamageTally tally(list);
  // Every thousandth turn adds b and the others add a: 500 and 499,500 of the 500,000. A search
  // through a list that grew with each meeting would be slow here; this list stays at two entries.
  for (int i = 0; i < 500'000; ++i) tally.Add(i % 1000 == 999 ? b : a);
  EXPECT_EQ(list, pe::Damages({counted(a, 499'500), counted(b, 500)}));
}

TEST(DamageText, DamageMetOnceReadsAsBeforeAndDamageMetMoreOftenSaysHowOften) {
  using F = pe::Fault;
  using W = pe::Where;
  struct Case {
    pe::Damage damage;
    // The two texts differ in ", 3 times" before the full stop. A count of one adds nothing, so
    // single damage has no "1 times".
    std::string once, thrice;
  };
  // The cases cover the forms a text can take: with an address, with a decimal or hex number, and
  // with neither, where the kind and address are left at their defaults.
  const std::vector<Case> cases = {
      {{pe::Table::Certificates, F::SignedData, W::FileOffset, 0x400},
       "Signature is not an Authenticode PKCS#7 SignedData (at 0x400).",
       "Signature is not an Authenticode PKCS#7 SignedData (at 0x400), 3 times."},
      {{pe::Table::Certificates, F::SignatureNesting, W::Number, 5},
       "Signatures nest deeper than the 4 levels read.",
       "Signatures nest deeper than the 4 levels read, 3 times."},
      {{pe::Table::Certificates, F::SignedDataTooLarge, W::Number, 2'000'000},
       "2000000 bytes of signature are more than the 1 MiB read.",
       "2000000 bytes of signature are more than the 1 MiB read, 3 times."},
      {{pe::Table::Certificates, F::SignatureBudget},
       "Signatures and their signers are more than the file can hold.",
       "Signatures and their signers are more than the file can hold, 3 times."},
      {{pe::Table::DelayImports, F::ImportTable, W::Rva, 0x7FFF0000},
       "Delay-load import table is damaged (at 0x7FFF0000).",
       "Delay-load import table is damaged (at 0x7FFF0000), 3 times."},
      {{pe::Table::Headers, F::UnknownMagic, W::Number, 0x107},
       "Optional header magic 0x107 is neither PE32 nor PE32+.",
       "Optional header magic 0x107 is neither PE32 nor PE32+, 3 times."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DamageText(c.damage), c.once);
    // The case is const, so the count is raised on a copy that is otherwise the same damage.
    pe::Damage thrice = c.damage;
    thrice.count = 3;
    EXPECT_EQ(DamageText(thrice), c.thrice);
  }
}
