// The file header summary appended to the details text, and the names of
// the header flags in JSON beside the text report's.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "inspect/GetPEFileChars.h"
#include "model/MemoryWindow.h"
#include "pe/Names.h"
#include "support/basQuandel.h"
#include "support/pe_builder.h"
#include "support/test_files.h"

using namespace ostrin;
using ostrintest::TempDir;
using petest::PeBuilder;

namespace {

// Runs GetPEFileChars on images built in memory, on damaged or missing files and on fixture
// images, and compares the whole details text it leaves in a MemoryWindow with an exact expected
// string. Synthetic bytes go through Summarise, which writes them to a temporary directory, seeds
// a new window and returns the result by value, so no text carries over between cases. The
// flag-name test reads no file: it feeds flag words straight to the pe:: functions and to
// GetFileCharsText and holds their wording against fixed lists.
struct Summary {
  bool isPe;
  std::string details;
};

// Text given in `before` is in the window before the call, so a test can tell appending from
// replacing. Loops pass the same file name for every case and so depend on Write replacing the
// earlier content.
Summary Summarise(const TempDir& dir, const std::string& name, const std::vector<uint8_t>& bytes,
                  const std::string& before = "") {
  dir.Write(name, bytes);
  MemoryWindow frm(dir.path().string(), name);
  frm.SetDetailsText(before);
  // This must run before DetailsText is read, since it is the call that adds the summary; read
  // earlier, the text would still be `before`.
  const bool isPe = GetPEFileChars(frm);
  return {isPe, frm.DetailsText()};
}

// With no earlier text the details therefore begin with a line break.
constexpr const char* kHead = "\r\nFILE CHARACTERISTICS:\r\n";

}  // namespace

TEST(GetPEFileChars, AppendsFlagsBaseAndSectionsBehindTheVersionSummary) {
  TempDir dir;
  const auto img = PeBuilder()
                       .characteristics(0x210E)
                       .imageBase(0x400000)
                       .section(".text", {1})
                       .section(".rdata", {2})
                       .section(".data", {3})
                       .section(".reloc", {4})
                       .build();
  const Summary s = Summarise(dir, "a.dll", img.bytes, "File Version 1.0.0.0");
  EXPECT_TRUE(s.isPe);
  // 0x210E is 0x2000 + 0x0100 + 0x0008 + 0x0004 + 0x0002. The text report does not list these in
  // bit order: DLL (0x2000) comes before LINE_NUMS_STRIPPED (0x0004). The last section name has no
  // line break after it.
  EXPECT_EQ(s.details,
            "File Version 1.0.0.0\r\nFILE CHARACTERISTICS:\r\n   EXECUTABLE_IMAGE\r\n   32BIT_MACHINE\r\n"
            "   DLL\r\n   LINE_NUMS_STRIPPED\r\n   LOCAL_SYMS_STRIPPED\r\nBase Address: &H400000\r\n"
            "SECTION NAMES:\r\n   .text\r\n   .rdata\r\n   .data\r\n   .reloc");
}

TEST(GetPEFileChars, HeaderVariants) {
  struct Case {
    const char* what;
    PeBuilder builder;
    std::string tail;  // what follows the heading
  };
  // A name field is eight bytes, here all NUL and then all spaces. The length is given explicitly
  // because a plain literal would end at its first NUL. Neither name may produce a row, not even
  // an empty one.
  auto blankNames = PeBuilder().characteristics(0x0002).section(std::string(8, '\0'), {1}).section("        ", {2});
  // Cases that set no image base expect the builder's 0x10000000. When no flag has a name, the
  // tail starts with a line break, which leaves an empty line under the heading. With
  // NumberOfRvaAndSizes 0 even the SECTION NAMES heading is gone, although the image has a
  // section. A NUL between characters shows as a space, so "ab\0cd" gives "ab cd".
  std::vector<Case> cases = {
      {"e_lfanew of 0x100", PeBuilder().lfanew(0x100).characteristics(0x0002).section(".text", {1}),
       "   EXECUTABLE_IMAGE\r\nBase Address: &H10000000\r\nSECTION NAMES:\r\n   .text"},
      {"e_lfanew of 0x108", PeBuilder().lfanew(0x108).characteristics(0x0002).section(".text", {1}),
       "   EXECUTABLE_IMAGE\r\nBase Address: &H10000000\r\nSECTION NAMES:\r\n   .text"},
      {"no flag named, image base 0", PeBuilder().characteristics(0x0800).imageBase(0).section(".text", {1}),
       "\r\nBase Address: &H0\r\nSECTION NAMES:\r\n   .text"},
      {"image base with the top bit set", PeBuilder().characteristics(0).imageBase(0x80000000).section("a", {1}),
       "\r\nBase Address: &H80000000\r\nSECTION NAMES:\r\n   a"},
      {"NumberOfRvaAndSizes 0", PeBuilder().characteristics(0x0002).numberOfRvaAndSizes(0).section(".text", {1}),
       "   EXECUTABLE_IMAGE\r\nBase Address: &H10000000"},
      {"blank names only", blankNames, "   EXECUTABLE_IMAGE\r\nBase Address: &H10000000\r\nSECTION NAMES:"},
      {"eight characters, no NUL; NUL inside a name",
       PeBuilder().characteristics(0x0002).section(".eh_fram", {1}).section(std::string("ab\0cd", 5), {2}),
       "   EXECUTABLE_IMAGE\r\nBase Address: &H10000000\r\nSECTION NAMES:\r\n   .eh_fram\r\n   ab cd"},
      {"PE32+ image base above 4 GiB",
       PeBuilder(true).characteristics(0x0022).imageBase(0x140000000).section(".text", {1}),
       "   EXECUTABLE_IMAGE\r\n   LARGE_ADDRESS_AWARE\r\nBase Address: &H140000000\r\nSECTION NAMES:\r\n   .text"},
      {"PE32+ base with the top bit set",
       PeBuilder(true).characteristics(0).imageBase(0xFFFF800000000000).section("x", {1}),
       "\r\nBase Address: &HFFFF800000000000\r\nSECTION NAMES:\r\n   x"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const Summary s = Summarise(dir, "v.dll", c.builder.build().bytes);
    EXPECT_TRUE(s.isPe) << c.what;
    EXPECT_EQ(s.details, kHead + c.tail) << c.what;
  }
}

// The expected text grows in the same loop as the image, so it demands all twenty names, s0 to
// s19, in table order.
TEST(GetPEFileChars, ListsEverySectionTheFileHeaderCounts) {
  PeBuilder b;
  b.characteristics(0);
  std::string expected = "\r\nBase Address: &H10000000\r\nSECTION NAMES:";
  for (int i = 0; i < 20; ++i) {
    // The cast is needed because a braced list of bytes does not accept a narrowing int.
    b.section("s" + std::to_string(i), {static_cast<uint8_t>(i)});
    expected += "\r\n   s" + std::to_string(i);
  }
  TempDir dir;
  const Summary s = Summarise(dir, "many.dll", b.build().bytes);
  EXPECT_EQ(s.details, kHead + expected);
}

TEST(GetPEFileChars, FilesWithoutSignature) {
  TempDir dir;
  auto shortPe = PeBuilder().section(".text", {1}).build();
  // The letters "PE" survive the cut and only the two NULs are lost, so a check of the letters
  // alone would wrongly accept this file.
  shortPe.truncate(shortPe.where("nt") + 2);  // cut inside "PE\0\0"
  auto wildLfanew = PeBuilder().section(".text", {1}).build();
  // Adding the 24 bytes of signature and file header to this offset in 32 bits would wrap to 8,
  // back inside the file; the offset has to be compared without wrapping.
  wildLfanew.put32(0x3C, 0xFFFFFFF0);
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"empty file", {}},
      {"text file", std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'}},
      {"cut inside the signature", shortPe.bytes},
      {"e_lfanew past the end", wildLfanew.bytes},
  };
  for (const auto& [what, bytes] : cases) {
    const Summary s = Summarise(dir, "x.bin", bytes);
    EXPECT_FALSE(s.isPe) << what;
    EXPECT_EQ(s.details, "\r\nFILE CHARACTERISTICS:\r\n   No PE signature") << what;
  }
}

// Unlike a file without a signature, which still gets the heading, an open error discards the
// version text already there.
TEST(GetPEFileChars, AFileThatCannotBeOpenedReplacesTheDetails) {
  TempDir dir;
  MemoryWindow frm(dir.path().string(), "missing.dll");
  frm.SetDetailsText("File Version 1.0.0.0");
  int openError = 0;
  EXPECT_FALSE(GetPEFileChars(frm, &openError));
  EXPECT_EQ(openError, ENOENT);
  EXPECT_EQ(frm.DetailsText(), "Error 2: No such file or directory");

  // The window takes folder and name apart, so the temporary directory is passed as an entry of
  // its parent. Linux lets a directory be opened for reading, so a successful open alone does not
  // make it a file.
  MemoryWindow folder(dir.path().parent_path().string(), dir.path().filename().string());
  EXPECT_FALSE(GetPEFileChars(folder, &openError));
  EXPECT_EQ(folder.DetailsText(), "Error 21: Is a directory");
}

TEST(GetPEFileChars, RealImagesMatchTheirHeaders) {
  for (const std::string stem : {"ostrintest32", "ostrintest64", "hello32", "hello64", "noversion32"}) {
    // Characteristics 0x..., ImageBase 0x..., then one section name a line.
    const auto lines = ostrintest::ReadLines(ostrintest::Fixture("expected/" + stem + ".header.txt"));
    // The two lines indexed below must exist, or the test would read past the vector.
    ASSERT_GE(lines.size(), 2u);
    const auto characteristics = static_cast<uint16_t>(std::stoul(lines[0].substr(lines[0].find("0x")), nullptr, 16));
    // The flags come from GetFileCharsText itself, so this checks which header value was read, not
    // the wording. The base is copied as text, so the fixture must write it as the report does:
    // upper case, without leading zeros.
    std::string block = "\r\nFILE CHARACTERISTICS:\r\n" + GetFileCharsText(characteristics) + "\r\nBase Address: &H" +
                        lines[1].substr(lines[1].find("0x") + 2) + "\r\nSECTION NAMES:";
    for (size_t i = 2; i < lines.size(); ++i) block += "\r\n   " + lines[i];
    const std::string file = stem + (stem.starts_with("hello") ? ".exe" : ".dll");
    MemoryWindow frm(ostrintest::Fixture(""), file);
    EXPECT_TRUE(GetPEFileChars(frm)) << stem;
    EXPECT_EQ(frm.DetailsText(), block) << stem;
  }
}

TEST(FlagNames, EveryBitOfBothFieldsHasANameOfItsOwn) {
  // The names JSON gives each bit alone: the PE format's, as python3-pefile
  // lists them, without IMAGE_FILE_, IMAGE_DLLCHARACTERISTICS_ or (for the
  // reserved IMAGE_LIBRARY_ bits) IMAGE_; except 0x0010 of the COFF field,
  // spelt AGGRESSIVE as the format's documentation and the text report spell
  // it (pefile follows the SDK headers' AGGRESIVE), and 0x0010 of
  // DllCharacteristics, which has no name anywhere.
  const std::array<const char*, 16> coff = {"RELOCS_STRIPPED",
                                            "EXECUTABLE_IMAGE",
                                            "LINE_NUMS_STRIPPED",
                                            "LOCAL_SYMS_STRIPPED",
                                            "AGGRESSIVE_WS_TRIM",
                                            "LARGE_ADDRESS_AWARE",
                                            "16BIT_MACHINE",
                                            "BYTES_REVERSED_LO",
                                            "32BIT_MACHINE",
                                            "DEBUG_STRIPPED",
                                            "REMOVABLE_RUN_FROM_SWAP",
                                            "NET_RUN_FROM_SWAP",
                                            "SYSTEM",
                                            "DLL",
                                            "UP_SYSTEM_ONLY",
                                            "BYTES_REVERSED_HI"};
  // Index b names bit 1 << b, so the nameless 0x0010 needs its entry at index 4; without it every
  // later name would shift by one bit.
  const std::array<const char*, 16> dll = {"LIBRARY_PROCESS_INIT",
                                           "LIBRARY_PROCESS_TERM",
                                           "LIBRARY_THREAD_INIT",
                                           "LIBRARY_THREAD_TERM",
                                           "0x0010",
                                           "HIGH_ENTROPY_VA",
                                           "DYNAMIC_BASE",
                                           "FORCE_INTEGRITY",
                                           "NX_COMPAT",
                                           "NO_ISOLATION",
                                           "NO_SEH",
                                           "NO_BIND",
                                           "APPCONTAINER",
                                           "WDM_DRIVER",
                                           "GUARD_CF",
                                           "TERMINAL_SERVER_AWARE"};
  // Where the text report's list, which stays as it has always been, says
  // otherwise (the README lists the same): 0x1000 is SYSTEM_FILE there, and
  // 0x0800 is not in it.
  const std::map<uint16_t, std::string> textDiffers = {{0x1000, "SYSTEM_FILE"}, {0x0800, ""}};
  // The sets keep views after c and d are destroyed, so the names must live in storage that
  // outlasts the returned vectors.
  std::set<std::string_view> coffNames, dllNames;
  for (size_t b = 0; b < 16; ++b) {
    const auto bit = static_cast<uint16_t>(1u << b);
    const std::vector<std::string_view> c = pe::CharacteristicsFlags(bit);
    const std::vector<std::string_view> d = pe::DllCharacteristicsFlags(bit);
    // An assertion rather than an expectation, because c[0] is read below.
    ASSERT_EQ(c.size(), 1u) << std::hex << bit;
    ASSERT_EQ(d.size(), 1u) << std::hex << bit;
    EXPECT_EQ(c[0], coff[b]) << std::hex << bit;
    EXPECT_EQ(d[0], dll[b]) << std::hex << bit;
    coffNames.insert(c[0]);
    dllNames.insert(d[0]);
    const std::string text = GetFileCharsText(bit);
    // For 0x1000 the text must be "   SYSTEM_FILE" while c[0] is "SYSTEM"; for 0x0800 it must be
    // empty.
    const auto differs = textDiffers.find(bit);
    if (differs == textDiffers.end())
      EXPECT_EQ(text, "   " + std::string(c[0])) << std::hex << bit;
    else
      EXPECT_EQ(text, differs->second.empty() ? "" : "   " + differs->second) << std::hex << bit;
  }
  // A name shared by two bits would leave fewer than sixteen in the set.
  EXPECT_EQ(coffNames.size(), 16u);
  EXPECT_EQ(dllNames.size(), 16u);
  // All bits at once: all names, lowest bit first.
  EXPECT_EQ(pe::CharacteristicsFlags(0xFFFF), std::vector<std::string_view>(coff.begin(), coff.end()));
  EXPECT_EQ(pe::DllCharacteristicsFlags(0xFFFF), std::vector<std::string_view>(dll.begin(), dll.end()));
  // No bits must give no entries, not one empty name.
  EXPECT_TRUE(pe::CharacteristicsFlags(0).empty());
}
