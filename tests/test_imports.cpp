// The import list: functions by name with their DLL, in descriptor and
// lookup-table order, and the damaged and hostile tables.
#include <gtest/gtest.h>

#include "inspect/GetImports.h"
#include "inspect/Pipeline.h"
#include "model/MemoryWindow.h"
#include "support/pe_builder.h"
#include "support/test_files.h"

using namespace ostrin;
using ostrintest::TempDir;
using petest::Image;
using petest::ImportDll;
using petest::ImportFunction;
using petest::PeBuilder;

namespace {

MemoryWindow RunImports(const TempDir& dir, const Image& img) {
  const std::string path = dir.Write("i.exe", img.bytes);
  MemoryWindow frm;
  frm.SetImportsCaption("untouched");
  frm.SetVersionText("earlier message");
  GetImports(frm, path);
  return frm;
}

std::vector<std::string> Rows(const MemoryWindow& frm) {
  std::vector<std::string> rows;
  for (const ImportRow& r : frm.Imports()) rows.push_back(std::string(r.function) + " (" + std::string(r.dll) + ")");
  return rows;
}

ImportFunction ByOrdinal(uint16_t n) { return {"", 0, true, n}; }

// Two by name and one by ordinal from the first DLL, one by name from the
// second.
const std::vector<ImportDll> kMixed = {
    {"KERNEL32.dll", {{"Sleep", 5}, ByOrdinal(17), {"ExitProcess", 9}}},
    {"msvcrt.dll", {{"printf"}}},
};
const std::vector<std::string> kMixedRows = {"Sleep (KERNEL32.dll)", "ExitProcess (KERNEL32.dll)",
                                             "printf (msvcrt.dll)"};

}  // namespace

TEST(GetImports, ListsByNameInDescriptorThenTableOrder) {
  TempDir dir;
  for (bool plus : {false, true}) {  // PE32+ has 64-bit entries, ordinal flag in bit 63
    const MemoryWindow frm = RunImports(dir, PeBuilder(plus).section(".text", {1}).imports(kMixed).build());
    EXPECT_EQ(Rows(frm), kMixedRows) << plus;
    EXPECT_EQ(frm.ImportsCaption(), "Imports: 3") << plus;
    EXPECT_EQ(frm.VersionText(), "earlier message") << plus;
  }
}

TEST(GetImports, DescriptorVariants) {
  struct Case {
    const char* what;
    std::vector<ImportDll> dlls;
    std::function<void(Image&)> change;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"a DLL imported by ordinal only",
       {{"ws2_32.dll", {ByOrdinal(3), ByOrdinal(115)}}, {"msvcrt.dll", {{"puts"}}}},
       nullptr,
       {"puts (msvcrt.dll)"}},
      {"descriptors after the terminator are ignored",
       kMixed,
       [](Image& i) {
         i.put32(i.where("import.desc.1"), 0);       // OriginalFirstThunk and Name 0: the end,
         i.put32(i.where("import.desc.1") + 12, 0);  // whatever FirstThunk still says
       },
       {"Sleep (KERNEL32.dll)", "ExitProcess (KERNEL32.dll)"}},
      {"OriginalFirstThunk 0: the FirstThunk table is listed",
       {{"KERNEL32.dll", {{"Sleep"}, {"ExitProcess"}}, true}, {"msvcrt.dll", {{"printf"}}}},
       nullptr,
       {"Sleep (KERNEL32.dll)", "ExitProcess (KERNEL32.dll)", "printf (msvcrt.dll)"}},
      // The loader stops at the first descriptor without an import address
      // table, whatever follows it.
      {"a descriptor without FirstThunk ends the table",
       kMixed,
       [](Image& i) {
         i.put32(i.where("import.desc.0"), 0);
         i.put32(i.where("import.desc.0") + 16, 0);
       },
       {}},
      {"OriginalFirstThunk outside the image: the loader reads FirstThunk",
       kMixed,
       [](Image& i) { i.put32(i.where("import.desc.0"), 0x7FFF0000); },
       {"Sleep (KERNEL32.dll)", "ExitProcess (KERNEL32.dll)", "printf (msvcrt.dll)"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    Image img = PeBuilder().section(".text", {1}).imports(c.dlls).build();
    if (c.change) c.change(img);
    const MemoryWindow frm = RunImports(dir, img);
    EXPECT_EQ(Rows(frm), c.rows) << c.what;
    EXPECT_EQ(frm.ImportsCaption(), "Imports: " + std::to_string(c.rows.size())) << c.what;
    EXPECT_EQ(frm.VersionText(), "earlier message") << c.what;
  }
}

TEST(GetImports, NoImportDirectory) {
  TempDir dir;
  const MemoryWindow frm = RunImports(dir, PeBuilder().section(".text", {1}).build());
  EXPECT_EQ(frm.VersionText(), "No import directory.");
  EXPECT_EQ(frm.ImportsCaption(), "untouched");
  const MemoryWindow one = RunImports(dir, PeBuilder().numberOfRvaAndSizes(1).imports(kMixed).build());
  EXPECT_EQ(one.VersionText(), "No import directory.");
  EXPECT_EQ(one.ImportCount(), 0u);
  // Neither directory: the import message is the one left in the status line.
  const MemoryWindow picked = ostrintest::Pick(dir.Write("none.exe", PeBuilder().section(".text", {1}).build().bytes));
  EXPECT_EQ(picked.VersionText(), "No import directory.");
}

TEST(GetImports, ADamagedTableKeepsTheRowsReadSoFar) {
  struct Case {
    const char* what;
    std::function<void(Image&)> damage;
    size_t rows;  // the first `rows` of kMixedRows
  };
  const std::vector<Case> cases = {
      {"directory RVA outside every section", [](Image& i) { i.put32(i.where("datadir") + 8, 0x7FFF0000); }, 0},
      {"DLL name outside every section", [](Image& i) { i.put32(i.where("import.desc.1") + 12, 0x7FFF0000); }, 2},
      {"both lookup tables outside every section",
       [](Image& i) {
         i.put32(i.where("import.desc.0"), 0x7FFF0000);
         i.put32(i.where("import.desc.0") + 16, 0x7FFF0000);
       },
       0},
      {"hint/name entry outside every section", [](Image& i) { i.put32(i.where("import.lookup.0") + 8, 0x7FFF0000); },
       1},
      // Cut short of the raw data its section declares: past the raw data
      // itself, memory would hold zeros, which end a name or a table.
      {"function name runs into the end of the file",
       [](Image& i) {
         const uint64_t last = i.bytes.size() - 5;  // hint, then "ab", then the cut
         i.putBytes(last, std::string("\0\0ab", 4));
         i.put32(i.where("import.lookup.0") + 8, i.rvaOf(last));
         i.truncate(last + 4);
       },
       1},
      {"descriptors cut by the end of the file",
       [](Image& i) {
         // Copy the first descriptor to the file's last 20 bytes, start there, and cut its last byte.
         const uint64_t last = i.bytes.size() - 20;
         for (uint64_t k = 0; k < 20; k += 4) i.put32(last + k, i.get32(i.where("import.desc.0") + k));
         i.put32(i.where("datadir") + 8, i.rvaOf(last));
         i.truncate(last + 19);
       },
       0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    Image img = PeBuilder().section(".text", {1}).imports(kMixed).build();
    c.damage(img);
    const MemoryWindow frm = RunImports(dir, img);
    EXPECT_EQ(Rows(frm), std::vector<std::string>(kMixedRows.begin(), kMixedRows.begin() + static_cast<long>(c.rows)))
        << c.what;
    EXPECT_EQ(frm.ImportsCaption(), "Imports: " + std::to_string(c.rows)) << c.what;
    EXPECT_EQ(frm.VersionText(), "Import table is damaged.") << c.what;
  }
}

TEST(GetImports, DescriptorsSharingOneTableAreBoundedByTheFile) {
  // 3,000 descriptors all naming the same 2,000-entry lookup table: a legal
  // trick taken to 6 million rows from a 70 KB file.
  std::vector<ImportFunction> many;
  for (int k = 0; k < 2000; ++k) many.push_back({"F" + std::to_string(k)});
  Image img = PeBuilder().imports({{"A.dll", many}}).section(".desc", std::vector<uint8_t>(20 * 3001)).build();
  const uint64_t descs = img.where("section..desc");
  for (uint64_t d = 0; d < 3000; ++d)
    for (uint64_t k = 0; k < 20; k += 4) img.put32(descs + 20 * d + k, img.get32(img.where("import.desc.0") + k));
  const uint32_t descsRva = img.get32(img.where("sechdr.1") + 12);
  img.put32(img.where("datadir") + 8, descsRva);
  TempDir dir;
  const MemoryWindow frm = RunImports(dir, img);
  EXPECT_EQ(frm.VersionText(), "Import table is damaged.");
  EXPECT_GE(frm.ImportCount(), 2000u);
  EXPECT_LE(frm.ImportCount(), img.bytes.size() / 4);
  EXPECT_EQ(frm.ImportsCaption(), "Imports: " + std::to_string(frm.ImportCount()));
}

TEST(GetImports, AFileThatCannotBeMappedSaysWhy) {
  TempDir dir;
  MemoryWindow frm;
  GetImports(frm, (dir.path() / "removed.exe").string());
  EXPECT_EQ(frm.VersionText(), "MapAndLoad failed for imports.Error: 2(&H2): No such file or directory");
  EXPECT_EQ(frm.ImportsCaption(), "Imports");
}

TEST(GetImports, RealImagesMatchTheirImportTables) {
  for (const std::string file : {"hello32.exe", "hello64.exe", "ostrintest32.dll", "ostrintest64.dll"}) {
    const std::string stem = file.substr(0, file.find('.'));
    const auto expected = ostrintest::ReadLines(ostrintest::Fixture("expected/" + stem + ".imports.txt"));
    MemoryWindow frm;
    GetImports(frm, ostrintest::Fixture(file));
    EXPECT_EQ(Rows(frm), expected) << file;
    EXPECT_EQ(frm.ImportsCaption(), "Imports: " + std::to_string(expected.size())) << file;
  }
}
