// Hostile and malformed files: the named files of the corpus of odd
// PE files, images damaged in ways the reader tests do not cover, files that
// shrink or change while they are read, special files given to the command
// line, and the memory one file may cost.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "inspect/GetExports.h"
#include "inspect/GetImports.h"
#include "inspect/GetVersionInfo.h"
#include "inspect/Pipeline.h"
#include "model/MemoryWindow.h"
#include "pe/ByteSource.h"
#include "pe/Exports.h"
#include "pe/Image.h"
#include "report/Demangle.h"
#include "report/Report.h"
#include "support/basQuandel.h"
#include "support/pe_builder.h"
#include "support/test_files.h"
#include "support/worst_cases.h"

using namespace ostrin;
using ostrintest::Pick;
using ostrintest::TempDir;
using petest::Image;
using petest::ImportDll;
using petest::ImportFunction;
using petest::PeBuilder;
using Rows = std::vector<std::string>;

namespace {

// ---- helpers ----------------------------------------------------------------

const std::filesystem::path kOddities = OSTRIN_ODDITIES;

// The corpus is part of the repository: a test that finds it missing fails.
#define REQUIRE_ODDITIES() ASSERT_TRUE(std::filesystem::is_directory(kOddities)) << kOddities << " is missing"

std::string Oddity(const std::string& name) { return (kOddities / name).string(); }

Rows ImportRowTexts(const QuandelWindow& frm) {
  Rows rows;
  for (size_t i = 0; i < frm.ImportCount(); ++i)
    rows.push_back(frm.ImportText(i, 0) + " (" + frm.ImportText(i, 1) + ")");
  return rows;
}

Rows ExportRows(const QuandelWindow& frm) {
  Rows rows;
  for (size_t i = 0; i < frm.ExportCount(); ++i) rows.push_back(frm.ExportText(i));
  return rows;
}

bool IsPrefix(const Rows& part, const Rows& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// What the export and import walks make of a file, each run on its own so
// that both status lines can be seen.
struct Lists {
  Rows exports;
  std::string exportStatus;
  std::string exportsCaption;
  Rows imports;
  std::string importStatus;
  std::string importsCaption;
};

Lists ReadLists(const std::string& path) {
  MemoryWindow e, i;
  GetExports(e, path);
  GetImports(i, path);
  return {ExportRows(e), e.VersionText(), e.ExportsCaption(), ImportRowTexts(i), i.VersionText(), i.ImportsCaption()};
}

// The imports caption counts the rows shown: "Imports: n", or "Imports"
// when no walk took place and nothing is shown.
void ExpectImportsCaptionCounts(const std::string& caption, size_t rows, const std::string& what) {
  if (caption == kImportsCaption)
    EXPECT_EQ(rows, 0u) << what;
  else
    EXPECT_EQ(caption, "Imports: " + std::to_string(rows)) << what;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The header summary GetPEFileChars writes for these header values, up to
// the image base.
std::string HeaderSummary(uint16_t characteristics, const std::string& imageBaseHex) {
  std::string flags = GetFileCharsText(characteristics);
  return "\r\nFILE CHARACTERISTICS:\r\n" + flags + "\r\nBase Address: &H" + imageBaseHex;
}

const Rows kExitAndPrintf = {"ExitProcess (kernel32.dll)", "printf (msvcrt.dll)"};

}  // namespace

// ---- the corpus of odd PE files ---------------------------------------------
//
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

// ---- images damaged by the builder ------------------------------------------

namespace {

const Rows kExports = {"Alpha", "Beta"};
const Rows kImports = {"Sleep (KERNEL32.dll)", "ExitProcess (KERNEL32.dll)"};

// Sections in table order: .text (0), .edata (1), .idata (2), .junk (3).
Image Template() {
  return PeBuilder()
      .section(".text", {1})
      .exports(kExports)
      .imports({{"KERNEL32.dll", {{"Sleep"}, {"ExitProcess"}}}})
      .section(".junk", std::vector<uint8_t>(0x200, 0xCC))
      .build();
}

uint64_t SectionHeader(const Image& img, int index) { return img.where("sechdr." + std::to_string(index)); }
// Section header fields, from the start of the header.
constexpr uint64_t kVirtualAddress = 12;
constexpr uint64_t kSizeOfRawData = 16;
constexpr uint64_t kPointerToRawData = 20;
// Optional header fields.
constexpr uint64_t kSectionAlignment = 32;
constexpr uint64_t kFileAlignment = 36;
constexpr uint64_t kSizeOfHeadersField = 60;

// How the section names of a damaged image relate to the template's.
enum class Names { kSame, kHeadingOnly, kNoHeading, kAny };

}  // namespace

TEST(MalformedImages, HeadersAndSectionTablesThatLie) {
  struct Case {
    const char* what;
    std::function<void(Image&)> damage;
    Names names;
    Rows exports;
    const char* exportStatus;
    Rows imports;
    const char* importStatus;
  };
  const char* kExportDamage = "Export directory is damaged.";
  const char* kImportDamage = "Import table is damaged.";
  const std::vector<Case> cases = {
      {"SizeOfOptionalHeader 0xFFFF puts the section table past the end of the file",
       [](Image& i) { i.put16(i.where("coff") + 16, 0xFFFF); },
       Names::kSame,
       {},
       kExportDamage,
       {},
       kImportDamage},
      // Without sections the loader maps the file flat: the directories'
      // RVAs are file offsets past the end of the file, in the zeros the
      // image continues with, so both tables are empty.
      {"NumberOfSections 0: a flat image whose tables are zeros",
       [](Image& i) { i.put16(i.where("coff") + 2, 0); },
       Names::kHeadingOnly,
       {},
       "",
       {},
       ""},
      {"NumberOfSections 0xFFFF, the table running on into the section data and past the end",
       [](Image& i) { i.put16(i.where("coff") + 2, 0xFFFF); }, Names::kAny, kExports, "", kImports, ""},
      {"NumberOfRvaAndSizes 17: the directories in use are still read",
       [](Image& i) { i.put32(i.where("datadir") - 4, 17); }, Names::kAny, kExports, "", kImports, ""},
      {"NumberOfRvaAndSizes 0x7FFFFFFF: the section names lie past the end of the file",
       [](Image& i) { i.put32(i.where("datadir") - 4, 0x7FFFFFFF); }, Names::kHeadingOnly, kExports, "", kImports, ""},
      {"NumberOfRvaAndSizes 0xFFFFFFFF is no positive count: no section names",
       [](Image& i) { i.put32(i.where("datadir") - 4, 0xFFFFFFFF); }, Names::kNoHeading, kExports, "", kImports, ""},
      {"SectionAlignment and FileAlignment 0: a flat image whose tables are zeros, never divided by",
       [](Image& i) {
         i.put32(i.where("opt") + kSectionAlignment, 0);
         i.put32(i.where("opt") + kFileAlignment, 0);
       },
       Names::kSame,
       {},
       "",
       {},
       ""},
      {"SizeOfRawData 0xFFFFFFFF of the import section still maps its start",
       [](Image& i) { i.put32(SectionHeader(i, 2) + kSizeOfRawData, 0xFFFFFFFF); }, Names::kSame, kExports, "",
       kImports, ""},
      // The loader reads no more raw data than the section's size in memory.
      {"SizeOfRawData 0xFFFFFFFF of the export section stops at its size in memory",
       [](Image& i) { i.put32(SectionHeader(i, 1) + kSizeOfRawData, 0xFFFFFFFF); }, Names::kSame, kExports, "",
       kImports, ""},
      {"PointerToRawData 0xFFFFFE00 of the export section points past the end",
       [](Image& i) { i.put32(SectionHeader(i, 1) + kPointerToRawData, 0xFFFFFE00); },
       Names::kSame,
       {},
       kExportDamage,
       kImports,
       ""},
      {"PointerToRawData + SizeOfRawData of the import section past 2^32",
       [](Image& i) {
         i.put32(SectionHeader(i, 2) + kPointerToRawData, 0xFFFFFE00);
         i.put32(SectionHeader(i, 2) + kSizeOfRawData, 0x400);
       },
       Names::kSame,
       kExports,
       "",
       {},
       kImportDamage},
      {"VirtualAddress + SizeOfRawData of the first section past 2^32 does not wrap onto the others",
       [](Image& i) {
         i.put32(SectionHeader(i, 0) + kVirtualAddress, 0xFFFFF000);
         i.put32(SectionHeader(i, 0) + kSizeOfRawData, 0x10000);
       },
       Names::kSame, kExports, "", kImports, ""},
      {"a first section without raw data at the export RVA holds zeros there: no exports",
       [](Image& i) {
         i.put32(SectionHeader(i, 0) + kVirtualAddress, i.get32(SectionHeader(i, 1) + kVirtualAddress));
         i.put32(SectionHeader(i, 0) + kSizeOfRawData, 0);
       },
       Names::kSame,
       {},
       "",
       kImports,
       ""},
      {"an earlier section over the import RVAs wins: its zeros end the table at once",
       [](Image& i) {
         i.put32(SectionHeader(i, 0) + kVirtualAddress, i.get32(SectionHeader(i, 2) + kVirtualAddress));
         i.put32(SectionHeader(i, 0) + kSizeOfRawData, 0x200);
         i.put32(SectionHeader(i, 0) + kPointerToRawData, 0x300);  // header padding, all zero
       },
       Names::kSame,
       kExports,
       "",
       {},
       ""},
      {"a later section over the import RVAs loses",
       [](Image& i) {
         i.put32(SectionHeader(i, 3) + kVirtualAddress, i.get32(SectionHeader(i, 2) + kVirtualAddress));
         i.put32(SectionHeader(i, 3) + kPointerToRawData, 0x300);
       },
       Names::kSame, kExports, "", kImports, ""},
  };
  TempDir dir;
  const std::string templateDetails = Pick(dir.Write("template.dll", Template().bytes)).DetailsText();
  const size_t heading = templateDetails.find("\r\nSECTION NAMES:");
  ASSERT_NE(heading, std::string::npos);
  const std::string withHeading = templateDetails.substr(0, heading + 16);
  for (const Case& c : cases) {
    Image img = Template();
    c.damage(img);
    const std::string path = dir.Write("damaged.dll", img.bytes);
    const MemoryWindow frm = Pick(path);
    const std::string& details = frm.DetailsText();
    switch (c.names) {
      case Names::kSame:
        EXPECT_EQ(details, templateDetails) << c.what;
        break;
      case Names::kHeadingOnly:
        EXPECT_EQ(details, withHeading) << c.what;
        break;
      case Names::kNoHeading:
        EXPECT_EQ(details, templateDetails.substr(0, heading)) << c.what;
        break;
      case Names::kAny:
        EXPECT_TRUE(details.starts_with(withHeading)) << c.what;
        break;
    }
    const Lists l = ReadLists(path);
    EXPECT_EQ(l.exports, c.exports) << c.what;
    EXPECT_EQ(l.exportStatus, c.exportStatus) << c.what;
    EXPECT_EQ(l.imports, c.imports) << c.what;
    EXPECT_EQ(l.importStatus, c.importStatus) << c.what;
    ExpectImportsCaptionCounts(l.importsCaption, l.imports.size(), c.what);
  }
}

TEST(MalformedImages, RvasInsideTheHeadersFollowSizeOfHeaders) {
  // An image whose import table lies in the header padding. Without
  // sections the loader maps the file flat and every RVA is its own file
  // offset. With one at 0x1000, an RVA below SizeOfHeaders is its own file
  // offset, and the rest of the headers' page is zeros.
  enum class Layout { kFlat, kSectionAbove, kSectionOver };
  const auto build = [](uint32_t sizeOfHeaders, Layout layout) {
    PeBuilder b;
    if (layout != Layout::kFlat) b.section(".zero", std::vector<uint8_t>(0x400));
    const bool sectionOverHeaders = layout == Layout::kSectionOver;
    Image i = b.directory(pe::data_directory::kImport, 0x200, 40).build();
    i.put32(0x200, 0x240);  // OriginalFirstThunk
    i.put32(0x20C, 0x260);  // Name
    i.put32(0x210, 0x240);  // FirstThunk; the next descriptor is all zero
    i.put32(0x240, 0x280);  // lookup entry -> hint/name, then a zero entry
    i.putBytes(0x260, std::string("K.dll\0", 6));
    i.putBytes(0x280, std::string("\0\0Sleep\0", 8));
    i.put32(i.where("opt") + kSizeOfHeadersField, sizeOfHeaders);
    if (sectionOverHeaders) i.put32(i.where("sechdr.0") + kVirtualAddress, 0);
    return i;
  };
  struct Case {
    const char* what;
    uint32_t sizeOfHeaders;
    Layout layout;
    Rows rows;
    const char* status;
  };
  const Case cases[] = {
      {"everything below SizeOfHeaders", 0x400, Layout::kSectionAbove, {"Sleep (K.dll)"}, ""},
      {"the hint/name entry ends just below SizeOfHeaders", 0x288, Layout::kSectionAbove, {"Sleep (K.dll)"}, ""},
      {"the name runs past SizeOfHeaders into the zeros of the headers' page",
       0x284,
       Layout::kSectionAbove,
       {"Sl (K.dll)"},
       ""},
      {"the descriptors start at SizeOfHeaders: the zeros after it end the table",
       0x200,
       Layout::kSectionAbove,
       {},
       ""},
      {"SizeOfHeaders 0 maps no headers", 0, Layout::kSectionAbove, {}, "Import table is damaged."},
      {"a section over the same RVAs wins: its zeros end the table", 0x400, Layout::kSectionOver, {}, ""},
      {"no sections: the file is mapped flat, whatever SizeOfHeaders says",
       0x200,
       Layout::kFlat,
       {"Sleep (K.dll)"},
       ""},
      {"no sections and SizeOfHeaders 0", 0, Layout::kFlat, {"Sleep (K.dll)"}, ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.Write("h.exe", build(c.sizeOfHeaders, c.layout).bytes);
    const Lists l = ReadLists(path);
    EXPECT_EQ(l.imports, c.rows) << c.what;
    EXPECT_EQ(l.importStatus, c.status) << c.what;
    EXPECT_EQ(l.importsCaption, "Imports: " + std::to_string(c.rows.size())) << c.what;
  }
}

TEST(MalformedImages, AnyCutOfTheHeadersGivesAReport) {
  // Cut the template at every 4th byte up to the end of its headers: a file
  // with the whole signature is a PE, one without is none, and none lists
  // anything, since every table lies behind the headers.
  const Image full = Template();
  const uint64_t signatureEnd = full.where("nt") + 4;
  TempDir dir;
  for (uint64_t cut = 0; cut <= 0x400; cut += 4) {
    Image img = full;
    img.truncate(cut);
    MemoryWindow frm = Pick(dir.Write("cut.dll", img.bytes));
    const bool isPe = frm.DetailsText() != "\r\nFILE CHARACTERISTICS:\r\n   No PE signature";
    EXPECT_EQ(isPe, cut >= signatureEnd) << cut;
    EXPECT_EQ(frm.ExportCount() + frm.ImportCount(), 0u) << cut;
    EXPECT_TRUE(ReportText(frm).starts_with(frm.Caption() + "\r\n**********\r\n")) << cut;
  }
}

TEST(MalformedImages, AnImportTableWithoutTerminatorEndsAtTheEndOfTheFile) {
  // The lookup table of the last DLL is moved to the file's last 4 bytes,
  // and the file is cut there, short of the raw data its last section
  // declares: the one entry is listed, then the file ends before a zero
  // entry. (Past the raw data a section declares, memory holds zeros, which
  // would end the table.)
  Image img = Template();
  const uint64_t last = img.bytes.size() - 8;
  img.put32(last, img.get32(img.where("import.lookup.0")));
  img.put32(img.where("import.desc.0"), img.rvaOf(last));
  img.put32(img.where("import.desc.0") + 16, img.rvaOf(last));
  img.truncate(last + 4);
  TempDir dir;
  const Lists l = ReadLists(dir.Write("t.dll", img.bytes));
  EXPECT_EQ(l.imports, Rows{"Sleep (KERNEL32.dll)"});
  EXPECT_EQ(l.importStatus, "Import table is damaged.");
}

TEST(SectionMap, EarlierSectionsOwnTheirOverlapAndLaterOnesTheRest) {
  struct Section {
    uint64_t va, size, raw;
    uint64_t fileSize = UINT64_MAX;  // all of `size` unless given
  };
  // An RVA inside a section but past its file data: zeros in memory.
  constexpr uint64_t kZeros = UINT64_MAX;
  struct Case {
    const char* what;
    std::vector<Section> sections;
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> lookups;  // rva -> file offset
  };
  const std::vector<Case> cases = {
      {"disjoint",
       {{0x1000, 0x200, 0x400}, {0x2000, 0x100, 0x600}},
       {{0x1000, 0x400}, {0x11FF, 0x5FF}, {0x1200, std::nullopt}, {0x2080, 0x680}, {0x2100, std::nullopt}}},
      {"the same range twice: the first wins",
       {{0x1000, 0x200, 0x400}, {0x1000, 0x200, 0x800}},
       {{0x1000, 0x400}, {0x11FF, 0x5FF}}},
      {"a later section reaching past an earlier one owns only the part after it",
       {{0x1000, 0x200, 0x400}, {0x1100, 0x200, 0x800}},
       {{0x1100, 0x500}, {0x11FF, 0x5FF}, {0x1200, 0x900}, {0x12FF, 0x9FF}}},
      {"a later section around an earlier one owns both sides",
       {{0x1100, 0x100, 0x400}, {0x1000, 0x300, 0x800}},
       {{0x1000, 0x800}, {0x10FF, 0x8FF}, {0x1100, 0x400}, {0x1200, 0xA00}, {0x1100, 0x400}, {0x1300, std::nullopt}}},
      {"a zero-size section owns nothing", {{0x1000, 0, 0x400}, {0x1000, 0x100, 0x800}}, {{0x1000, 0x800}}},
      {"a section ending past 2^32 does not wrap to RVA 0",
       {{0xFFFFF000, 0xFFFFFFFF, 0x400}},
       {{0, std::nullopt}, {0xFFF, std::nullopt}, {0xFFFFF000, 0x400}, {0xFFFFFFFF, 0x1400 - 1}}},
      {"past its file data a section holds zeros, up to its size in memory",
       {{0x1000, 0x1000, 0x400, 0x200}},
       {{0x11FF, 0x5FF}, {0x1200, kZeros}, {0x1FFF, kZeros}, {0x2000, std::nullopt}}},
      {"an earlier section's zeros are its own, not a later section's file data",
       {{0x1000, 0x1000, 0x400, 0x100}, {0x1000, 0x2000, 0x800}},
       {{0x10FF, 0x4FF}, {0x1100, kZeros}, {0x2000, 0x1800}}},
  };
  for (const Case& c : cases) {
    pe::SectionMap map;
    for (const Section& s : c.sections) map.Add(s.va, s.size, std::min(s.size, s.fileSize), s.raw);
    for (const auto& [rva, expected] : c.lookups) {
      // The shortcut through the segment of the last hit, taken before the
      // lookup (that segment is the one of the RVA before): when it answers,
      // it answers as the lookup does.
      uint64_t shortcut = 0;
      const uint64_t run = map.LastFileRun(rva, shortcut);
      const auto place = map.Find(rva);
      std::optional<uint64_t> found;
      if (place) found = place->inFile ? place->offset : kZeros;
      EXPECT_EQ(found, expected) << c.what << ", RVA " << rva;
      const bool inFile = place && place->inFile;
      if (run != 0) {
        EXPECT_TRUE(inFile) << c.what << ", RVA " << rva;
        if (inFile) {
          EXPECT_EQ(std::make_pair(shortcut, run), std::make_pair(place->offset, place->run)) << c.what;
        }
      }
      // Right after the lookup it answers for every RVA in file data, and
      // for no other.
      uint64_t after = 0;
      EXPECT_EQ(map.LastFileRun(rva, after), inFile ? place->run : 0) << c.what << ", RVA " << rva;
      if (inFile) {
        EXPECT_EQ(after, place->offset) << c.what << ", RVA " << rva;
      }
    }
  }
}

// ---- files that change while they are read -----------------------------------

namespace {

// A window that cuts its file to `cut` bytes when the pick writes to it for
// the `when`-th time: the file shrinks between the routines and inside them.
class ShrinkingWindow : public MemoryWindow {
 public:
  ShrinkingWindow(const std::string& path, int when, uint64_t cut)
      : MemoryWindow(std::filesystem::path(path).parent_path().string(),
                     std::filesystem::path(path).filename().string()),
        path_(path),
        when_(when),
        cut_(cut) {}

  void SetVersionText(const std::string& t) override {
    Tick();
    MemoryWindow::SetVersionText(t);
  }
  void SetDetailsText(const std::string& t) override {
    Tick();
    MemoryWindow::SetDetailsText(t);
  }
  void SetExportsCaption(const std::string& t) override {
    Tick();
    MemoryWindow::SetExportsCaption(t);
  }
  void SetImportsCaption(const std::string& t) override {
    Tick();
    MemoryWindow::SetImportsCaption(t);
  }
  void ClearExports() override {
    Tick();
    MemoryWindow::ClearExports();
  }
  void ClearImports() override {
    Tick();
    MemoryWindow::ClearImports();
  }
  void AddExports(NameList names) override {
    Tick();
    MemoryWindow::AddExports(std::move(names));
  }
  void AddImports(ImportRows rows) override {
    Tick();
    MemoryWindow::AddImports(std::move(rows));
  }
  int writes() const { return writes_; }

 private:
  void Tick() {
    if (++writes_ == when_) {
      ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(cut_)), 0);
    }
  }
  std::string path_;
  int when_;
  uint64_t cut_;
  int writes_ = 0;
};

}  // namespace

TEST(ChangingFiles, AFileCutBetweenOrInsideTheRoutinesGivesAReportOfWhatItHeld) {
  // Exports and imports sit past the first 64 KiB block, so some are read
  // after the cut and some before.
  const Image full = PeBuilder()
                         .section(".text", {1})
                         .section(".pad", std::vector<uint8_t>(0x12000, 0xCC))
                         .exports(kExports)
                         .imports({{"KERNEL32.dll", {{"Sleep"}, {"ExitProcess"}}}})
                         .build();
  TempDir dir;
  const std::string path = dir.path() / "shrink.dll";
  ShrinkingWindow count(path, 0, 0);
  full.writeTo(path);
  File1_Click(count);
  ASSERT_EQ(ExportRows(count), kExports);
  ASSERT_EQ(ImportRowTexts(count), kImports);
  const std::vector<uint64_t> cuts = {0,
                                      0x40,
                                      full.where("nt") + 2,
                                      0x400,
                                      full.where("export.dir") + 8,
                                      full.where("import.desc"),
                                      full.bytes.size() - 1};
  for (int when = 1; when <= count.writes(); ++when) {
    for (uint64_t cut : cuts) {
      full.writeTo(path);
      ShrinkingWindow frm(path, when, cut);
      EXPECT_EQ(File1_Click(frm), 0) << when << " " << cut;
      EXPECT_TRUE(ReportText(frm).starts_with("vokOstrin: " + path + "\r\n**********\r\n")) << when << " " << cut;
      EXPECT_TRUE(IsPrefix(ExportRows(frm), kExports)) << when << " " << cut;
      EXPECT_TRUE(IsPrefix(ImportRowTexts(frm), kImports)) << when << " " << cut;
      ExpectImportsCaptionCounts(frm.ImportsCaption(), frm.ImportCount(), std::to_string(when));
      EXPECT_FALSE(frm.VersionText().starts_with("Error in ")) << frm.VersionText();
    }
  }
}

TEST(ChangingFiles, AFileRewrittenWhileItIsReadNeverShowsForeignRows) {
  // Another thread keeps cutting the file short and writing it back whole;
  // every pick sees some mix of the image and missing bytes, so whatever it
  // lists must be the start of the image's own lists. The cuts fall on page
  // boundaries: a cut inside a page makes the kernel zero the rest of that
  // page, and a read copying the page at that moment returns zeros that the
  // file never held, which no reader can tell from data.
  const Image full = PeBuilder()
                         .section(".text", {1})
                         .exports(kExports)
                         .section(".pad", std::vector<uint8_t>(0x24000, 0xCC))
                         .imports({{"KERNEL32.dll", {{"Sleep"}, {"ExitProcess"}}}})
                         .build();
  TempDir dir;
  const std::string path = dir.path() / "busy.dll";
  full.writeTo(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // So no cut falls inside a name either (that would list the name as far as
  // the file goes, which is right, but not one of the image's own rows).
  const auto onOnePage = [&](const std::string& key, size_t size) {
    return full.where(key) / page == (full.where(key) + size - 1) / page;
  };
  ASSERT_TRUE(onOnePage("export.name.0", 6) && onOnePage("export.name.1", 5) && onOnePage("import.dllname.0", 13) &&
              onOnePage("import.hintname.0.0", 2 + 6) && onOnePage("import.hintname.0.1", 2 + 12));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint64_t k = 0; !stop; ++k) {
      const uint64_t cut = (k * 7919) % full.bytes.size() / page * page;
      if (::ftruncate(fd, static_cast<off_t>(cut)) != 0) break;
      for (size_t done = 0; done < full.bytes.size();) {
        const ssize_t n = ::pwrite(fd, full.bytes.data() + done, full.bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
  });
  // Stops the writer and closes its file on every way out, a failed ASSERT
  // included.
  struct StopWriter {
    std::atomic<bool>& stop;
    std::thread& writer;
    int fd;
    ~StopWriter() {
      stop = true;
      writer.join();
      ::close(fd);
    }
  } const stopWriter{stop, writer, fd};
  const auto start = std::chrono::steady_clock::now();
  int picks = 0;
  for (; picks < 2000 && SecondsSince(start) < 2.0; ++picks) {
    MemoryWindow frm = Pick(path);
    ASSERT_TRUE(ReportText(frm).starts_with("vokOstrin: " + path + "\r\n")) << picks;
    ASSERT_TRUE(IsPrefix(ExportRows(frm), kExports)) << picks;
    ASSERT_TRUE(IsPrefix(ImportRowTexts(frm), kImports)) << picks;
    ASSERT_FALSE(frm.VersionText().starts_with("Error in ")) << frm.VersionText();
  }
  EXPECT_GT(picks, 10);
}

// ---- special files on the command line ----------------------------------------

namespace {

using CliRun = ostrintest::CommandRun;

// ostrin-report on `path`, stopped after 10 seconds if it has not ended
// (its status is then timeout's 124).
CliRun RunReport(const std::string& path) {
  return ostrintest::RunCommand(std::string("timeout 10 '") + OSTRIN_REPORT_BIN + "' -- '" + path + "' 2>/dev/null");
}

std::string ErrorBlock(int err) {
  return "\r\n**********\r\nError " + std::to_string(err) + ": " + std::strerror(err) + "\r\n**********\r\n";
}

}  // namespace

TEST(SpecialFiles, TheCommandLineGivesAnErrorTextAtOnce) {
  TempDir dir;
  const auto at = [&](const char* name) { return (dir.path() / name).string(); };
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(at("socket").size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, at("socket").c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  std::filesystem::create_directory(at("folder.dll"));
  std::filesystem::create_symlink(at("nowhere.dll"), at("dangling.dll"));
  std::filesystem::create_symlink(at("loop2.dll"), at("loop1.dll"));
  std::filesystem::create_symlink(at("loop1.dll"), at("loop2.dll"));
  std::filesystem::create_symlink(at("fifo"), at("link-to-fifo.dll"));

  struct Case {
    std::string path;
    int err;
  };
  const std::vector<Case> cases = {
      {at("fifo"), ESPIPE},  // no writer: a blocking open would wait for ever
      {at("link-to-fifo.dll"), ESPIPE},
      {at("socket"), ENXIO},
      {"/dev/zero", ENODEV},  // endless
      {"/dev/null", ENODEV},
      {at("folder.dll"), EISDIR},
      {at("dangling.dll"), ENOENT},
      {at("loop1.dll"), ELOOP},
  };
  for (const Case& c : cases) {
    const CliRun r = RunReport(c.path);
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_NE(r.out.find(ErrorBlock(c.err)), std::string::npos) << c.path << ":\n" << r.out;
  }
  ::close(sock);
}

TEST(SpecialFiles, AnUnreadableFileGivesPermissionDenied) {
  TempDir dir;
  const std::string path = dir.Write("locked.dll", Template().bytes);
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Root reads any file whatever its mode; the pick then runs in a child
  // that has given up root for an ordinary user.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
    if (::access(path.c_str(), R_OK) == 0) _exit(4);  // still able to read it
    MemoryWindow frm(dir.path().string(), "locked.dll");
    const int rc = File1_Click(frm);
    const std::string report = ReportText(frm);
    const bool written = ::write(out[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    _exit(written ? (rc == EACCES ? 0 : 5) : 6);
  }
  ::close(out[1]);
  std::string report;
  std::array<char, 4096> buf;
  ssize_t n;
  while ((n = ::read(out[0], buf.data(), buf.size())) > 0) report.append(buf.data(), static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4) GTEST_SKIP() << "cannot give up the right to read the file";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(report.find(ErrorBlock(EACCES)), std::string::npos) << report;
}

// ---- memory ---------------------------------------------------------------------

// AddressSanitizer's shadow memory and quarantine are no measure of what a
// pick costs: the sanitizer build leaves the memory test out.
#if defined(__SANITIZE_ADDRESS__)
#define OSTRIN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTRIN_ADDRESS_SANITIZER 1
#endif
#endif
namespace {

// What the file stores on disk: a sparse file's holes store nothing.
uint64_t StoredBytes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return std::min<uint64_t>(static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_blocks) * 512);
}

}  // namespace

#ifndef OSTRIN_ADDRESS_SANITIZER

namespace {

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

struct MemoryUse {
  long growthKb = -1;  // peak resident size during the pick, above what it was before
  std::string status;  // the status line after the pick
};

// Picks `path` in a child process whose address space is limited, so that
// a runaway allocation fails there instead of here, and measures how far
// its peak resident size rose.
MemoryUse MeasurePick(const std::string& path, uint64_t limitBytes) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) {
    ::close(out[0]);
    const rlimit as{limitBytes + static_cast<rlim_t>(StatusKb("VmSize:")) * 1024,
                    limitBytes + static_cast<rlim_t>(StatusKb("VmSize:")) * 1024};
    ::setrlimit(RLIMIT_AS, &as);
    const long before = StatusKb("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    MemoryWindow frm = Pick(path);
    const std::string report = ReportText(frm);
    const std::string line = std::to_string(StatusKb("VmHWM:") - before) + " " + frm.VersionText();
    _exit(::write(out[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1);
  }
  ::close(out[1]);
  std::string line;
  std::array<char, 4096> buf;
  ssize_t n;
  while ((n = ::read(out[0], buf.data(), buf.size())) > 0) line.append(buf.data(), static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  MemoryUse m;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || line.empty()) return m;
  m.growthKb = std::stol(line);
  m.status = line.substr(line.find(' ') + 1);
  return m;
}

}  // namespace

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
  files.emplace_back("manyimportsW7.exe", Oddity("manyimportsW7.exe"));
  files.emplace_back("65535sects.exe", Oddity("65535sects.exe"));

  for (const auto& [what, path] : files) {
    const uint64_t stored = StoredBytes(path);
    const uint64_t boundKb = ((uint64_t{64} << 20) + 16 * stored) / 1024;
    const MemoryUse m = MeasurePick(path, boundKb * 1024 * 4);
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
  pe::Image image;
  ASSERT_EQ(pe::OpenImage(img.bytes.data(), img.bytes.size(), image), 0);
  const pe::ExportTable t = pe::ReadExportTable(image);
  EXPECT_LE(t.entries.size(), img.bytes.size() / 4 + 1);
  EXPECT_GE(t.entries.size(), 0x400u);  // the first section's slots are all there
  ASSERT_FALSE(t.damage.empty());
  EXPECT_EQ(t.damage.front().part, pe::ExportTable::Part::AddressTable);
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

// ostrin-report --json on `path`, in a shell whose address space is limited
// to 1 GiB (outside the sanitizer build, whose shadow memory needs more),
// so that a run that wants more fails there, and stopped after 10 seconds
// if it has not ended.
JsonRun RunJson(const std::string& path) {
#ifdef OSTRIN_ADDRESS_SANITIZER
  const std::string limit;
#else
  const std::string limit = "ulimit -v 1048576; ";
#endif
  return ostrintest::RunCommand("bash -c \"" + limit + "exec timeout 10 '" + OSTRIN_REPORT_BIN + "' --json -- '" +
                                path + "'\" 2>/dev/null");
}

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

// What --json may write for a file, whatever its names demangle to: a
// constant and a multiple of what it stores (the rows a table's bytes
// list, each with its name, and the demangling budget of
// Demangler::kPerStoredByte characters a byte).
uint64_t JsonOutputBound(uint64_t stored) { return 64 * stored + (uint64_t{2} << 20); }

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
