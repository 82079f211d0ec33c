// The export name list: names in table order, the declared count, and every
// way a hostile or damaged export directory can go wrong.
#include <gtest/gtest.h>

#include "inspect/GetExports.h"
#include "model/MemoryWindow.h"
#include "support/pe_builder.h"
#include "support/test_files.h"

using namespace ostrin;
using ostrintest::TempDir;
using petest::Image;
using petest::PeBuilder;

namespace {

// GetExports on a window that still shows another file's caption, so a
// caption left alone is visible as such.
MemoryWindow RunExports(const TempDir& dir, const Image& img) {
  const std::string path = dir.Write("e.dll", img.bytes);
  MemoryWindow frm;
  frm.SetExportsCaption("untouched");
  // Seeding the message as well lets a test tell a run that reports nothing, which must leave
  // "earlier message" standing, from one that writes a text of its own.
  frm.SetVersionText("earlier message");
  GetExports(frm, path);
  return frm;
}

// Neither byte order (Beta_2, Gamma, alpha) nor order without regard to case (alpha, Beta_2,
// Gamma) gives this sequence, so a list that had been sorted would fail the comparisons.
const std::vector<std::string> kThree = {"Gamma", "alpha", "Beta_2"};

}  // namespace

TEST(GetExports, ListsNamesInTableOrderAsStored) {
  TempDir dir;
  for (bool plus : {false, true}) {
    // The 2 passed after the DLL name must not show in the caption, which counts the three names
    // alone.
    const MemoryWindow frm = RunExports(dir, PeBuilder(plus).section(".text", {1}).exports(kThree, "t.dll", 2).build());
    EXPECT_EQ(frm.ExportsCaption(), "Exports: 3") << plus;
    EXPECT_EQ(frm.Exports(), kThree) << plus;
    EXPECT_EQ(frm.VersionText(), "earlier message") << plus;
  }
}

TEST(GetExports, NoExportDirectoryLeavesTheCaption) {
  TempDir dir;
  const MemoryWindow frm = RunExports(dir, PeBuilder().section(".text", {1}).build());
  EXPECT_EQ(frm.VersionText(), "No export directory.");
  EXPECT_EQ(frm.ExportsCaption(), "untouched");
  EXPECT_EQ(frm.ExportCount(), 0u);
  // A directory slot past NumberOfRvaAndSizes is not a directory, whatever
  // its bytes say.
  const MemoryWindow none = RunExports(dir, PeBuilder().numberOfRvaAndSizes(0).exports(kThree).build());
  EXPECT_EQ(none.VersionText(), "No export directory.");
  EXPECT_EQ(none.ExportCount(), 0u);
}

TEST(GetExports, NoNamesReadsNoTable) {
  TempDir dir;
  auto img = PeBuilder().exports({}, "ord.dll", 3).build();
  img.put32(img.where("export.dir") + 32, 0xDEAD0000);  // AddressOfNames that translates nowhere
  const MemoryWindow frm = RunExports(dir, img);
  // An export directory without names still sets the caption, to a count of 0. Only a missing or
  // unreadable directory leaves "untouched" there.
  EXPECT_EQ(frm.ExportsCaption(), "Exports: 0");
  EXPECT_EQ(frm.ExportCount(), 0u);
  EXPECT_EQ(frm.VersionText(), "earlier message");
}

TEST(GetExports, ADamagedDirectoryKeepsWhatWasReadAndSaysWhat) {
  // The expected values follow the order of the reading: first the directory, then the caption
  // with the declared count, then table entries and names in turn. Damage to the directory
  // therefore leaves the caption alone, while later damage leaves the full count beside however
  // many rows came before it.
  struct Case {
    const char* what;
    std::function<void(Image&)> damage;
    std::string caption;
    size_t rows;  // the first `rows` of kThree
    std::string message;
  };
  // In the export directory NumberOfNames is at offset 24 and AddressOfNames at 32. Table entries
  // are 4-byte RVAs, so "export.names" + 4 is the second name's entry, and breaking it leaves one
  // row. The caption repeats the declared number even when it is absurd: 0xFFFFFFFF shows as
  // 4294967295 over three rows.
  const std::vector<Case> cases = {
      {"directory RVA outside every section", [](Image& i) { i.put32(i.where("datadir"), 0x7FFF0000); }, "untouched", 0,
       "Export directory is damaged."},
      {"directory cut by the end of the file", [](Image& i) { i.truncate(i.where("export.dir") + 20); }, "untouched", 0,
       "Export directory is damaged."},
      {"AddressOfNames outside every section", [](Image& i) { i.put32(i.where("export.dir") + 32, 0x7FFF0000); },
       "Exports: 3", 0, "Export name table is damaged."},
      {"second name RVA outside every section", [](Image& i) { i.put32(i.where("export.names") + 4, 0x7FFF0000); },
       "Exports: 3", 1, "Export names are damaged."},
      {"last name runs into the end of the file", [](Image& i) { i.truncate(i.where("export.name.2") + 3); },
       "Exports: 3", 2, "Export names are damaged."},
      {"NumberOfNames 0xFFFFFFFF", [](Image& i) { i.put32(i.where("export.dir") + 24, 0xFFFFFFFF); },
       "Exports: 4294967295", 3, "Export names are damaged."},
      {"AddressOfNames 0 reads the DOS header as RVAs", [](Image& i) { i.put32(i.where("export.dir") + 32, 0); },
       "Exports: 3", 0, "Export names are damaged."},
      {"name table cut by the end of the file",
       [](Image& i) {
         // Move the table to the file's last 4 bytes, holding the first name's RVA, and cut the file there.
         const uint64_t last = i.bytes.size() - 8;
         i.put32(last, i.get32(i.where("export.names")));
         i.put32(i.where("export.dir") + 32, i.rvaOf(last));
         // The cut falls right behind entry 0. In a file of 1024 bytes the table starts at 1016
         // and the file now ends at 1020, where entry 1 would begin, so one row is read and the
         // table itself is blamed.
         i.truncate(last + 4);
       },
       "Exports: 3", 1, "Export name table is damaged."},
      // Past a section's raw data memory holds zeros: a name at RVA 0 would be the DOS header.
      {"name table that runs into the zeros after its section's data",
       [](Image& i) {
         // Nothing is cut here: entry 0 fills the file's last 4 bytes and entry 1 is read as zero
         // from the memory behind them. The table can be read, so the message blames the names
         // instead.
         const uint64_t last = i.bytes.size() - 4;
         i.put32(last, i.get32(i.where("export.names")));
         i.put32(i.where("export.dir") + 32, i.rvaOf(last));
       },
       "Exports: 3", 1, "Export names are damaged."},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // Each case needs a fresh image, because the damage is done in place and would otherwise add
    // up.
    Image img = PeBuilder().section(".text", {1}).exports(kThree).build();
    c.damage(img);
    const MemoryWindow frm = RunExports(dir, img);
    EXPECT_EQ(frm.ExportsCaption(), c.caption) << c.what;
    // The rows must be an exact prefix of kThree, so `rows` may not exceed its size of 3.
    EXPECT_EQ(frm.Exports(), std::vector<std::string>(kThree.begin(), kThree.begin() + static_cast<long>(c.rows)))
        << c.what;
    EXPECT_EQ(frm.VersionText(), c.message) << c.what;
  }
}

TEST(GetExports, OneLongNameSharedByEveryEntryIsCappedByTheFile) {
  // 60,000 table entries all pointing at one 200 KB name: listing them all
  // would copy 12 GB out of a 0.5 MB file.
  const std::string longName(200000, 'N');
  // The 240000 bytes of padding are exactly the room that 60,000 entries of 4 bytes take.
  auto img = PeBuilder().exports({longName}).section(".pad", std::vector<uint8_t>(240000)).build();
  const uint64_t table = img.where("section..pad");
  const uint32_t nameRva = img.get32(img.where("export.names"));
  for (uint64_t k = 0; k < 60000; ++k) img.put32(table + 4 * k, nameRva);
  img.put32(img.where("export.dir") + 24, 60000);
  // `table` is an offset in the file, good for put32, but the directory holds RVAs, so it has to
  // be converted.
  img.put32(img.where("export.dir") + 32, img.rvaOf(table));
  TempDir dir;
  const MemoryWindow frm = RunExports(dir, img);
  EXPECT_EQ(frm.VersionText(), "Export names are damaged.");
  // This has to stop the test when it fails, since row 0 is read below.
  ASSERT_GT(frm.ExportCount(), 0u);
  EXPECT_LT(frm.ExportCount(), 60000u);
  EXPECT_EQ(frm.ExportText(0), longName);
}

TEST(GetExports, AFileThatCannotBeMappedSaysWhy) {
  TempDir dir;
  MemoryWindow frm;
  GetExports(frm, (dir.path() / "removed.dll").string());
  EXPECT_EQ(frm.VersionText(), "MapAndLoad failed for exports.Error: 2(&H2): No such file or directory");
  EXPECT_EQ(frm.ExportsCaption(), "Exports");
  const std::string text = dir.Write("text.dll", std::string("not a PE file at all"));
  // The same window is used again, so the second failure must replace the first one's message.
  // This file exists but is no PE image, hence error 8 in place of 2.
  GetExports(frm, text);
  EXPECT_EQ(frm.VersionText(), "MapAndLoad failed for exports.Error: 8(&H8): Exec format error");
}

TEST(GetExports, RealDllsMatchTheirExportTables) {
  for (const std::string stem : {"ostrintest32", "ostrintest64", "noversion32"}) {
    const auto expected = ostrintest::ReadLines(ostrintest::Fixture("expected/" + stem + ".exports.txt"));
    MemoryWindow frm;
    GetExports(frm, ostrintest::Fixture(stem + ".dll"));
    // Comparing whole lists checks the order as well as the names, one per line of the expected
    // file.
    EXPECT_EQ(frm.Exports(), expected) << stem;
    EXPECT_EQ(frm.ExportsCaption(), "Exports: " + std::to_string(expected.size())) << stem;
  }
}
