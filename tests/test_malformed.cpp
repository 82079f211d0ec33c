// Images the builder damages in ways the reader tests do not cover: headers
// and section tables that lie, RVAs inside the headers, cut headers, an
// import table without its terminator, and which section owns an RVA where
// sections overlap.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "inspect/Pipeline.h"
#include "model/MemoryWindow.h"
#include "pe/Image.h"
#include "report/Report.h"
#include "support/pe_builder.h"
#include "support/template_image.h"
#include "support/test_files.h"
#include "support/window_lists.h"

using namespace ostrin;
using ostrintest::ExpectImportsCaptionCounts;
using ostrintest::Lists;
using ostrintest::Pick;
using ostrintest::ReadLists;
using ostrintest::Rows;
using ostrintest::TempDir;
using petest::Image;
using petest::kExports;
using petest::kFileAlignment;
using petest::kImports;
using petest::kPointerToRawData;
using petest::kSectionAlignment;
using petest::kSizeOfHeadersField;
using petest::kSizeOfRawData;
using petest::kVirtualAddress;
using petest::PeBuilder;
using petest::SectionHeader;
using petest::Template;

namespace {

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
      // Its sections lie elsewhere than at their RVAs, so it is mapped by
      // sections, whatever the alignment.
      {"SectionAlignment and FileAlignment 0: the sections are mapped as the table says, never divided by",
       [](Image& i) {
         i.put32(i.where("opt") + kSectionAlignment, 0);
         i.put32(i.where("opt") + kFileAlignment, 0);
       },
       Names::kSame, kExports, "", kImports, ""},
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

namespace {

// The template with the given alignments; with `atOwnRvas`, each section's
// raw data is copied to the file offset of its RVA and its PointerToRawData
// set there, as an image laid out flat in the file keeps it (the copies at
// the old offsets stay, in what are then the headers).
Image Aligned(uint32_t sectionAlignment, uint32_t fileAlignment, bool atOwnRvas) {
  Image img = Template();
  img.put32(img.where("opt") + kSectionAlignment, sectionAlignment);
  img.put32(img.where("opt") + kFileAlignment, fileAlignment);
  if (!atOwnRvas) return img;
  const Image built = img;
  for (int i = 0; i < 4; ++i) {
    const uint64_t h = SectionHeader(built, i);
    const uint32_t va = built.get32(h + kVirtualAddress);
    const uint32_t raw = built.get32(h + kPointerToRawData);
    const uint32_t size = built.get32(h + kSizeOfRawData);
    img.putBytes(va, std::string_view(reinterpret_cast<const char*>(built.bytes.data()) + raw, size));
    img.put32(h + kPointerToRawData, va);
  }
  return img;
}

}  // namespace

TEST(ImageLayout, FlatOnlyWhereTheFileIsLaidOutFlat) {
  // Windows maps an image aligned below a page flat, and only when every
  // section with raw data has it at its own RVA; the UEFI loader (and every
  // other reader) maps one with its sections elsewhere section by section,
  // as iPXE's (32-byte alignment) and systemd-boot's (512) EFI programs are.
  // Every layout here holds the template's tables where its RVAs lead; RVA
  // 0x400, where the builder put the first section's raw data, lies in the
  // file only in a flat image.
  struct Case {
    const char* what;
    std::function<Image()> make;
    bool flat;
    Rows exports;
    Rows imports;
  };
  const Case cases[] = {
      {"512-byte alignment, every section at its own RVA", [] { return Aligned(0x200, 0x200, true); }, true, kExports,
       kImports},
      {"32-byte alignment, every section at its own RVA", [] { return Aligned(0x20, 0x20, true); }, true, kExports,
       kImports},
      {"512-byte alignment, the sections elsewhere", [] { return Aligned(0x200, 0x200, false); }, false, kExports,
       kImports},
      {"32-byte alignment, the sections elsewhere", [] { return Aligned(0x20, 0x20, false); }, false, kExports,
       kImports},
      {"a section without raw data elsewhere than its RVA leaves the image flat",
       [] {
         Image i = Aligned(0x200, 0x200, true);
         i.put32(SectionHeader(i, 3) + kSizeOfRawData, 0);
         i.put32(SectionHeader(i, 3) + kPointerToRawData, 0x12340);
         return i;
       },
       true, kExports, kImports},
      {"one section with raw data elsewhere maps them all by sections",
       [] {
         Image i = Aligned(0x200, 0x200, true);
         i.put32(SectionHeader(i, 2) + kPointerToRawData, Template().get32(SectionHeader(i, 2) + kPointerToRawData));
         return i;
       },
       false, kExports, kImports},
      {"page alignment, every section at its own RVA: a normal image, mapped by sections",
       [] { return Aligned(0x1000, 0x200, true); }, false, kExports, kImports},
      {"no sections: flat, and the tables' RVAs lead past the end of the file into zeros",
       [] {
         Image i = Template();
         i.put16(i.where("coff") + 2, 0);
         return i;
       },
       true,
       {},
       {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Image img = c.make();
    pe::Image image;
    ASSERT_EQ(pe::OpenImage(img.bytes.data(), img.bytes.size(), image), 0);
    EXPECT_EQ(image.flat, c.flat);
    const auto place = image.Locate(0x400);
    EXPECT_EQ(place && place->inFile && place->offset == 0x400, c.flat);
    pe::CloseImage(image);
    const Lists l = ReadLists(dir.Write("layout.dll", img.bytes));
    EXPECT_EQ(l.exports, c.exports);
    EXPECT_EQ(l.imports, c.imports);
    EXPECT_EQ(l.exportStatus, "");
    EXPECT_EQ(l.importStatus, "");
  }
}

TEST(ImageLayout, EachAlignmentClassRoundsAsItsLoaderDoes) {
  // A normal image as the Windows loader maps it: PointerToRawData rounded
  // down to 512, SizeOfRawData up to whole FileAlignment units as far as
  // the file goes, the size in memory up to SectionAlignment. An image
  // aligned below a page as the UEFI loader maps it (PeCoffLoaderLoadImage):
  // SizeOfRawData bytes, no more than VirtualSize, from PointerToRawData as
  // it stands, in VirtualSize bytes of memory; systemd-boot puts .sbat 0x40
  // bytes after .sdmagic, whose VirtualSize is 0x34, in a 512-aligned image.
  struct Case {
    const char* what;
    uint32_t sectionAlignment, fileAlignment;
    uint64_t fileBytes;
    uint32_t virtualSize, sizeOfRawData, pointerToRawData;
    pe::SectionLayout want;
  };
  const Case cases[] = {
      {"page and 512: as declared", 0x1000, 0x200, 0x10000, 0x1000, 0x400, 0x400, {0x400, 0x400, 0x1000}},
      {"page and 512: the pointer down to 512, the raw data up to whole units",
       0x1000,
       0x200,
       0x10000,
       0x1800,
       0x2F0,
       0x410,
       {0x400, 0x400, 0x2000}},
      {"page and 512: whole units only as far as the file goes",
       0x1000,
       0x200,
       0x700,
       0x1800,
       0x2F0,
       0x400,
       {0x400, 0x300, 0x2000}},
      {"page and 512: no more raw data than the section's size in memory",
       0x1000,
       0x200,
       0x10000,
       0x100,
       0x3000,
       0x400,
       {0x400, 0x1000, 0x1000}},
      {"page and 512: VirtualSize 0 takes SizeOfRawData",
       0x1000,
       0x200,
       0x10000,
       0,
       0x200,
       0x400,
       {0x400, 0x200, 0x1000}},
      {"page and 32: the pointer down to 512 all the same, no units",
       0x1000,
       0x20,
       0x10000,
       0x100,
       0x30,
       0x2C0,
       {0x200, 0x30, 0x1000}},
      {"512 and 512 (systemd-boot): VirtualSize below the raw data",
       0x200,
       0x200,
       0x20000,
       0x34,
       0x200,
       0x1E000,
       {0x1E000, 0x34, 0x34}},
      {"512 and 512: the pointer as it stands", 0x200, 0x200, 0x20000, 0x300, 0x200, 0x1E010, {0x1E010, 0x200, 0x300}},
      {"512 and 512: VirtualSize 0 takes SizeOfRawData", 0x200, 0x200, 0x20000, 0, 0x200, 0x400, {0x400, 0x200, 0x200}},
      {"32 and 32 (iPXE): no rounding", 0x20, 0x20, 0xD0000, 0x949EA, 0x94A00, 0x2C0, {0x2C0, 0x949EA, 0x949EA}},
      {"32 and 32: SizeOfRawData past the end of the file is not cut",
       0x20,
       0x20,
       0x1000,
       0x40,
       0x40,
       0xFE0,
       {0xFE0, 0x40, 0x40}},
      {"0 and 0: read as one aligned below a page", 0, 0, 0x10000, 0x100, 0x80, 0x123, {0x123, 0x80, 0x100}},
  };
  for (const Case& c : cases) {
    pe::NtHeaders h;
    h.SectionAlignment = c.sectionAlignment;
    h.FileAlignment = c.fileAlignment;
    const pe::SectionLayout l = pe::LoaderLayout(h, c.fileBytes, c.virtualSize, c.sizeOfRawData, c.pointerToRawData);
    EXPECT_EQ(std::make_tuple(l.offset, l.fileSize, l.size),
              std::make_tuple(c.want.offset, c.want.fileSize, c.want.size))
        << c.what;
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
