// The texts of the import and export hashes, the checksum, the overlay and
// the section raw data, from images built by the test builder: each case
// checked against what the builder wrote, the ordinal names against
// python3-pefile's tables, the checksum against the loader's 16-bit
// algorithm written out here, the digests against published test vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pe/Exports.h"
#include "pe/Hashes.h"
#include "pe/Imports.h"
#include "pe/Layout.h"
#include "pe/RawData.h"
#include "pe/Reader.h"
#include "pe/Sections.h"
#include "support/Digest.h"
#include "support/field_offsets.h"
#include "support/opened_image.h"
#include "support/pe_builder.h"
#include "support/test_files.h"

using namespace ostrin;
using ostrintest::Opened;
using petest::Image;
using petest::ImportDll;
using petest::ImportFunction;
using petest::PeBuilder;

namespace {

// Each test builds a small PE image in memory, in most tests changes some of its bytes through the
// named offsets the builder records, and opens the result for the reader functions under test.
// Most tests are tables of cases run by one loop, with a label that names the failing row. Changes
// have to come before the image is opened, since the reader works on the bytes it was given. The
// small functions in the unnamed namespace supply import entries and an independent checksum, so
// the expected sums do not come from the code being tested. Two checksum tests go through a file
// on disk instead, because their images have a hole too large to keep in memory as built.
ImportFunction ByName(std::string name) { return {std::move(name)}; }
ImportFunction ByOrdinal(uint16_t ordinal) { return {"", 0, true, ordinal}; }

// The checksum as the loader's own algorithm takes it: 16-bit words with
// the carry added back after each, the two words of CheckSum left out, the
// file's size added. Nothing in common with the reader's 32-bit sum but
// the result.
uint64_t LoaderChecksum(const std::vector<uint8_t>& bytes, uint64_t checksumField) {
  // The running sum stays within 16 bits after each fold: at most 0xFFFF + 0xFFFF = 0x1FFFE goes
  // in and 0xFFFF comes out, so 32 bits are ample for any file length.
  uint32_t sum = 0;
  for (uint64_t i = 0; i < bytes.size(); i += 2) {
    // The walk visits even offsets only, so the field is skipped only if checksumField is even.
    if (i == checksumField || i == checksumField + 2) continue;
    // Words are little-endian: bytes 34 12 give 0x1234. In a file of odd length the last byte is
    // the low half of a word whose high half is zero, so a final FF adds 0x00FF and nothing is
    // read past the end.
    const uint32_t word = bytes[i] | (i + 1 < bytes.size() ? uint32_t{bytes[i + 1]} << 8 : 0);
    sum += word;
    // Folds the carry back in: 0xFFFF + 0x0002 = 0x10001 becomes 0x0002.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  // The size is added after the folding and is not folded itself, so the result can exceed 16
  // bits: a sum of 0xFFFF over 0x400 bytes gives 0x103FF. The size is that of the vector passed
  // in, which matters for an image with a hole.
  return (sum & 0xFFFF) + bytes.size();
}

// A file offset, to be used as an index into the image's bytes.
uint64_t ChecksumField(const Image& img) { return img.where("opt") + pe::optional_header::CheckSum; }

}  // namespace

TEST(ImportHashText, NamesAndOrdinalsAsPefileWritesThem) {
  // The ordinal names are those of pefile's ordlookup tables:
  // oleaut32.ord_names[2], ws2_32.ord_names[115] and [500].
  struct Case {
    const char* what;
    std::vector<ImportDll> dlls;
    // No value means that there is no text to hash, which is not the same as an empty text.
    std::optional<std::string> text;
  };
  // The ordinal row has ws2_32 both with and without its extension: both print the prefix ws2_32,
  // but only the full name ws2_32.dll finds ordinal 115 in the table, and the other falls back to
  // ord115. An ordinal missing from a known table, such as 9999, gets the same fallback.
  const std::vector<Case> cases = {
      {"names in table order, lower case, .dll dropped",
       {{"KERNEL32.dll", {ByName("ExitProcess"), ByName("GetProcAddress")}}, {"msvcrt.DLL", {ByName("printf")}}},
       "kernel32.exitprocess,kernel32.getprocaddress,msvcrt.printf"},
      {"only .dll, .ocx and .sys are dropped, only the last extension",
       {{"a.ocx", {ByName("F")}},
        {"b.SYS", {ByName("F")}},
        {"c.drv", {ByName("F")}},
        {"d.x.dll", {ByName("F")}},
        {"e", {ByName("F")}}},
       "a.f,b.f,c.drv.f,d.x.f,e.f"},
      {"ordinals named from pefile's tables, by the whole DLL name",
       {{"OLEAUT32.dll", {ByOrdinal(2), ByOrdinal(9999)}},
        {"ws2_32.dll", {ByOrdinal(115)}},
        {"WSOCK32.DLL", {ByOrdinal(500)}},
        {"ws2_32", {ByOrdinal(115)}},
        {"user32.dll", {ByOrdinal(7)}}},
       "oleaut32.sysallocstring,oleaut32.ord9999,ws2_32.wsastartup,wsock32.wep,ws2_32.ord115,user32.ord7"},
      {"odd names, empty names and ordinal 0 are left out",
       {{"k.dll",
         {ByName("Good"), ByName("Has Space"), ByName("Caf\xC3\xA9"), ByName(""), ByOrdinal(0), ByName("?ok@@YAXH@Z"),
          ByName("a.b_c$d(e)<f>")}}},
       "k.good,k.?ok@@yaxh@z,k.a.b_c$d(e)<f>"},
      {"an odd DLL name is *invalid*", {{"bad name.dll", {ByName("F"), ByOrdinal(3)}}}, "*invalid*.f,*invalid*.ord3"},
      {"a DLL whose entries are all left out adds nothing", {{"k.dll", {ByName("Has Space")}}}, std::nullopt},
      {"names are cut at 512 bytes", {{"k.dll", {ByName(std::string(600, 'N'))}}}, "k." + std::string(512, 'n')},
  };
  for (const Case& c : cases) {
    Opened o(PeBuilder().imports(c.dlls).build());
    EXPECT_EQ(pe::ImportHashText(pe::ReadImports(o.reader)), c.text) << c.what;
  }
}

TEST(ImportHashText, TheTableEndsAsPefileEndsIt) {
  // After six DLLs without an entry that counts, pefile reads no further.
  std::vector<ImportDll> dlls;
  // The space in the name keeps each of these entries out of the text, so e0.dll to e5.dll
  // contribute nothing. With six of them the valid last.dll is not reached either, and the whole
  // text is absent.
  for (int i = 0; i < 6; ++i) dlls.push_back({"e" + std::to_string(i) + ".dll", {ByName("odd name")}});
  dlls.push_back({"last.dll", {ByName("F")}});
  {
    Opened o(PeBuilder().imports(dlls).build());
    EXPECT_EQ(pe::ImportHashText(pe::ReadImports(o.reader)), std::nullopt);
  }
  dlls.erase(dlls.begin());  // five: the last one counts
  {
    Opened o(PeBuilder().imports(dlls).build());
    EXPECT_EQ(pe::ImportHashText(pe::ReadImports(o.reader)), "last.f");
  }
  // pefile reads 8193 lookup table entries, each twice (the lookup table
  // and then the import address table), terminators included: a DLL of
  // 5000 names is read whole, 5001 entries from its lookup table and 3192
  // from its address table; the next DLL finds the count spent and adds
  // nothing.
  std::vector<ImportFunction> many;
  std::string want;
  for (int i = 0; i < 5000; ++i) {
    many.push_back(ByName("F" + std::to_string(i)));
    // Builds a.f0,a.f1 and so on up to a.f4999 in lower case, with a comma before all but the
    // first.
    want += (i ? ",a.f" : "a.f") + std::to_string(i);
  }
  // The single entry of b.dll would show up as a trailing ",b.g" if the count started afresh for
  // each DLL.
  Opened o(PeBuilder().imports({{"a.dll", many}, {"b.dll", {ByName("G")}}}).build());
  const std::optional<std::string> text = pe::ImportHashText(pe::ReadImports(o.reader));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), want.size());
  // Compared as a bool, because the text is 38889 bytes long and EXPECT_EQ would print both copies
  // on a mismatch.
  EXPECT_TRUE(*text == want) << "the text differs";
}

TEST(ImportHashText, TheDelayLoadTableDoesNotCount) {
  Opened o(PeBuilder().build());
  const pe::ImportTable none = pe::ReadImports(o.reader);
  // An image built without imports gives a table marked as not present, and such a table has no
  // text.
  EXPECT_FALSE(none.present);
  EXPECT_EQ(pe::ImportHashText(none), std::nullopt);
  pe::ImportTable delayed;
  delayed.present = true;
  delayed.delayed = true;
  EXPECT_EQ(pe::ImportHashText(pe::ReadDelayImports(o.reader)), std::nullopt);
}

TEST(ExportHashText, NamesInNameTableOrderAsPefileListsThem) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    // Patches the built image before it is opened; nullptr leaves it as built.
    std::function<void(Image&)> damage;
    std::optional<std::string> text;
  };
  // The three damaged lists end differently. An odd name stops the list but keeps what came before
  // it. A zero in the second 32-bit address slot drops only "Two". The second 16-bit ordinal set
  // to 7, with only two addresses, discards the whole list, including the valid "One". The first
  // row is deliberately unsorted, so sorting the names would fail it.
  const std::vector<Case> cases = {
      {"lower case, name table order", {"Gamma", "alpha", "Beta_2"}, nullptr, "gamma,alpha,beta_2"},
      {"no exports", {}, nullptr, std::nullopt},
      {"the list ends at an odd name", {"One", "Two words", "Three"}, nullptr, "one"},
      {"an empty slot leaves its name out",
       {"One", "Two", "Three"},
       [](Image& img) { img.put32(img.where("export.eat") + 4, 0); },
       "one,three"},
      {"an ordinal past the address table: no list",
       {"One", "Two"},
       [](Image& img) { img.put16(img.where("export.ordinals") + 2, 7); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Without names the builder's exports() is not called at all, so that row tests an image that
    // was given no exports rather than an empty list.
    Image img = c.names.empty() ? PeBuilder().build() : PeBuilder().exports(c.names).build();
    if (c.damage) c.damage(img);
    Opened o(std::move(img));
    EXPECT_EQ(pe::ExportHashText(pe::ReadExports(o.reader)), c.text) << c.what;
  }
}

TEST(ExportHashText, OneNameNamingOneAddressEndsTheListAtItsEleventhTime) {
  std::vector<std::string> names(12, "Same");
  Image img = PeBuilder().exports(names).build();
  // Points all twelve names at address slot 0, so that name and address repeat together.
  for (uint64_t i = 0; i < 12; ++i) img.put16(img.where("export.ordinals") + 2 * i, 0);
  Opened o(std::move(img));
  std::string want = "same";
  // Nine more after the first make ten in all; the eleventh repeat ends the list and the twelfth
  // is never listed.
  for (int i = 1; i < 10; ++i) want += ",same";
  EXPECT_EQ(pe::ExportHashText(pe::ReadExports(o.reader)), want);
}

TEST(Digest, PublishedTestVectors) {
  // RFC 1321, FIPS 180-2.
  struct Case {
    Digest::Kind kind;
    std::string bytes;
    const char* hex;
  };
  // The check in pieces below takes its expected value from cases[3], so the SHA-256 row has to
  // stay fourth.
  const Case cases[] = {
      {Digest::Kind::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {Digest::Kind::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {Digest::Kind::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Digest::Kind::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) EXPECT_EQ(HexDigest(c.kind, c.bytes), c.hex) << c.bytes;
  // Pieces give what the whole gives.
  Digest d(Digest::Kind::Sha256);
  // The split of "abc" into one and two bytes shows that state carries over between updates.
  d.Update("a", 1);
  d.Update("bc", 2);
  EXPECT_EQ(d.Hex(), cases[3].hex);
}

TEST(ReadChecksum, TheLoadersSumOfTheFileAsItIs) {
  struct Case {
    const char* what;
    std::function<void(Image&)> change;
  };
  // The appended lengths of one and three bytes leave half a word at the end, and two bytes make a
  // whole one. The last row adds 2048 words of 0xFFFF, so that carries keep occurring. The
  // 0xDEADBEEF row has to show up in the stored value and leave the computed one untouched.
  const Case cases[] = {
      {"as built", nullptr},
      {"a stored checksum is left out", [](Image& img) { img.put32(ChecksumField(img), 0xDEADBEEF); }},
      {"one byte more", [](Image& img) { img.bytes.push_back(0xFF); }},
      {"two bytes more",
       [](Image& img) {
         img.bytes.insert(img.bytes.end(), {0xFF, 0x7F});
       }},
      {"three bytes more",
       [](Image& img) {
         img.bytes.insert(img.bytes.end(), {0xFF, 0xFF, 0xFF});
       }},
      {"words that carry", [](Image& img) { img.bytes.insert(img.bytes.end(), 4096, 0xFF); }},
  };
  for (const Case& c : cases) {
    Image img = PeBuilder().exports({"A", "B"}).section(".data", std::vector<uint8_t>(300, 0xA5)).build();
    if (c.change) c.change(img);
    Opened o(std::move(img));
    const pe::Checksum sum = pe::ReadChecksum(o.reader);
    // Both expectations come from the image after the change, so a row needs no numbers of its
    // own.
    EXPECT_EQ(sum.stored, o.img.get32(ChecksumField(o.img))) << c.what;
    EXPECT_EQ(sum.computed, LoaderChecksum(o.img.bytes, ChecksumField(o.img))) << c.what;
  }
}

TEST(ReadChecksum, ASparseFilesHolesAddNothing) {
  // 64 MiB of raw data that the file stores nowhere: the same sum as the
  // bytes with the zeros written out.
  const uint64_t hole = uint64_t{64} << 20;
  Image img = PeBuilder().section(".text", std::vector<uint8_t>(700, 0x5A)).trailingHole(hole).build();
  ostrintest::TempDir dir;
  const std::string path = (dir.path() / "sparse.dll").string();
  img.writeTo(path);
  pe::Reader reader;
  ASSERT_EQ(reader.Open(path), 0);
  std::vector<uint8_t> whole = img.bytes;
  // img.bytes holds only the stored bytes, while fileSize also counts the hole. The zeros add
  // nothing to the word sum, but they do count in the size that is added at the end.
  whole.resize(img.fileSize, 0);
  EXPECT_EQ(reader.bytes().size(), whole.size());
  EXPECT_EQ(pe::ReadChecksum(reader).computed, LoaderChecksum(whole, ChecksumField(img)));
}

TEST(ReadChecksum, OstrinReportSumsASparseFileOfGigabytesInWhatItStores) {
  // 3 GiB of raw data in a hole, the rest a few KiB: --json ends within
  // its 10 seconds (reading the zeros took a minute) with the checksum of
  // the stored bytes and the file's size.
  const uint64_t hole = uint64_t{3} << 30;
  Image img = PeBuilder().section(".text", std::vector<uint8_t>(700, 0x5A)).trailingHole(hole).build();
  ostrintest::TempDir dir;
  const std::string path = (dir.path() / "sparse.dll").string();
  img.writeTo(path);
  const ostrintest::CommandRun r =
      ostrintest::RunCommand("timeout 10 '" + std::string(OSTRIN_REPORT_BIN) + "' --json -- '" + path + "'");
  ASSERT_EQ(r.status, 0) << "124: stopped after 10 seconds";
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  // LoaderChecksum adds the size of the vector it gets, here the stored bytes alone. Taking that
  // off leaves the bare word sum, to which the full file size with the hole is added below. This
  // avoids writing out 3 GiB of zeros for the comparison.
  const uint64_t stored = LoaderChecksum(img.bytes, ChecksumField(img)) - img.bytes.size();
  EXPECT_EQ(doc["checksum"]["computed"], stored + img.fileSize);
}

TEST(ReadOverlay, TheBytesAfterHeadersSectionsAndCertificateTable) {
  struct Case {
    const char* what;
    std::function<void(Image&)> change;
    // From the size of the image as built: where the overlay starts and how
    // long it is, or nothing.
    std::function<std::optional<pe::FileRange>(uint64_t built)> want;
  };
  // A data directory entry takes 8 bytes, a 32-bit position and then a 32-bit size. For the
  // certificate table the position is a file offset and not an RVA, which is why the cases can
  // pass the current end of the file.
  const auto certificate = [](Image& img, uint32_t offset, uint32_t size) {
    img.put32(img.where("datadir") + 8 * pe::data_directory::kSecurity, offset);
    img.put32(img.where("datadir") + 8 * pe::data_directory::kSecurity + 4, size);
  };
  // Expected ranges are relative to the built size: with a 64-byte signature and 8 more bytes
  // appended, the overlay is the 8 bytes at built + 64. In the two rows that reach past the end,
  // 100 bytes are appended as well, yet no overlay is expected: the first section's raw size grows
  // by 0x1000, and the certificate table claims 0x10000 bytes.
  const std::vector<Case> cases = {
      {"none", nullptr, [](uint64_t) { return std::nullopt; }},
      {"100 bytes appended", [](Image& img) { img.bytes.resize(img.bytes.size() + 100, 0x11); },
       [](uint64_t built) {
         return pe::FileRange{built, 100};
       }},
      {"a signature appended is no overlay",
       [&](Image& img) {
         certificate(img, static_cast<uint32_t>(img.bytes.size()), 64);
         img.bytes.resize(img.bytes.size() + 64, 0x30);
       },
       [](uint64_t) { return std::nullopt; }},
      {"bytes after the signature are",
       [&](Image& img) {
         certificate(img, static_cast<uint32_t>(img.bytes.size()), 64);
         img.bytes.resize(img.bytes.size() + 64 + 8, 0x30);
       },
       [](uint64_t built) {
         return pe::FileRange{built + 64, 8};
       }},
      {"raw data past the end of the file leaves none",
       [](Image& img) {
         img.put32(img.where("sechdr.0") + 16, img.get32(img.where("sechdr.0") + 16) + 0x1000);
         img.bytes.resize(img.bytes.size() + 100, 0x11);
       },
       [](uint64_t) { return std::nullopt; }},
      // Mapped by sections, not flat: systemd-boot keeps its COFF symbol
      // table there.
      {"after the last section of an image aligned below a page, its sections elsewhere than their RVAs",
       [](Image& img) {
         img.put32(img.where("opt") + petest::kSectionAlignment, 0x200);
         img.put32(img.where("opt") + petest::kFileAlignment, 0x200);
         img.bytes.resize(img.bytes.size() + 100, 0x11);
       },
       [](uint64_t built) {
         return pe::FileRange{built, 100};
       }},
      {"an image without sections is the whole file, mapped flat: none",
       [](Image& img) {
         img.put16(img.where("coff") + 2, 0);
         img.bytes.resize(img.bytes.size() + 100, 0x11);
       },
       [](uint64_t) { return std::nullopt; }},
      {"a certificate table past the end leaves none",
       [&](Image& img) {
         certificate(img, static_cast<uint32_t>(img.bytes.size()), 0x10000);
         img.bytes.resize(img.bytes.size() + 100, 0x11);
       },
       [](uint64_t) { return std::nullopt; }},
  };
  for (const Case& c : cases) {
    Image img = PeBuilder().exports({"A"}).section(".data", std::vector<uint8_t>(300, 0xA5)).build();
    // Taken before the change, since most rows append bytes and their expected start is the old
    // end of the file.
    const uint64_t built = img.bytes.size();
    if (c.change) c.change(img);
    Opened o(std::move(img));
    EXPECT_EQ(pe::ReadOverlay(o.reader, pe::ReadSectionHeaders(o.reader)), c.want(built)) << c.what;
  }
}

TEST(SectionRawData, FromTheSectorPefileReadsAtForSizeOfRawData) {
  Image img = PeBuilder().section(".text", std::vector<uint8_t>(700, 0x5A)).build();
  const uint64_t hdr = img.where("sechdr.0");
  // In a section header the raw size is at offset 16 and the raw data pointer at offset 20.
  const uint32_t raw = img.get32(hdr + 20);
  const uint32_t size = img.get32(hdr + 16);
  struct Case {
    const char* what;
    uint32_t pointer, sizeOfRawData;
    pe::FileRange want;
  };
  // The pointer is rounded down to a 512-byte sector: with raw data at 0x400, 0x403 reads from
  // 0x400, and the length stays the full size. A range too long is cut at the end of the file, and
  // a start past the end becomes an empty range at the end, not at the pointer given.
  const Case cases[] = {
      {"as built", raw, size, {raw, size}},
      {"PointerToRawData inside a sector", raw + 3, size, {raw, size}},
      {"cut at the end of the file", raw, size + 0x10000, {raw, img.bytes.size() - raw}},
      {"past the end of the file", 0x100000, size, {img.bytes.size(), 0}},
  };
  for (const Case& c : cases) {
    // Opens a copy, because each row needs the same image again.
    Opened o(img);
    // The header is filled in by hand, so the section table inside the image stays as built and
    // only these two values vary.
    pe::SectionHeader s;
    s.PointerToRawData = c.pointer;
    s.SizeOfRawData = c.sizeOfRawData;
    EXPECT_EQ(pe::SectionRawData(o.reader, s), c.want) << c.what;
  }
}

TEST(ByteCounts, ShannonEntropyInBitsPerByte) {
  struct Case {
    std::vector<uint8_t> bytes;
    double bits;
  };
  std::vector<uint8_t> all(256 * 4);
  // The cast wraps at 256, so the 1024 bytes hold each value exactly four times. Each then has a
  // probability of 1/256, which gives the maximum of 8 bits.
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  // No bytes at all give 0 rather than a division by zero. Four values at a quarter each give 2
  // bits, and three zeros with a single one give about 0.811.
  const Case cases[] = {
      {{}, 0.0},     {std::vector<uint8_t>(1000, 7), 0.0},
      {{1, 2}, 1.0}, {{1, 2, 3, 4, 1, 2, 3, 4}, 2.0},
      {all, 8.0},    {{0, 0, 0, 1}, -(0.75 * std::log2(0.75) + 0.25 * std::log2(0.25))},
  };
  for (const Case& c : cases) {
    // Starts from fresh counts for each row, so that bytes of one row do not weigh in the next.
    pe::ByteCounts counts;
    // For the empty row data() may be a null pointer, passed with a length of 0.
    counts.Add(c.bytes.data(), c.bytes.size());
    // A tolerance is needed because the entropy is a sum of rounded logarithms.
    EXPECT_NEAR(counts.Entropy(), c.bits, 1e-12) << c.bytes.size() << " bytes";
  }
}
