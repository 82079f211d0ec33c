// What one file may cost: the memory of a pick, the kept worst-case inputs,
// the bytes a walk reads and what --json writes for names that demangle to
// gigabytes.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "inspect/GetExports.h"
#include "model/MemoryWindow.h"
#include "pe/ByteSource.h"
#include "pe/Exports.h"
#include "pe/Reader.h"
#include "report/Demangle.h"
#include "report/Report.h"
#include "support/pe_builder.h"
#include "support/sanitizer.h"
#include "support/template_image.h"
#include "support/test_files.h"
#include "support/window_lists.h"
#include "support/worst_cases.h"

using namespace ostrin;
using ostrintest::JsonOutputBound;
using ostrintest::Lists;
using ostrintest::Oddity;
using ostrintest::Pick;
using ostrintest::ReadLists;
using ostrintest::StoredBytes;
using ostrintest::TempDir;
using petest::Image;
using petest::ImportFunction;
using petest::kPointerToRawData;
using petest::PeBuilder;
using petest::SectionHeader;

// ---- memory ---------------------------------------------------------------------

#ifndef OSTRIN_ADDRESS_SANITIZER

TEST(Memory, OneFileCostsAtMost64MiBPlus16TimesWhatItStores) {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> files;  // what, path

  // 1 MB of import descriptors, all naming one table of 100 long names.
  {
    std::vector<ImportFunction> longNames;
    for (int k = 0; k < 100; ++k) longNames.push_back({std::string(200, 'F') + std::to_string(k)});
    Image img = PeBuilder().imports({{"A.dll", longNames}}).section(".desc", std::vector<uint8_t>(1 << 20)).build();
    const uint64_t descs = img.where("section..desc");
    for (uint64_t d = 0; d + 20 <= (1 << 20); d += 20)
      for (uint64_t k = 0; k < 20; k += 4) img.put32(descs + d + k, img.get32(img.where("import.desc.0") + k));
    img.put32(img.where("datadir") + 8, img.rvaOf(descs));
    files.emplace_back("descriptors sharing a table", dir.Write("imports.dll", img.bytes));
  }
  // NumberOfNames 0xFFFFFFFF over a 1 MB name table whose entries all name
  // one 4000-byte name.
  {
    Image img = PeBuilder().exports({std::string(4000, 'N')}).section(".names", std::vector<uint8_t>(1 << 20)).build();
    const uint64_t table = img.where("section..names");
    const uint32_t nameRva = img.get32(img.where("export.names"));
    for (uint64_t k = 0; k < (1 << 20); k += 4) img.put32(table + k, nameRva);
    img.put32(img.where("export.dir") + 24, 0xFFFFFFFF);
    img.put32(img.where("export.dir") + 32, img.rvaOf(table));
    files.emplace_back("one long name named by every entry", dir.Write("exports.dll", img.bytes));
  }
  // A million entries of one table serving as both lists, each naming one
  // 42-byte name: each row costs more than its text, and more than the
  // four bytes of its entry.
  files.emplace_back("a million rows from 4 MiB",
                     dir.Write("shared.dll", petest::SharedNameTable(1'000'000, 42).bytes));
  // 5 GiB that store a few KiB: NumberOfNames 0xFFFFFFFF over zeros.
  const std::string sparse = (dir.path() / "sparse.dll").string();
  petest::WriteSparseNameTable(sparse, uint64_t{5} << 30);
  files.emplace_back("a sparse file of 5 GiB", sparse);
  files.emplace_back("one DLL name named by every descriptor",
                     dir.Write("repeated.dll", petest::RepeatedDllName(26'000, 16 * 1024).bytes));
  files.emplace_back("two DLL names named in turn",
                     dir.Write("alternate.dll", petest::RepeatedDllName(26'000, 16 * 1024, 2).bytes));
  // The resource tree and the manifest, which the text report passes over
  // for the version resource alone.
  files.emplace_back("a type name written with 2,000 leaves",
                     dir.Write("shared-name.dll", petest::SharedResourceName(2000, 32768, u'\u4E00', 0).bytes));
  files.emplace_back(
      "an element of 140,000 attributes",
      dir.Write("attributes.dll", PeBuilder()
                                      .section(".text", {0xC3})
                                      .resources({{{24, {}}, {1, {}}, 0x409, petest::ManyAttributes(140'000)}})
                                      .build()
                                      .bytes));
  files.emplace_back("a manifest that 256 sections map from 4 KiB",
                     dir.Write("remapped.dll", petest::RemappedManifest(256, "<a/>").bytes));
  files.emplace_back("manyimportsW7.exe", Oddity("manyimportsW7.exe"));
  files.emplace_back("65535sects.exe", Oddity("65535sects.exe"));

  for (const auto& [what, path] : files) {
    const uint64_t stored = StoredBytes(path);
    const uint64_t boundKb = ((uint64_t{64} << 20) + 16 * stored) / 1024;
    const ostrintest::PickMemory m = ostrintest::MeasurePickMemory(path, boundKb * 1024 * 4);
    ASSERT_GE(m.growthKb, 0) << what << ": the child failed";
    EXPECT_LE(static_cast<uint64_t>(m.growthKb), boundKb) << what;
    EXPECT_FALSE(m.status.starts_with("Error in ")) << what << ": " << m.status;
    std::printf("[ memory   ] %s: %ld KiB for a file that stores %llu KiB\n", what.c_str(), m.growthKb,
                static_cast<unsigned long long>(stored / 1024));
  }
}

#endif  // OSTRIN_ADDRESS_SANITIZER

// ---- kept inputs ----------------------------------------------------------------

TEST(KeptInputs, TheSmallWorstCaseLayoutsGiveWholeListsOrNameTheirDamage) {
  const std::filesystem::path kept = std::filesystem::path(OSTRIN_TESTS_DIR) / "regressions";
  struct Case {
    const char* file;
    size_t exports;
    std::string exportStatus;
    size_t imports;
    std::string importStatus;
  };
  const Case cases[] = {
      // 2,000 descriptors naming one 8 KiB DLL name, read once.
      {"repeated-dll-name.dll", 0, "No export directory.", 0, ""},
      // Names 64 KiB apart, read in turn through one table: all of them.
      {"scattered-names.dll", 300, "", 300, ""},
      // 20,000 rows of one 42-byte name from 80 KB: compact rows, all kept.
      {"shared-name-table.dll", 20'000, "", 20'000, ""},
      // NumberOfNames 0xFFFFFFFF over 64 KiB of zeros: the first entry names
      // RVA 0, the DOS header, which is no name.
      {"huge-name-count-over-zeros.dll", 0, "Export names are damaged.", 0, "No import directory."},
      // One C++ name that demangles to gigabytes, listed as it is.
      {"doubling-demangled-export.dll", 1, "", 0, "No import directory."},
      {"doubling-demangled-import.dll", 0, "No export directory.", 1, ""},
      {"doubling-demangled-delay-import.dll", 0, "No export directory.", 0, "No import directory."},
  };
  for (const Case& c : cases) {
    const std::string path = (kept / c.file).string();
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path << " is missing";
    const Lists l = ReadLists(path);
    EXPECT_EQ(l.exports.size(), c.exports) << c.file;
    EXPECT_EQ(l.exportStatus, c.exportStatus) << c.file;
    EXPECT_EQ(l.imports.size(), c.imports) << c.file;
    EXPECT_EQ(l.importStatus, c.importStatus) << c.file;
  }
}

// ---- what one file may cost ---------------------------------------------------

TEST(Costs, EveryDescriptorPaysForTheDllNameItNames) {
  // 2,000 descriptors without lookup tables naming one 64 KiB DLL name: it
  // is read once, and the walk goes on to the terminator.
  TempDir dir;
  const Lists same = ReadLists(dir.Write("repeated.dll", petest::RepeatedDllName(2000, 64 * 1024).bytes));
  EXPECT_EQ(same.importsCaption, "Imports: 0");
  EXPECT_EQ(same.importStatus, "");
  // Two such names in turn: each descriptor reads its name again, 128 MiB
  // from a 200 KB file. The walk pays for every byte it reads and runs out
  // long before.
  const Lists alternate = ReadLists(dir.Write("alternate.dll", petest::RepeatedDllName(2000, 64 * 1024, 2).bytes));
  EXPECT_EQ(alternate.importStatus, "Import table is damaged.");
  EXPECT_EQ(alternate.importsCaption, "Imports: 0");
}

TEST(Costs, SectionsSharingRawDataGiveNoMoreExportsThanTheFileHolds) {
  // Eight sections, one after the other in memory, all mapping the same
  // 4 KiB of the file; the export address table runs through all of them.
  // Walked by RVA it passes over the same file bytes eight times: it keeps
  // no more entries than the file holds slots for, and says where it stopped.
  constexpr int kSections = 8;
  PeBuilder b;
  b.exports({"a"});
  for (int k = 0; k < kSections; ++k) b.section(".s" + std::to_string(k), std::vector<uint8_t>(0x1000, 0x11));
  Image img = b.build();
  const uint64_t shared = img.where("section..s0");
  for (int k = 1; k < kSections; ++k)
    img.put32(SectionHeader(img, k + 1) + kPointerToRawData, static_cast<uint32_t>(shared));
  img.truncate(shared + 0x1000);
  img.put32(img.where("export.dir") + 20, kSections * 0x400);  // NumberOfFunctions
  img.put32(img.where("export.dir") + 28, img.rvaOf(shared));  // AddressOfFunctions
  pe::Reader reader;
  ASSERT_EQ(reader.Open(img.bytes.data(), img.bytes.size()), 0);
  const pe::ExportTable t = pe::ReadExports(reader);
  EXPECT_LE(t.entries.size(), img.bytes.size() / 4 + 1);
  EXPECT_GE(t.entries.size(), 0x400u);  // the first section's slots are all there
  ASSERT_FALSE(t.damage.empty());
  EXPECT_EQ(t.damage.front().fault, pe::Fault::ExportAddressTable);
}

TEST(Costs, ReadingScatteredFieldsFetchesAboutWhatTheFileHolds) {
  // A few bytes from each of 32 blocks of 64 KiB, in turn, fifty times
  // round: a cache that drops a block before the walk comes back to it
  // fetches a block for every few bytes, 100 MiB from a 2 MiB file.
  TempDir dir;
  const std::string path = dir.Write("scattered.bin", std::vector<uint8_t>(2 << 20, 'x'));
  pe::ByteSource file;
  ASSERT_EQ(file.Open(path), 0);
  for (int round = 0; round < 50; ++round)
    for (uint64_t b = 0; b < 32; ++b) ASSERT_EQ(file.U32(b * 65536 + 8), 0x78787878u);
  EXPECT_LE(file.BytesFetched(), 2 * file.size());

  // Names laid out so: every row is still read and listed.
  const Lists l = ReadLists(dir.Write("scattered.dll", petest::ScatteredNames(40, 400).bytes));
  ASSERT_EQ(l.exports.size(), 400u);
  EXPECT_EQ(l.exports[41], "H_Scattered1");
  EXPECT_EQ(l.exportStatus, "");
  ASSERT_EQ(l.imports.size(), 400u);
  EXPECT_EQ(l.imports[41], "Scattered1 (scattered.dll)");
  EXPECT_EQ(l.importStatus, "");
}

TEST(Costs, DeclaredCountsOfASparseFileReserveNothingItCannotPayFor) {
  // A 5 GiB file that stores a few KiB, its name table in the hole: the
  // declared count reserves no more than the stored bytes pay for, and the
  // first entry, 0, names the DOS header, which is no name.
  TempDir dir;
  const std::string path = (dir.path() / "sparse.dll").string();
  petest::WriteSparseNameTable(path, uint64_t{5} << 30);
  pe::ByteSource file;
  ASSERT_EQ(file.Open(path), 0);
  ASSERT_LT(file.stored(), uint64_t{1} << 20) << "the file system keeps no holes";
  EXPECT_EQ(file.size(), uint64_t{5} << 30);
  file.Close();
  MemoryWindow frm;
  GetExports(frm, path);
  EXPECT_EQ(frm.ExportsCaption(), "Exports: 4294967295");
  EXPECT_EQ(frm.VersionText(), "Export names are damaged.");
  EXPECT_EQ(frm.ExportCount(), 0u);
}

namespace {

// The exit status is 124 when stopped at 10 seconds.
using JsonRun = ostrintest::CommandRun;

JsonRun RunJson(const std::string& path) { return ostrintest::RunReportJson(OSTRIN_REPORT_BIN, path); }

// What llvm-cxxfilt-14 makes of `name`.
std::string CxxFilt(const std::string& name) {
  std::string out = ostrintest::RunCommand("/usr/bin/llvm-cxxfilt-14 '" + name + "'").out;
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

// Every export and import entry of a --json line.
std::vector<nlohmann::json> Entries(const nlohmann::json& doc) {
  std::vector<nlohmann::json> entries;
  if (doc["exports"].is_object())
    for (const auto& e : doc["exports"]["entries"]) entries.push_back(e);
  for (const auto& dll : doc["imports"])
    for (const auto& e : dll["entries"]) entries.push_back(e);
  return entries;
}

}  // namespace

TEST(Costs, ANameThatDemanglesToGigabytesIsLeftAsItIsWhereverItIsListed) {
  // One name of 9 doubling steps demangles to 25 KB and is written; one of
  // 30 steps, 333 characters, would demangle to gigabytes (two minutes and
  // 2 GiB before the demangler bounded its text) and is left as it is, in
  // a file of 2 KB.
  struct Case {
    petest::ListedAs as;
    const char* what;
  };
  const Case cases[] = {
      {petest::ListedAs::Export, "export"},
      {petest::ListedAs::Import, "import"},
      {petest::ListedAs::DelayLoadImport, "delay-load import"},
  };
  const std::string written = petest::DoublingMangledName(9);
  const std::string reference = CxxFilt(written);
  ASSERT_GT(reference.size(), 20'000u) << "llvm-cxxfilt-14 is missing";
  TempDir dir;
  for (const Case& c : cases) {
    for (const unsigned steps : {9u, 30u}) {
      const std::string name = petest::DoublingMangledName(steps);
      const std::string path = dir.Write("doubling.dll", petest::ListingName(name, c.as).bytes);
      const JsonRun r = RunJson(path);
      const std::string what = std::string(c.what) + ", " + std::to_string(steps) + " steps";
      ASSERT_EQ(r.status, 0) << what;
      EXPECT_LE(r.out.size(), JsonOutputBound(StoredBytes(path))) << what;
      const std::vector<nlohmann::json> entries = Entries(nlohmann::json::parse(r.out));
      ASSERT_EQ(entries.size(), 1u) << what;
      EXPECT_EQ(entries[0]["name"], name) << what;
      if (steps == 9)
        EXPECT_EQ(entries[0].value("demangled", ""), reference) << what;
      else
        EXPECT_FALSE(entries[0].contains("demangled")) << what;
    }
  }
}

TEST(Costs, ANameNamedByEveryEntryIsDemangledWhileTheReportsBudgetLasts) {
  // 100,000 export name table entries in 600 KB, each naming one name: of
  // 8 steps (12.7 KB of text, written until the budget of 8 characters per
  // stored byte and 1 MiB is spent), or of 12 steps (204 KB, more than one
  // name may take: never written). Before the budget, the 12-step file
  // wrote 1.7 GB.
  TempDir dir;
  for (const unsigned steps : {8u, 12u}) {
    const std::string name = petest::DoublingMangledName(steps);
    const std::string path = dir.Write("shared.dll", petest::SharedExportName(100'000, name).bytes);
    const uint64_t stored = StoredBytes(path);
    const JsonRun r = RunJson(path);
    ASSERT_TRUE(r.status == 0 || r.status == 3) << steps << " steps: status " << r.status;
    EXPECT_LE(r.out.size(), JsonOutputBound(stored)) << steps << " steps";
    const std::vector<nlohmann::json> entries = Entries(nlohmann::json::parse(r.out));
    ASSERT_GT(entries.size(), 10'000u) << steps << " steps";
    uint64_t text = 0;
    size_t demangled = 0;
    for (const nlohmann::json& e : entries) {
      ASSERT_EQ(e["name"], name);
      if (e.contains("demangled")) {
        ++demangled;
        text += e["demangled"].get<std::string>().size();
      }
    }
    EXPECT_LE(text, ostrin::Demangler::kPerStoredByte * stored + ostrin::Demangler::kSlack) << steps << " steps";
    if (steps == 8) {
      EXPECT_GT(demangled, 100u);
      EXPECT_LT(demangled, entries.size());
      EXPECT_EQ(entries[0]["demangled"], CxxFilt(name));
    } else {
      EXPECT_EQ(demangled, 0u);
    }
  }
}
