// The version summary: the resource directory walk, the VS_VERSIONINFO
// queries, the translation walk that picks the string table, the date line,
// and every way a damaged resource tree can end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "inspect/GetVersionInfo.h"
#include "model/MemoryWindow.h"
#include "pe/Reader.h"
#include "pe/Version.h"
#include "support/Locale.h"
#include "support/basQuandel.h"
#include "support/pe_builder.h"
#include "support/test_files.h"

using namespace ostrin;
using ostrintest::Fixture;
using ostrintest::ReadLines;
using ostrintest::SplitCrLf;
using ostrintest::TempDir;
using petest::Image;
using petest::PeBuilder;
using petest::VersionInfo;
using Translation = std::vector<std::pair<uint16_t, uint16_t>>;

namespace {

// 2021-03-04 05:06:07 UTC.
constexpr time_t kMtime = 1614834367;
// kMtime as the date line shows it in UTC: month, day, two-digit year, 24-hour time. The line is
// in local time, so a test that compares with this text needs a FixedClock on UTC while
// GetVersionInfo runs.
constexpr const char* kDateUtc = "03/04/21 05:06:07";

// Fixes TZ and LC_ALL for one test and puts the old values back after it.
class FixedClock {
 public:
  // Both old values are recorded before tzset makes the C library take up the new TZ. LC_ALL is
  // fixed as well because the user's language decides which version resource is read, and "C"
  // stands for 0x0409 there.
  explicit FixedClock(const char* tz = "UTC") {
    Save("TZ", tz);
    Save("LC_ALL", "C");
    tzset();
  }
  // A variable that did not exist before is removed again instead of being left empty, since an
  // empty TZ or LC_ALL is not the same as an absent one. The closing tzset must come after the
  // loop, or the library would keep the test's time zone.
  ~FixedClock() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    tzset();
  }
  // A copy would put the environment back a second time, at the end of its own life, possibly in
  // the middle of another test.
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;

 private:
  // Records the present value, then overwrites it. The text is copied into a std::string first,
  // because the pointer from getenv may no longer be valid once setenv has changed the same
  // variable.
  void Save(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value, 1);
  }
  // Name and former value of each changed variable; nullopt means that it was not set at all,
  // which the destructor answers with unsetenv.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sets access and modification time alike, to the whole second. A failed ASSERT leaves just this
// helper, not the test that called it, so the test goes on and its date comparison fails too.
void SetMtime(const std::string& path, time_t t) {
  const struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// GetVersionInfo on a window that still shows another file's texts, so a
// slot left alone is visible as such.
MemoryWindow RunVersionOn(const std::string& path) {
  MemoryWindow frm;
  // The two marker texts tell the outcomes apart. With a company found, the status still reads
  // "earlier message"; without a company it is emptied; when no version data can be read, the
  // status holds the error text and the details still read "earlier details".
  frm.SetVersionText("earlier message");
  frm.SetDetailsText("earlier details");
  GetVersionInfo(frm, path);
  return frm;
}
// Writes the image under one fixed name, so a test that loops over images reuses the same path.
// The time has to be set after the write, because writing the file changes its modification time.
MemoryWindow RunVersion(const TempDir& dir, const Image& img) {
  const std::string path = dir.Write("v.dll", img.bytes);
  SetMtime(path, kMtime);
  return RunVersionOn(path);
}

// The expected details text: four lines joined by CRLF with none at the end. With an empty company
// it ends in "Company: ", the space included.
std::string Summary(const std::string& file, const std::string& product, const std::string& date,
                    const std::string& company) {
  return "File Version " + file + "\r\nProduct Version " + product + "\r\nFile Date: " + date +
         "\r\nCompany: " + company;
}

VersionInfo Info(Translation translation, std::vector<petest::VersionTable> tables) {
  VersionInfo v;
  v.fileMS = 0x00010002;
  v.fileLS = 0x00030004;
  v.productMS = 0x00050006;
  v.productLS = 0x00070008;
  v.translation = std::move(translation);
  v.stringTables = std::move(tables);
  return v;
}

// The smallest image the tests need: one section with a single byte, followed by the version
// resource. The flag chooses between PE32 and PE32+, whose optional headers differ in size and so
// move the data directories.
Image Build(const VersionInfo& v, bool pe32plus = false) {
  return PeBuilder(pe32plus).section(".text", {0xC3}, 0x60000020).version(v).build();
}

// The VS_VERSIONINFO of a file, opened for direct queries.
struct OpenVersion {
  // Declared before the resource found in it, so it is destroyed after it.
  pe::Reader reader;
  pe::VersionResource resource;
  int error = -1;  // the errno value of the open, else 0
  // From the bytes in memory, which must outlive it, or from a file.
  explicit OpenVersion(const std::vector<uint8_t>& bytes) {
    // The lookup runs only after a successful open; otherwise the resource keeps its default state
    // and found() is false. The language is passed as a constant, so these direct queries do not
    // depend on the locale of whoever runs the tests.
    error = reader.Open(bytes.data(), bytes.size());
    if (error == 0) resource = pe::FindVersionResource(reader, pe::kLanguageEnglishUs);
  }
  explicit OpenVersion(const std::string& path) {
    error = reader.Open(path);
    if (error == 0) resource = pe::FindVersionResource(reader, pe::kLanguageEnglishUs);
  }
  bool found() const { return resource.data.has_value(); }
  bool damaged() const { return !resource.damage.empty(); }
  // Neither this nor Query checks that there is data: both dereference the optional, so a test
  // must assert found() first. Offsets in a query's result count within this view, and are to be
  // read through it rather than through the reader.
  const pe::ByteView& data() const { return *resource.data; }
  std::optional<pe::VersionValue> Query(std::string_view key) const { return pe::VerQueryValue(*resource.data, key); }
};

}  // namespace

// ---- the summary -------------------------------------------------------------

TEST(GetVersionInfo, WritesTheFourLineSummary) {
  FixedClock clock;
  TempDir dir;
  for (bool plus : {false, true}) {
    VersionInfo v = Info({{0x409, 0x4B0}}, {{"040904b0", {{"FileDescription", u"d"}, {"CompanyName", u"Acme Ltd."}}}});
    v.fileMS = 0x00050001;
    v.fileLS = 0x00020000;
    const MemoryWindow frm = RunVersion(dir, Build(v, plus));
    EXPECT_EQ(frm.DetailsText(), Summary("5.1.2.0", "5.6.7.8", kDateUtc, "Acme Ltd.")) << plus;
    // Success writes no status: the pipeline's ClearAll has emptied it.
    EXPECT_EQ(frm.VersionText(), "earlier message") << plus;
  }
}

TEST(GetVersionInfo, BlocksAlignFromTheStartOfTheVersionDataNotOfTheFile) {
  // Resource compilers align the blocks inside VS_VERSIONINFO on 32 bits
  // from its own start; where that start is 2 modulo 4 in the file, padding
  // taken from the file's start lands two bytes early on every field.
  FixedClock clock;
  TempDir dir;
  // Offsets 0 to 3 cover each remainder modulo 4; 6 has remainder 2 again, at a greater distance.
  for (uint32_t offset : {0u, 1u, 2u, 3u, 6u}) {
    VersionInfo v = Info({{0x409, 0x4B0}}, {{"040904b0", {{"FileDescription", u"d"}, {"CompanyName", u"Acme Ltd."}}}});
    v.offset = offset;
    const Image img = Build(v);
    // Makes sure the builder really placed the data off the boundary, as the test would prove
    // nothing otherwise. 88 is a multiple of 4, so the remainder is that of the offset alone: 2
    // for offset 2 and also for 6.
    ASSERT_EQ(img.where("rsrc.versioninfo") % 4, (88 + offset) % 4) << offset;
    EXPECT_EQ(RunVersion(dir, img).DetailsText(), Summary("1.2.3.4", "5.6.7.8", kDateUtc, "Acme Ltd.")) << offset;
  }
}

TEST(GetVersionInfo, VersionPartsAreUnsigned16BitHalves) {
  // The product version takes the same two fields in the other order, so a
  // mix-up of the four fields shows.
  struct Case {
    uint32_t ms, ls;
    const char* file;
    const char* product;
  };
  // 0x8000 is the smallest half that a signed 16-bit read would turn negative: 0x00018000 must
  // give 1 and 32768, not 1 and -32768. 0xFFFF is the largest, and the row with 10, 20, 30 and 40
  // has four different parts, so it shows any change of order.
  const Case cases[] = {
      {0x00000000, 0x00000000, "0.0.0.0", "0.0.0.0"},
      {0x00018000, 0x00000000, "1.32768.0.0", "0.0.1.32768"},
      {0x80008000, 0x80008000, "32768.32768.32768.32768", "32768.32768.32768.32768"},
      {0xFFFFFFFF, 0xFFFF0001, "65535.65535.65535.1", "65535.1.65535.65535"},
      {0x000A0014, 0x001E0028, "10.20.30.40", "30.40.10.20"},
  };
  FixedClock clock;
  TempDir dir;
  for (const Case& c : cases) {
    VersionInfo v = Info({{0x409, 0x4B0}}, {{"040904b0", {{"CompanyName", u"C"}}}});
    v.fileMS = c.ms;
    v.fileLS = c.ls;
    v.productMS = c.ls;
    v.productLS = c.ms;
    EXPECT_EQ(RunVersion(dir, Build(v)).DetailsText(), Summary(c.file, c.product, kDateUtc, "C")) << c.file;
  }
}

// Every image holds the same string tables, keyed in lower case as resource
// compilers write them, each naming itself: the company line tells which
// key the translation walk built.
TEST(GetVersionInfo, TheTranslationTableChoosesTheStringTable) {
  std::vector<petest::VersionTable> tables;
  // A key is the language and then the code page, four hex digits each: the pair 0x409, 0x4B0 is
  // looked up as "040904B0". There is a table for each key that a row below expects, so a wrong
  // choice shows another table's name instead of an empty company.
  for (const char* key : {"040704e4", "040904b0", "040704b0", "040904e4", "00000000", "040c04e4", "8001fde9"}) {
    std::string upper = key;
    // toupper is undefined for negative values other than EOF, and plain char may be signed, hence
    // the cast to unsigned char.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    tables.push_back({key, {{"CompanyName", u"Table " + std::u16string(upper.begin(), upper.end())}}});
  }
  // 12000 pairs of 4 bytes make 48000 bytes: this still fits a 16-bit length but lies above 32767,
  // so a length taken as signed would fail. The US pair stands last and is found only if the whole
  // table is read.
  Translation longGermanThenUs(12000, {0x407, 0x4E4});
  longGermanThenUs.push_back({0x409, 0x4B0});
  Translation longWithoutUs(12000, {0x407, 0x4B0});
  longWithoutUs.push_back({0x40C, 0x4E4});

  struct Case {
    const char* what;
    // nullopt leaves the translation out altogether, while an empty vector is a translation of
    // length zero. The two lead to different keys: the first to 040904B0, the second to 00000000.
    std::optional<Translation> translation;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"no translation table: 1033 / 1200", std::nullopt, "040904B0"},
      {"German, then 1033 / 1200: the second", Translation{{0x407, 0x4E4}, {0x409, 0x4B0}}, "040904B0"},
      {"only 0x0407 / 1200", Translation{{0x407, 0x4B0}}, "040704B0"},
      {"1033 with 1252, then 0x0407: the walk stops at the first", Translation{{0x409, 0x4E4}, {0x407, 0x4B0}},
       "040904E4"},
      {"no 1033 at all: the last pair", Translation{{0x407, 0x4B0}, {0x40C, 0x4E4}}, "040C04E4"},
      {"a zero-length table: 0 / 0", Translation{}, "00000000"},
      {"parts of 0x8000 and more", Translation{{0x8001, 0xFDE9}}, "8001FDE9"},
      {"1033 after 12000 entries: read whole", longGermanThenUs, "040904B0"},
      {"12000 entries without 1033: the last", longWithoutUs, "040C04E4"},
  };
  FixedClock clock;
  TempDir dir;
  for (const Case& c : cases) {
    VersionInfo v = Info({}, tables);
    // Assigned here because Info takes a plain list and has no way to express a missing
    // translation.
    v.translation = c.translation;
    const MemoryWindow frm = RunVersion(dir, Build(v));
    EXPECT_EQ(frm.DetailsText(), Summary("1.2.3.4", "5.6.7.8", kDateUtc, std::string("Table ") + c.key)) << c.what;
    EXPECT_EQ(frm.VersionText(), "earlier message") << c.what;
  }
}

TEST(GetVersionInfo, CompanyTextIsTheUtf16ValueUpToItsFirstNul) {
  struct Case {
    const char* what;
    std::u16string value;
    std::string shown;
  };
  // The row with the inner NUL gives its length, 11, because a string built from the literal alone
  // would end after "Acme" and the test would lose its point. The lone surrogate becomes U+FFFD,
  // and the "x" after it must survive. The last row has 30001 characters, 60002 bytes in UTF-16;
  // its closing Z shows that nothing was cut off.
  const std::vector<Case> cases = {
      {"empty: the NUL alone", u"", ""},
      {"plain", u"Ostrin Test Company", "Ostrin Test Company"},
      {"outside ASCII", u"M\u00fcller & S\u00f6hne \u20ac", "M\xC3\xBCller & S\xC3\xB6hne \xE2\x82\xAC"},
      {"a surrogate pair", u"\U0001F600 Corp", "\xF0\x9F\x98\x80 Corp"},
      {"a lone surrogate", std::u16string{0xD800, u'x'}, "\xEF\xBF\xBDx"},
      {"a NUL inside", std::u16string(u"Acme\0Hidden", 11), "Acme"},
      {"longer than 32767 bytes", std::u16string(30000, u'x') + u"Z", std::string(30000, 'x') + "Z"},
  };
  FixedClock clock;
  TempDir dir;
  for (const Case& c : cases) {
    const MemoryWindow frm = RunVersion(dir, Build(Info({{0x409, 0x4B0}}, {{"040904b0", {{"CompanyName", c.value}}}})));
    EXPECT_EQ(frm.DetailsText(), Summary("1.2.3.4", "5.6.7.8", kDateUtc, c.shown)) << c.what;
  }
}

TEST(GetVersionInfo, WithoutCompanyNameTheSummaryEndsInAnEmptyCompany) {
  struct Case {
    const char* what;
    VersionInfo v;
  };
  // The last row holds two tables with the same key. The lookup settles on the first one that
  // matches and does not go on to the second when CompanyName is missing there, so "Late" must not
  // appear.
  const std::vector<Case> cases = {
      {"table without CompanyName", Info({{0x409, 0x4B0}}, {{"040904b0", {{"ProductName", u"P"}}}})},
      {"no table for the chosen key", Info({{0x407, 0x4B0}}, {{"040904b0", {{"CompanyName", u"Acme"}}}})},
      {"no StringFileInfo", Info({{0x409, 0x4B0}}, {})},
      {"CompanyName only in a later block of the same key",
       Info({{0x409, 0x4B0}}, {{"040904b0", {{"ProductName", u"P"}}}, {"040904b0", {{"CompanyName", u"Late"}}}})},
  };
  FixedClock clock;
  TempDir dir;
  for (const Case& c : cases) {
    const MemoryWindow frm = RunVersion(dir, Build(c.v));
    EXPECT_EQ(frm.DetailsText(), Summary("1.2.3.4", "5.6.7.8", kDateUtc, "")) << c.what;
    // Unlike a full success, a missing company empties the status, so the earlier message is gone
    // while the rest of the summary is still written.
    EXPECT_EQ(frm.VersionText(), "") << c.what;
  }
}

TEST(GetVersionInfo, CompanyNameWithValueLengthZeroIsEmpty) {
  FixedClock clock;
  TempDir dir;
  Image img = Build(Info({{0x409, 0x4B0}}, {{"040904b0", {{"CompanyName", u"Acme"}}}}));
  // The word at offset 2 of a block is the length of its value. The letters of "Acme" stay in the
  // file behind it, so the empty company shows that the length is respected and the text is not
  // simply read up to a NUL.
  img.put16(img.where("rsrc.stringblock.0.CompanyName") + 2, 0);
  EXPECT_EQ(RunVersion(dir, img).DetailsText(), Summary("1.2.3.4", "5.6.7.8", kDateUtc, ""));
}

// ---- the date line -----------------------------------------------------------

TEST(GetVersionInfo, FileDateIsTheModificationTimeInLocalTime) {
  struct Case {
    const char* tz;
    const char* date;
  };
  // POSIX TZ offsets are hours west of UTC.
  const Case cases[] = {
      {"UTC", "03/04/21 05:06:07"},
      {"EST5", "03/04/21 00:06:07"},
      {"XYZ-9", "03/04/21 14:06:07"},
      {"PST8", "03/03/21 21:06:07"},
  };
  TempDir dir;
  // One image serves all time zones; between the rows only TZ changes.
  Image img = Build(Info({{0x409, 0x4B0}}, {{"040904b0", {{"CompanyName", u"Acme"}}}}));
  // The resource's own file date is not what the line shows.
  img.put32(img.where("rsrc.fixed") + 44, 0x01D71234);
  // Offsets 44 and 48 are the two halves of the file date in VS_FIXEDFILEINFO. They are filled
  // with a value other than zero so that a summary which used them would differ from the expected
  // one.
  img.put32(img.where("rsrc.fixed") + 48, 0x89ABCDEF);
  for (const Case& c : cases) {
    // Lives for one row, so the former time zone is back before the next row sets its own.
    // 05:06:07 UTC less 8 hours is 21:06:07 on the day before, so the PST8 row checks that the day
    // moves along with the hour.
    FixedClock clock(c.tz);
    EXPECT_EQ(SplitCrLf(RunVersion(dir, img).DetailsText()).at(2), std::string("File Date: ") + c.date) << c.tz;
  }
  FixedClock clock;
  const std::string path = dir.Write("later.dll", img.bytes);
  // 400 days and one hour later: 365 days lead to 4 March 2022, 35 more to 8 April, and the hour
  // goes from 05 to 06. The new month and year show that the line follows the file and is not
  // fixed.
  SetMtime(path, kMtime + 86400 * 400 + 3600);
  EXPECT_EQ(SplitCrLf(RunVersionOn(path).DetailsText()).at(2), "File Date: 04/08/22 06:06:07");
}

// ---- failures of the size and read stage ------------------------------------

TEST(GetVersionInfo, NoVersionDataPutsTheErrorTextInTheStatusLine) {
  struct Case {
    const char* what;
    // Creates the row's file and returns its path. It is a function because the temporary folder
    // does not exist yet when the table is built.
    std::function<std::string(const TempDir&)> make;
    int error;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"missing file", [](const TempDir& d) { return (d.path() / "absent.dll").string(); }, ENOENT,
       "No such file or directory"},
      {"a folder", [](const TempDir& d) { return d.path().string(); }, EISDIR, "Is a directory"},
      {"a text file", [](const TempDir& d) { return d.Write("notes.txt", std::string("just text\n")); }, ENOEXEC,
       "Exec format error"},
      {"an empty file", [](const TempDir& d) { return d.Write("empty.dll", std::string()); }, ENOEXEC,
       "Exec format error"},
      {"no resource section",
       [](const TempDir& d) { return d.Write("plain.dll", PeBuilder().section(".text", {0xC3}).build().bytes); },
       kErrorNoVersionResource, "The file has no version resource."},
      {"no resource section, PE32+",
       [](const TempDir& d) { return d.Write("plain64.dll", PeBuilder(true).section(".text", {0xC3}).build().bytes); },
       kErrorNoVersionResource, "The file has no version resource."},
      {"resource directory beyond NumberOfRvaAndSizes",
       [](const TempDir& d) {
         // The image does contain a version resource, but the header declares just two data
         // directories. The resource directory is the third, index 2, so its entry must not be
         // used even though the bytes are there.
         return d.Write("two.dll",
                        PeBuilder().numberOfRvaAndSizes(2).version(Info({{0x409, 0x4B0}}, {})).build().bytes);
       },
       kErrorNoVersionResource, "The file has no version resource."},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // No fixed clock or file time is needed: these rows end before a date is written.
    const MemoryWindow frm = RunVersionOn(c.make(dir));
    EXPECT_EQ(frm.VersionText(), GetAPIErrorText(c.error)) << c.what;
    // The line above compares with GetAPIErrorText itself, so a wrong message there would pass
    // unseen. This one checks the end of the text against words spelled out in the table.
    EXPECT_TRUE(frm.VersionText().ends_with(std::string("): ") + c.message)) << c.what << ": " << frm.VersionText();
    EXPECT_EQ(frm.DetailsText(), "earlier details") << c.what;
  }
}

TEST(GetVersionInfo, APickWithoutVersionLeavesTheDetailsToTheHeaderSummary) {
  TempDir dir;
  const std::string path = dir.Write("plain.dll", PeBuilder().section(".text", {0xC3}).build().bytes);
  // With no version data the details begin with the header summary at once. The blank line at the
  // top is that summary's own leading CRLF.
  EXPECT_TRUE(ostrintest::Pick(path).DetailsText().starts_with("\r\nFILE CHARACTERISTICS:\r\n"));
}

TEST(GetVersionInfo, APickShowsTheSummaryAboveTheHeaderSummary) {
  FixedClock clock;
  TempDir dir;
  const std::string path =
      dir.Write("v.dll", Build(Info({{0x409, 0x4B0}}, {{"040904b0", {{"CompanyName", u"Acme"}}}})).bytes);
  SetMtime(path, kMtime);
  // The same leading CRLF here ends the company line, so no blank line stands between the two
  // parts.
  EXPECT_TRUE(ostrintest::Pick(path).DetailsText().starts_with(Summary("1.2.3.4", "5.6.7.8", kDateUtc, "Acme") +
                                                               "\r\nFILE CHARACTERISTICS:\r\n"));
}

// ---- the queries -------------------------------------------------------------

TEST(VersionResource, KeysCompareIgnoringAsciiCase) {
  // The two tables are spelled in opposite ways: the first has a lower-case key and a mixed-case
  // name, the second an upper-case key and a lower-case name. Folding the case of the query alone,
  // or of the file alone, would miss one of them.
  const Image img = Build(Info({{0x409, 0x4B0}}, {{"040904b0", {{"CompanyName", u"lower table"}}},
                                                  {"040704B0", {{"companyname", u"upper table"}}}}));
  const OpenVersion ver(img.bytes);
  ASSERT_TRUE(ver.found());
  struct Case {
    const char* key;
    const char* text;  // nullptr: not found
  };
  // A query without the leading backslash is accepted. "CompanyNam" and "CompanyNameX" must both
  // fail, so the comparison covers the full length of both names: neither a shorter nor a longer
  // one may match.
  const Case cases[] = {
      {"\\StringFileInfo\\040904B0\\CompanyName", "lower table"},
      {"\\STRINGFILEINFO\\040904b0\\COMPANYNAME", "lower table"},
      {"\\stringfileinfo\\040704b0\\companyname", "upper table"},
      {"\\StringFileInfo\\040704B0\\CompanyName", "upper table"},
      {"StringFileInfo\\040904B0\\CompanyName", "lower table"},
      {"\\StringFileInfo\\040904B1\\CompanyName", nullptr},
      {"\\StringFileInfo\\040904B0\\CompanyNam", nullptr},
      {"\\StringFileInfo\\040904B0\\CompanyNameX", nullptr},
      {"\\VarFileInfo\\CompanyName", nullptr},
  };
  for (const Case& c : cases) {
    const auto value = ver.Query(c.key);
    // Stops the test on a mismatch, so the value is read below just for rows that expect a text.
    ASSERT_EQ(value.has_value(), c.text != nullptr) << c.key;
    if (value) {
      EXPECT_EQ(pe::ReadVersionText(ver.data(), *value), c.text) << c.key;
    }
  }
  const auto translation = ver.Query("\\varfileinfo\\TRANSLATION");
  ASSERT_TRUE(translation.has_value());
  EXPECT_EQ(translation->size, 4u);
  // One pair takes 4 bytes, the language word first. Read as a little-endian 32-bit number, 0x0409
  // followed by 0x04B0 gives 0x04B00409.
  EXPECT_EQ(ver.data().U32(translation->offset).value_or(0), 0x04B00409u);
}

TEST(VersionResource, TheRootIsTheFixedFileInfo) {
  for (bool plus : {false, true}) {
    const Image img = Build(Info({{0x409, 0x4B0}}, {}), plus);
    const OpenVersion ver(img.bytes);
    ASSERT_TRUE(ver.found());
    // InSource turns an offset within the version data into one within the file, which is what the
    // builder's positions are.
    EXPECT_EQ(ver.data().InSource(0), img.where("rsrc.versioninfo"));
    // The first word of the block is its own length, and the view must cover exactly that many
    // bytes.
    EXPECT_EQ(ver.data().size(), img.get16(img.where("rsrc.versioninfo")));
    // In the source these are one backslash, an empty key and two backslashes. Empty parts of a
    // path select nothing, so each of the three stays at the root.
    for (const char* key : {"\\", "", "\\\\"}) {
      const auto root = ver.Query(key);
      ASSERT_TRUE(root.has_value()) << key;
      // Offsets count from the start of the version data.
      EXPECT_EQ(ver.data().InSource(root->offset), img.where("rsrc.fixed")) << key;
      EXPECT_EQ(root->size, pe::fixed_file_info::kSize) << key;
    }
  }
}

// ---- damaged resources -------------------------------------------------------

// One template image, one table of mutations. The template's translation is
// German (0x0407 / 1200) with a table for it and one for US English: a
// damaged translation falls back to 1033 / 1200 and shows "Acme".
TEST(GetVersionInfo, DamagedResourcesEndCleanly) {
  using Mutate = std::function<void(Image&)>;
  struct Case {
    const char* what;
    Mutate damage;
    // Rows with an error leave the two pointers below at null, and the loop does not read them.
    int error;                      // 0: the summary is written, with
    const char* version = nullptr;  // its file version
    const char* company = nullptr;  // and its company
  };
  // Directory offsets count from the start of the resource directory.
  const auto rel = [](const Image& i, const char* key) {
    // Offsets inside the directory tree are relative to its root, whereas the builder gives file
    // positions, hence the subtraction.
    return static_cast<uint32_t>(i.where(key) - i.where("rsrc.root"));
  };
  // The flag in OffsetToData that marks a subdirectory. With it set the rest of the field is the
  // offset of another directory, without it the offset of a data entry; `kDir | 0` therefore means
  // the root itself.
  const uint32_t kDir = pe::resource::kDataIsDirectory;
  // Entry k of a directory starts at 16 + 8k; OffsetToData is its second DWORD.
  const auto target = [](const Image& i, const char* dir) { return i.where(dir) + 16 + 4; };
  // Each mutation is applied to a fresh copy of the template, so the rows do not build on one
  // another. In a directory header the word at 12 counts the named entries and the word at 14
  // those with an id. Rows that point backwards form loops: they must end in an error, not in
  // endless descent.
  const std::vector<Case> cases = {
      {"template", [](Image&) {}, 0, "1.2.3.4", "Deutsch"},
      // The directory tree.
      {"type entry points back at the root", [&](Image& i) { i.put32(target(i, "rsrc.root"), kDir | 0); },
       kErrorDamagedVersionResource},
      {"name entry points back at the root", [&](Image& i) { i.put32(target(i, "rsrc.name"), kDir | 0); },
       kErrorDamagedVersionResource},
      {"name entry points at its own directory",
       [&](Image& i) { i.put32(target(i, "rsrc.name"), kDir | rel(i, "rsrc.name")); }, kErrorDamagedVersionResource},
      {"language entry points back at the name directory",
       [&](Image& i) { i.put32(target(i, "rsrc.lang"), kDir | rel(i, "rsrc.name")); }, kErrorDamagedVersionResource},
      {"language entry names a fourth level",
       [&](Image& i) { i.put32(target(i, "rsrc.lang"), kDir | rel(i, "rsrc.dataentry")); },
       kErrorDamagedVersionResource},
      {"type entry names a data entry", [&](Image& i) { i.put32(target(i, "rsrc.root"), rel(i, "rsrc.dataentry")); },
       kErrorDamagedVersionResource},
      {"subdirectory past the end of the file", [&](Image& i) { i.put32(target(i, "rsrc.root"), kDir | 0x7FFFFFF0); },
       kErrorDamagedVersionResource},
      {"65535 type entries", [](Image& i) { i.put16(i.where("rsrc.root") + 14, 0xFFFF); },
       kErrorDamagedVersionResource},
      {"65535 named name entries", [](Image& i) { i.put16(i.where("rsrc.name") + 12, 0xFFFF); },
       kErrorDamagedVersionResource},
      {"131070 language entries",
       [](Image& i) {
         // Both counts are at their limit. Their sum, 131070, does not fit 16 bits and would wrap
         // to 65534, so this row covers the addition as well as the bound.
         i.put16(i.where("rsrc.lang") + 12, 0xFFFF);
         i.put16(i.where("rsrc.lang") + 14, 0xFFFF);
       },
       kErrorDamagedVersionResource},
      {"resource directory outside every section", [](Image& i) { i.put32(i.where("datadir") + 16, 0x7FFF0000); },
       kErrorDamagedVersionResource},
      {"data entry outside every section", [](Image& i) { i.put32(i.where("rsrc.dataentry"), 0x7FFF0000); },
       kErrorDamagedVersionResource},
      {"data entry Size 0", [](Image& i) { i.put32(i.where("rsrc.dataentry") + 4, 0); }, kErrorDamagedVersionResource},
      {"data entry Size past the end of the file", [](Image& i) { i.put32(i.where("rsrc.dataentry") + 4, 0xFFFFFFF0); },
       kErrorDamagedVersionResource},
      {"file cut inside the name directory", [](Image& i) { i.truncate(i.where("rsrc.name") + 14); },
       kErrorDamagedVersionResource},
      {"file cut inside VS_VERSIONINFO", [](Image& i) { i.truncate(i.where("rsrc.fixed") + 20); },
       kErrorDamagedVersionResource},
      {"file cut before the resource section", [](Image& i) { i.truncate(i.where("section..rsrc")); },
       kErrorDamagedVersionResource},
      // Nothing to find.
      {"root directory without entries", [](Image& i) { i.put16(i.where("rsrc.root") + 14, 0); },
       kErrorNoVersionResource},
      {"no type 16", [](Image& i) { i.put32(i.where("rsrc.root") + 16, 24); }, kErrorNoVersionResource},
      {"type 16 without names", [](Image& i) { i.put16(i.where("rsrc.name") + 14, 0); }, kErrorNoVersionResource},
      {"name without languages", [](Image& i) { i.put16(i.where("rsrc.lang") + 14, 0); }, kErrorNoVersionResource},
      {"resource directory RVA 0", [](Image& i) { i.put32(i.where("datadir") + 16, 0); }, kErrorNoVersionResource},
      {"a named first name entry is taken like an id",
       [](Image& i) {
         // Turns the one id entry into a named one: the counts change places and the high bit of
         // the name field marks a string offset. The entry stays at offset 16 and still leads to
         // the same languages, so the template's result must come out unchanged.
         i.put16(i.where("rsrc.name") + 12, 1);
         i.put16(i.where("rsrc.name") + 14, 0);
         i.put32(i.where("rsrc.name") + 16, 0x80000000u | 0x100);
       },
       0, "1.2.3.4", "Deutsch"},
      // The VS_VERSIONINFO header.
      {"VS_VERSIONINFO wLength 0", [](Image& i) { i.put16(i.where("rsrc.versioninfo"), 0); },
       kErrorDamagedVersionResource},
      {"VS_VERSIONINFO shorter than its header", [](Image& i) { i.put16(i.where("rsrc.versioninfo"), 4); },
       kErrorDamagedVersionResource},
      {"VS_VERSIONINFO cuts its own key", [](Image& i) { i.put16(i.where("rsrc.versioninfo"), 20); },
       kErrorDamagedVersionResource},
      {"VS_VERSIONINFO longer than its resource data",
       [](Image& i) {
         // Adds 4 to the block's present length while the data entry's Size stays as it was, so
         // the header claims slightly more than the resource holds. At the top level this is an
         // error, whereas an oversized child block merely ends the walk.
         const uint64_t vi = i.where("rsrc.versioninfo");
         i.put16(vi, static_cast<uint16_t>(i.get16(vi) + 4));
       },
       kErrorDamagedVersionResource},
      // Its children: a damaged block ends the walk that meets it.
      {"StringFileInfo wLength 0", [](Image& i) { i.put16(i.where("rsrc.stringfileinfo"), 0); }, 0, "1.2.3.4", ""},
      {"StringFileInfo shorter than its header", [](Image& i) { i.put16(i.where("rsrc.stringfileinfo"), 5); }, 0,
       "1.2.3.4", ""},
      {"StringFileInfo longer than VS_VERSIONINFO", [](Image& i) { i.put16(i.where("rsrc.stringfileinfo"), 0xFFF0); },
       0, "1.2.3.4", ""},
      {"string table longer than StringFileInfo", [](Image& i) { i.put16(i.where("rsrc.stringtable.0"), 0xFFF0); }, 0,
       "1.2.3.4", ""},
      {"first string table's CompanyName wLength 0",
       [](Image& i) { i.put16(i.where("rsrc.stringblock.0.CompanyName"), 0); }, 0, "1.2.3.4", ""},
      {"CompanyName cuts its own key", [](Image& i) { i.put16(i.where("rsrc.stringblock.0.CompanyName"), 12); }, 0,
       "1.2.3.4", ""},
      {"VarFileInfo wLength 0: the default pair", [](Image& i) { i.put16(i.where("rsrc.varfileinfo"), 0); }, 0,
       "1.2.3.4", "Acme"},
      {"Translation longer than VarFileInfo: the default pair", [](Image& i) { i.put16(i.where("rsrc.var"), 0xFFF0); },
       0, "1.2.3.4", "Acme"},
      // Values are cut at the end of their block.
      {"Translation value longer than its block", [](Image& i) { i.put16(i.where("rsrc.var") + 2, 0xFFFC); }, 0,
       "1.2.3.4", "Deutsch"},
      {"CompanyName value longer than its block",
       [](Image& i) {
         const uint64_t block = i.where("rsrc.stringblock.0.CompanyName");
         // "Deutsch" has 7 letters of 2 bytes, so its terminating NUL lies 14 bytes after the
         // start of the text.
         const uint64_t nul = i.where("rsrc.string.0.CompanyName") + 2 * 7;
         i.put16(nul, u'X');  // would show if the value ran on
         // The block now ends right after the last letter, with no NUL inside it, while the value
         // length claims far more. Reading must stop at the end of the block: "Deutsch" and not
         // "DeutschX".
         i.put16(block, static_cast<uint16_t>(nul - block));
         i.put16(block + 2, 0x7FFF);
       },
       0, "1.2.3.4", "Deutsch"},
      // The fixed record: a long value leaves no room for children, a short
      // one leaves fields at zero and children where the record lies.
      {"root value longer than VS_VERSIONINFO", [](Image& i) { i.put16(i.where("rsrc.versioninfo") + 2, 0xFFFF); }, 0,
       "1.2.3.4", ""},
      {"root value of 8 bytes", [](Image& i) { i.put16(i.where("rsrc.versioninfo") + 2, 8); }, 0, "0.0.0.0", ""},
      {"root value of 0 bytes", [](Image& i) { i.put16(i.where("rsrc.versioninfo") + 2, 0); }, 0, "0.0.0.0", ""},
  };
  FixedClock clock;
  TempDir dir;
  for (bool plus : {false, true}) {
    const Image tmpl = Build(
        Info({{0x407, 0x4B0}}, {{"040704b0", {{"CompanyName", u"Deutsch"}}}, {"040904b0", {{"CompanyName", u"Acme"}}}}),
        plus);
    for (const Case& c : cases) {
      // A copy, because the mutation changes the bytes in place and the template serves all the
      // rows.
      Image img = tmpl;
      c.damage(img);
      const MemoryWindow frm = RunVersion(dir, img);
      const std::string what = std::string(c.what) + (plus ? " (PE32+)" : " (PE32)");
      if (c.error != 0) {
        EXPECT_EQ(frm.VersionText(), GetAPIErrorText(c.error)) << what;
        EXPECT_EQ(frm.DetailsText(), "earlier details") << what;
      } else {
        // Both versions come from the same fixed record. Where it is too short to hold the file
        // version, the product version lies beyond it as well and reads as zero.
        const std::string product = std::string(c.version) == "0.0.0.0" ? "0.0.0.0" : "5.6.7.8";
        EXPECT_EQ(frm.DetailsText(), Summary(c.version, product, kDateUtc, c.company)) << what;
      }
    }
  }
}

// ---- real files --------------------------------------------------------------

// The fixtures' version resources were compiled by windres; their expected
// values were read with pefile, one "Label value" line each.
namespace {
struct FixtureVersion {
  std::string fileVersion, productVersion, translation, companyName;
};
// Reads the expected values for one fixture: "hello32.exe" leads to expected/hello32.version.txt.
// A file that yields no lines means that the fixture has no version resource, and the result is
// then nullopt.
std::optional<FixtureVersion> ExpectedVersion(const std::string& name) {
  const auto lines = ReadLines(Fixture("expected/" + std::filesystem::path(name).stem().string() + ".version.txt"));
  if (lines.empty()) return std::nullopt;
  EXPECT_EQ(lines.size(), 4u) << name;
  // Takes the text after the label and one space, so "CompanyName Acme" gives "Acme". substr
  // throws when its start lies past the end; the min keeps a line shorter than its label from
  // doing so, and the EXPECT above has already reported it. Fewer than four lines make at() throw.
  const auto field = [&](size_t i, const std::string& label) {
    const std::string& line = lines.at(i);
    EXPECT_TRUE(line.starts_with(label + " ")) << name << ": " << line;
    return line.substr(std::min(line.size(), label.size() + 1));
  };
  return FixtureVersion{field(0, "FileVersion"), field(1, "ProductVersion"), field(2, "Translation"),
                        field(3, "CompanyName")};
}

// The tests do not single out any of these by name: whether an expected file exists decides which
// result a fixture must give.
constexpr const char* kFixtures[] = {"ostrintest32.dll", "ostrintest64.dll", "hello32.exe", "hello64.exe",
                                     "noversion32.dll"};
}  // namespace

// A copy of each fixture gets a known modification time.
TEST(GetVersionInfo, RealFixturesMatchTheirExpectedVersionFiles) {
  FixedClock clock;
  TempDir dir;
  for (const char* name : kFixtures) {
    const auto expected = ExpectedVersion(name);
    const std::string copy = (dir.path() / name).string();
    // Working on a copy keeps the time change away from the fixture itself.
    std::filesystem::copy_file(Fixture(name), copy, std::filesystem::copy_options::overwrite_existing);
    SetMtime(copy, kMtime);
    const MemoryWindow frm = RunVersionOn(copy);
    if (!expected) {
      EXPECT_EQ(frm.VersionText(), GetAPIErrorText(kErrorNoVersionResource)) << name;
      EXPECT_EQ(frm.DetailsText(), "earlier details") << name;
      // Without a version resource there is nothing to query, so the checks below are left out.
      continue;
    }
    EXPECT_EQ(frm.DetailsText(),
              Summary(expected->fileVersion, expected->productVersion, kDateUtc, expected->companyName))
        << name;
    EXPECT_EQ(frm.VersionText(), "earlier message") << name;

    // The translation query returns the whole table, pair by pair, and the
    // root query the VS_FIXEDFILEINFO record.
    const OpenVersion ver(copy);
    ASSERT_TRUE(ver.found()) << name;
    const auto table = ver.Query("\\VarFileInfo\\Translation");
    ASSERT_TRUE(table.has_value()) << name;
    std::string pairs;
    // Four bytes for each pair, language first. A space goes before each pair but the first, so
    // the text matches the single line of the expected file. One round writes at most 14
    // characters and the NUL, well within the buffer.
    for (uint64_t i = 0; i < table->size / 4; ++i) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%s0x%04X,0x%04X", i ? " " : "", ver.data().U16Padded(table->offset + 4 * i),
                    ver.data().U16Padded(table->offset + 4 * i + 2));
      pairs += buf;
    }
    EXPECT_EQ(pairs, expected->translation) << name;
    const auto root = ver.Query("\\");
    ASSERT_TRUE(root.has_value()) << name;
    EXPECT_EQ(root->size, pe::fixed_file_info::kSize) << name;
    EXPECT_EQ(ver.data().U32(root->offset).value_or(0), 0xFEEF04BDu) << name;  // dwSignature
  }
}

// Picked in place: the summary heads the details, the header summary follows.
TEST(GetVersionInfo, RealFixturesThroughThePipeline) {
  for (const char* name : kFixtures) {
    const auto expected = ExpectedVersion(name);
    const auto lines = SplitCrLf(ostrintest::Pick(Fixture(name)).DetailsText());
    if (!expected) {
      // The text starts with a CRLF, so splitting it gives an empty first line and the heading as
      // the second.
      ASSERT_GE(lines.size(), 2u) << name;
      EXPECT_EQ(lines[0], "") << name;
      EXPECT_EQ(lines[1], "FILE CHARACTERISTICS:") << name;
      continue;
    }
    ASSERT_GE(lines.size(), 5u) << name;
    EXPECT_EQ(lines[0], "File Version " + expected->fileVersion) << name;
    EXPECT_EQ(lines[1], "Product Version " + expected->productVersion) << name;
    // The fixture keeps whatever time it has on disk, so the date itself cannot be compared. "File
    // Date: " is 11 characters long; a longer line shows that something follows it.
    EXPECT_TRUE(lines[2].starts_with("File Date: ") && lines[2].size() > 11) << name;
    EXPECT_EQ(lines[3], "Company: " + expected->companyName) << name;
    // The heading comes straight after the company, without an empty line: the header summary's
    // leading CRLF is used up in ending the line above.
    EXPECT_EQ(lines[4], "FILE CHARACTERISTICS:") << name;
  }
}

// The LANGIDs of the platform's language tables, for the POSIX locale names
// of the same language and territory.
TEST(VersionLanguage, TheLocaleNamesItsLanguageId) {
  // The territory counts: de_DE and de_AT share the language part 0x07 but give 0x0407 and 0x0C07.
  // What follows a dot or an @ has no influence. "C", "POSIX", an empty name and an unknown locale
  // all fall back to 0x0409.
  const std::pair<const char*, uint16_t> cases[] = {
      {"de_DE.UTF-8", 0x0407}, {"de_AT", 0x0C07}, {"pt_BR", 0x0416},      {"pt_PT.UTF-8", 0x0816},
      {"zh_TW.UTF-8", 0x0404}, {"zh_CN", 0x0804}, {"en_GB", 0x0809},      {"en_US.UTF-8", 0x0409},
      {"ar_EG", 0x0C01},       {"sv_FI", 0x081D}, {"fr_CA@euro", 0x0C0C}, {"ja_JP.eucJP", 0x0411},
      {"C", 0x0409},           {"POSIX", 0x0409}, {"", 0x0409},           {"xx_YY", 0x0409},
  };
  for (const auto& [locale, id] : cases) EXPECT_EQ(LanguageIdOfLocale(locale), id) << locale;
}

TEST(VersionLanguage, TheResourceOfTheUsersLanguageIsTaken) {
  // Every language entry but the one under test leads outside the image, so
  // the resource reads cleanly only when the lookup takes that one.
  struct Case {
    const char* what;
    // Just the variables listed for a row are set; the others of the three are absent while it
    // runs.
    std::vector<std::pair<const char*, const char*>> env;  // LC_ALL, LC_MESSAGES, LANG
    // The language whose entry holds the real version data, and so the one the lookup must choose.
    uint16_t language;
    std::vector<uint16_t> others;
  };
  // The rows go down the order of preference: the exact language, the same language of another
  // territory, neutral, English (United States), and last whatever comes first. In the final row
  // 0x0401 fits none of the earlier steps, yet it is taken because it is the sole entry.
  const Case cases[] = {
      {"the locale's own language before neutral and English",
       {{"LC_ALL", "de_DE.UTF-8"}},
       0x0407,
       {0x0401, 0x0000, 0x0409}},
      {"another territory of the same language", {{"LC_ALL", "de_AT.UTF-8"}}, 0x0407, {0x0401, 0x0000, 0x0409}},
      {"neutral when the language is missing", {{"LC_ALL", "fr_FR.UTF-8"}}, 0x0000, {0x0401, 0x0409}},
      {"English (United States) when neither is there", {{"LC_ALL", "fr_FR.UTF-8"}}, 0x0409, {0x0401, 0x0407}},
      {"the C locale is English (United States)", {{"LC_ALL", "C"}}, 0x0409, {0x0401, 0x0000}},
      {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "fr_FR"}, {"LANG", "de_DE"}}, 0x040C, {0x0407, 0x0409}},
      {"LANG alone", {{"LANG", "ja_JP.UTF-8"}}, 0x0411, {0x0409, 0x0000}},
      {"no language of the user's at all: the first", {{"LC_ALL", "fr_FR"}}, 0x0401, {}},
  };
  // The variables are saved by hand here because FixedClock would set LC_ALL to "C" and so hide
  // the very choice under test.
  const char* const kVars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* v : kVars) {
    const char* was = std::getenv(v);
    saved.emplace_back(v, was != nullptr ? std::optional<std::string>(was) : std::nullopt);
  }
  TempDir dir;
  for (const Case& c : cases) {
    // Clears what the previous row or the caller's environment left behind. A leftover LC_ALL
    // would override the LC_MESSAGES and LANG that some rows rely on.
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
    VersionInfo v = Info({{0x409, 0x4B0}}, {{"040904b0", {{"CompanyName", u"Acme Ltd."}}}});
    v.fileMS = 0x00010002;
    v.fileLS = 0x00030004;
    v.language = c.language;
    v.otherLanguages = c.others;
    const Image img = Build(v);
    pe::Reader reader;
    ASSERT_EQ(reader.Open(img.bytes.data(), img.bytes.size()), 0);
    // Asks the lookup directly with the language taken from the environment, before the same
    // choice is checked through the window.
    EXPECT_TRUE(pe::FindVersionResource(reader, UserLanguageId()).data) << c.what;
    // The window reads the same resource.
    const MemoryWindow frm = RunVersion(dir, img);
    EXPECT_EQ(frm.VersionText(), "earlier message") << c.what;
    // Compares just the first line, as the time zone is not fixed in this test and the date line
    // depends on it.
    EXPECT_TRUE(frm.DetailsText().starts_with("File Version 1.2.3.4\r\n")) << c.what << frm.DetailsText();
  }
  for (const auto& [name, value] : saved) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
}
