// The corpus of odd PE files: what the reference readers list of its named
// files, and the reports of headers, counts and resource trees that lie.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "inspect/GetVersionInfo.h"
#include "inspect/Pipeline.h"
#include "model/MemoryWindow.h"
#include "report/Report.h"
#include "support/basQuandel.h"
#include "support/test_files.h"
#include "support/window_lists.h"

using namespace ostrin;
using ostrintest::ExpectImportsCaptionCounts;
using ostrintest::ExportRows;
using ostrintest::ImportRowTexts;
using ostrintest::Lists;
using ostrintest::Oddity;
using ostrintest::Pick;
using ostrintest::ReadLists;
using ostrintest::Rows;

namespace {

const std::filesystem::path kOddities = ostrintest::OdditiesDir();

// The corpus is part of the repository: a test that finds it missing fails.
#define REQUIRE_ODDITIES() ASSERT_TRUE(std::filesystem::is_directory(kOddities)) << kOddities << " is missing"

// The header summary GetPEFileChars writes for these header values, up to
// the image base.
std::string HeaderSummary(uint16_t characteristics, const std::string& imageBaseHex) {
  std::string flags = GetFileCharsText(characteristics);
  return "\r\nFILE CHARACTERISTICS:\r\n" + flags + "\r\nBase Address: &H" + imageBaseHex;
}

const Rows kExitAndPrintf = {"ExitProcess (kernel32.dll)", "printf (msvcrt.dll)"};

}  // namespace

// Expected rows come from python3-pefile and llvm-readobj-14 --coff-exports
// --coff-imports, on files where what they list agrees with each other (or
// the one that can read the file at all); never from Ostrin.

TEST(Oddities, ListsWhatTheReferenceReadersList) {
  REQUIRE_ODDITIES();
  struct Case {
    const char* file;
    Rows exports;
    Rows imports;
  };
  const Rows kWithResources = {"ExitProcess (kernel32.dll)", "FindResourceA (kernel32.dll)",
                               "LoadResource (kernel32.dll)", "printf (msvcrt.dll)"};
  const std::vector<Case> cases = {
      // Name pointer table order, not ordinal order.
      {"exports_order.exe",
       {"export", "zz", "export2"},
       {"LoadLibraryA (kernel32.dll)", "GetProcAddress (kernel32.dll)", "printf (msvcrt.dll)"}},
      // Forwarders that forward to each other are names like any other.
      {"dllfwloop.dll", {"ExitProcess", "LoopHere", "LoopOnceAgain", "GroundHogDay", "Ying", "Yang"}, {}},
      {"dllemptyexp.dll", {""}, {"printf (msvcrt.dll)"}},
      {"impbyord.exe", {}, {"printf (msvcrt.dll)"}},
      {"imports_mixed.exe", {}, {"ExitProcess (KernEl32)", "printf (mSVCrT)"}},
      {"imports_noext.exe", {}, {"ExitProcess (kernel32)", "printf (msvcrt)"}},
      {"imports_apimsW7.exe", {}, {"ExitProcess (API-MS-Win-Core-Localization-L1-1-0.dll)", "printf (msvcrt.dll)"}},
      {"imports_multidesc.exe", {}, {"printf (msvcrt.dll)", "ExitProcess (kernel32.dll)", "printf (MSVcrt)"}},
      // Its third descriptor has no Name, which ends the table for the
      // loader; pefile reads on (and lists "printf (MZ)" from it).
      {"imports_badterm.exe", {}, kExitAndPrintf},
      {"imports_noint.exe", {}, kExitAndPrintf},
      {"imports_nothunk.exe", {}, kExitAndPrintf},
      {"imports_iatindesc.exe", {}, kExitAndPrintf},
      {"imports_bogusIAT.exe", {}, kExitAndPrintf},
      {"imports_corruptedIAT.exe", {}, kExitAndPrintf},
      {"imports_nnIAT.exe", {}, kExitAndPrintf},
      {"bigSoRD.exe", {}, kExitAndPrintf},   // SizeOfRawData 0xFFFF0200
      {"secinsec.exe", {}, kExitAndPrintf},  // overlapping sections
      {"65535sects.exe", {}, kExitAndPrintf},
      {"tinynet.exe", {}, {"_CorExeMain (mscoree.dll)"}},  // NumberOfRvaAndSizes 2
      {"normal64.exe", {}, kExitAndPrintf},
      {"tls64.exe", {}, kExitAndPrintf},
      {"resourceloop.exe", {}, kWithResources},
      {"reshdr.exe", {}, kWithResources},
  };
  for (const Case& c : cases) {
    const MemoryWindow frm = Pick(Oddity(c.file));
    EXPECT_EQ(ExportRows(frm), c.exports) << c.file;
    EXPECT_EQ(ImportRowTexts(frm), c.imports) << c.file;
    ExpectImportsCaptionCounts(frm.ImportsCaption(), c.imports.size(), c.file);
    const Lists l = ReadLists(Oddity(c.file));
    EXPECT_EQ(l.exportStatus.find("damaged"), std::string::npos) << c.file << ": " << l.exportStatus;
    EXPECT_EQ(l.importStatus.find("damaged"), std::string::npos) << c.file << ": " << l.importStatus;
  }
}

TEST(Oddities, ImportsOnlyTheLoadedImageHoldsAreListedWhole) {
  REQUIRE_ODDITIES();
  // These images are laid out so that only the loader's view in memory
  // holds their import tables: mapped flat (low alignment, no sections,
  // SizeOfHeaders 0), a section's raw pointer that the loader rounds down
  // to a sector, a terminator or a descriptor in the zeros after a section's
  // or the headers' data, names past SizeOfRawData in the rest of the last
  // file-alignment unit. Windows loads each and imports what is listed here
  // (pefile agrees, except on imports_virtdesc.exe, which it cannot read, and
  // weirdsord.exe, whose DLL name it cuts at SizeOfRawData).
  const std::vector<std::pair<const char*, Rows>> cases = {
      {"imports_vterm.exe", kExitAndPrintf},     // terminator after the section's raw data
      {"imports_virtdesc.exe", kExitAndPrintf},  // first descriptor starts in the headers' zeros
      {"nullSOH-XP.exe", kExitAndPrintf},        // SizeOfOptionalHeader 0, flat
      {"virtsectblXP.exe", kExitAndPrintf},      // section table past the end of the file
      {"maxsecXP.exe", kExitAndPrintf},
      {"nosectionXP.exe", kExitAndPrintf},
      {"nosectionW7.exe", kExitAndPrintf},
      {"ibrelocW7.exe", kExitAndPrintf},
      {"tinyW7.exe", {"printf (msvcrt)"}},
      {"tinyW7x64.exe", {"printf (msvcrt.dll)"}},
      {"tinyW7_3264.exe", {"printf (msvcrt.dll)"}},
      {"duphead.exe", kExitAndPrintf},                // PointerToRawData 0x1FF reads from 0
      {"weirdsord.exe", kExitAndPrintf},              // PointerToRawData 0x201, the DLL name past SizeOfRawData
      {"tinygui.exe", {"MessageBoxA (user32.dll)"}},  // OriginalFirstThunk outside the image
  };
  for (const auto& [file, reference] : cases) {
    const Lists l = ReadLists(Oddity(file));
    EXPECT_EQ(l.imports, reference) << file;
    EXPECT_EQ(l.importStatus, "") << file;
    ExpectImportsCaptionCounts(l.importsCaption, l.imports.size(), file);
  }
}

TEST(Oddities, NotAPeFileGetsANotAPeReport) {
  REQUIRE_ODDITIES();
  for (const char* file : {"dosZMXP.exe", "icon.bin", "signature.bin"}) {
    MemoryWindow frm(kOddities.string(), file);
    EXPECT_EQ(File1_Click(frm), 0) << file;
    EXPECT_EQ(frm.DetailsText(), "\r\nFILE CHARACTERISTICS:\r\n   No PE signature") << file;
    EXPECT_EQ(frm.ExportsCaption(), kExportsCaption) << file;
    EXPECT_EQ(frm.ImportsCaption(), kImportsCaption) << file;
    EXPECT_TRUE(ReportText(frm).starts_with("vokOstrin: " + Oddity(file) + "\r\n")) << file;
  }
}

TEST(Oddities, TinyAndTruncatedHeadersGiveTheirHeaderSummary) {
  REQUIRE_ODDITIES();
  // Characteristics and ImageBase as pefile reads them; d_tiny.dll (61
  // bytes, one byte of e_lfanew) is too short for pefile, so its fields are
  // read by hand with the missing bytes as zero.
  struct Case {
    const char* file;
    uint16_t characteristics;
    const char* imageBase;
  };
  const Case cases[] = {
      {"d_tiny.dll", 0x2031, "0"},
      {"tinyXP.exe", 0x0102, "400000"},
      {"tinydllXP.dll", 0x2102, "3300000"},
      {"tinydrivXP.sys", 0x0102, "400000"},
      {"tiny.exe", 0x0002, "400000"},
      {"nullSOH-XP.exe", 0x0102, "400000"},
      {"virtsectblXP.exe", 0x0102, "400000"},
  };
  for (const Case& c : cases) {
    const MemoryWindow frm = Pick(Oddity(c.file));
    EXPECT_TRUE(frm.DetailsText().starts_with(HeaderSummary(c.characteristics, c.imageBase))) << c.file;
    EXPECT_EQ(frm.ExportCount(), 0u) << c.file;
  }
}

TEST(Oddities, HugeCountsGiveBoundedReports) {
  REQUIRE_ODDITIES();
  // 65535 sections: blank names, the imports of its one real section.
  MemoryWindow sects = Pick(Oddity("65535sects.exe"));
  EXPECT_TRUE(sects.DetailsText().ends_with(HeaderSummary(0x0102, "10000") + "\r\nSECTION NAMES:"));
  EXPECT_EQ(ImportRowTexts(sects), kExitAndPrintf);

  // About 1 MB of import descriptors without a terminator in the file: the
  // two real DLLs first, then rows bounded by what the file can hold.
  MemoryWindow many = Pick(Oddity("manyimportsW7.exe"));
  const Rows rows = ImportRowTexts(many);
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(Rows(rows.begin(), rows.begin() + 2), kExitAndPrintf);
  EXPECT_LE(rows.size(), std::filesystem::file_size(Oddity("manyimportsW7.exe")) / 4 + 1);
  EXPECT_EQ(many.ImportsCaption(), "Imports: " + std::to_string(rows.size()));
  // The report of that many rows is whole: the last row ends it.
  EXPECT_TRUE(ReportText(many).ends_with("\r\n" + rows.back() + "\r\n"));
  EXPECT_EQ(ReadLists(Oddity("manyimportsW7.exe")).importStatus, "Import table is damaged.");
}

TEST(Oddities, VeryLongExportNamesAreListedWhole) {
  REQUIRE_ODDITIES();
  // dllweirdexp.dll exports seven names, the first 131194 bytes long, all
  // as llvm-readobj lists them (pefile gives up on names this long). The
  // first ends in the 31 control characters 0x01 to 0x1F, each shown as
  // "\xNN", so the row is 3 * 31 characters longer than its bytes.
  const MemoryWindow frm = Pick(Oddity("dllweirdexp.dll"));
  const Rows names = ExportRows(frm);
  ASSERT_EQ(names.size(), 7u);
  const std::vector<size_t> lengths = {131194 + 3 * 31, 92, 92, 42, 42, 42, 92};
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i].size(), lengths[i]) << i;
  EXPECT_TRUE(names[0].starts_with(".00401000: 8BFF                           mov         edi,edi"));
  std::string controls;
  for (int c = 1; c < 0x20; ++c)
    controls += "\\x" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
  EXPECT_TRUE(names[0].ends_with("/\\" + controls + " "));
  EXPECT_EQ(names[4], " * Insert subliminal message here *       ");
  EXPECT_EQ(frm.ExportsCaption(), "Exports: 7");
  EXPECT_EQ(ImportRowTexts(frm), Rows{"printf (msvcrt.dll)"});
}

TEST(Oddities, ResourceTreesThatLoopOrLieEnd) {
  REQUIRE_ODDITIES();
  // A resource directory that leads back to itself, one with most values
  // 0xFF, one lying in the headers: none holds a version resource, so the
  // summary is left out and the status line says so.
  for (const char* file : {"resourceloop.exe", "d_resource.dll", "reshdr.exe"}) {
    MemoryWindow frm;
    GetVersionInfo(frm, Oddity(file));
    EXPECT_EQ(frm.DetailsText(), "") << file;
    EXPECT_EQ(frm.VersionText(), GetAPIErrorText(kErrorNoVersionResource)) << file;
  }
}
