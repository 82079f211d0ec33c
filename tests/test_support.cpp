// The text helpers: flag names, system error texts, strings out of a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pe/ByteSource.h"
#include "support/basQuandel.h"
#include "support/test_files.h"

using namespace ostrin;
using ostrintest::TempDir;

TEST(GetFileCharsText, NamesBitsInTableOrder) {
  struct Case {
    uint16_t word;
    const char* text;
  };
  const Case cases[] = {
      {0x010F,
       "   RELOCS_STRIPPED\r\n   EXECUTABLE_IMAGE\r\n   32BIT_MACHINE\r\n   LINE_NUMS_STRIPPED\r\n"
       "   LOCAL_SYMS_STRIPPED"},
      {0x8000, "   BYTES_REVERSED_HI"},
      {0x0000, ""},
      {0x0800, ""},  // NET_RUN_FROM_SWAP has no line
      {0xFFFF,
       "   RELOCS_STRIPPED\r\n   EXECUTABLE_IMAGE\r\n   AGGRESSIVE_WS_TRIM\r\n   LARGE_ADDRESS_AWARE\r\n"
       "   BYTES_REVERSED_LO\r\n   BYTES_REVERSED_HI\r\n   32BIT_MACHINE\r\n   DEBUG_STRIPPED\r\n"
       "   REMOVABLE_RUN_FROM_SWAP\r\n   SYSTEM_FILE\r\n   DLL\r\n   UP_SYSTEM_ONLY\r\n"
       "   LINE_NUMS_STRIPPED\r\n   LOCAL_SYMS_STRIPPED\r\n   16BIT_MACHINE"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetFileCharsText(c.word), c.text) << std::hex << c.word;
}

TEST(GetAPIErrorText, PrefixAndPlatformMessage) {
  struct Case {
    int32_t number;
    const char* text;
  };
  const Case cases[] = {
      {0, "Error: 0(&H0): Success"},
      {ENOENT, "Error: 2(&H2): No such file or directory"},
      {EISDIR, "Error: 21(&H15): Is a directory"},
      {193, "Error: 193(&HC1): <No such error>"},
      {-1, "Error: -1(&HFFFFFFFF): <No such error>"},
      {123456, "Error: 123456(&H1E240): <No such error>"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetAPIErrorText(c.number), c.text);
}

TEST(TrimAtNull, CutsAtFirstNul) {
  using namespace std::string_literals;
  EXPECT_EQ(TrimAtNull(""), "");
  EXPECT_EQ(TrimAtNull("\0abc"s), "");
  EXPECT_EQ(TrimAtNull("abc"), "abc");
  EXPECT_EQ(TrimAtNull("ab\0cd"s), "ab");
}

TEST(DecodeAnsi, KeepsUtf8AndMapsOtherBytesAsWindows1252) {
  EXPECT_EQ(DecodeAnsi("Sleep"), "Sleep");
  EXPECT_EQ(DecodeAnsi("caf\xC3\xA9"), "caf\xC3\xA9");                    // valid UTF-8 stays
  EXPECT_EQ(DecodeAnsi("caf\xE9"), "caf\xC3\xA9");                        // 0xE9 alone is é in 1252
  EXPECT_EQ(DecodeAnsi("\x80\x9F"), "\xE2\x82\xAC\xC5\xB8");              // € and Ÿ
  EXPECT_EQ(DecodeAnsi("\x81"), "\xC2\x81");                              // a hole keeps its value
  EXPECT_EQ(DecodeAnsi("\xC0\xAF"), "\xC3\x80\xC2\xAF");                  // overlong form is not UTF-8
  EXPECT_EQ(DecodeAnsi("\xED\xA0\x80"), "\xC3\xAD\xC2\xA0\xE2\x82\xAC");  // nor is a surrogate
}

// Every test of a byte source runs on both kinds: the file and the same
// bytes in memory.
template <typename Check>
void OnFileAndInMemory(const std::vector<uint8_t>& bytes, Check check) {
  TempDir dir;
  pe::ByteSource file;
  ASSERT_EQ(file.Open(dir.Write("bytes.bin", bytes)), 0);
  SCOPED_TRACE("a file");
  check(file);
  pe::ByteSource memory;
  memory.OpenMemory(bytes.data(), bytes.size());
  SCOPED_TRACE("bytes in memory");
  check(memory);
}

TEST(ByteSource, ReadCStringStopsAtNulEndOrLimit) {
  const std::string text("abc\0\0\xE9t\xC3\xA9\0tail", 14);
  OnFileAndInMemory(std::vector<uint8_t>(text.begin(), text.end()), [](const pe::ByteSource& src) {
    struct Case {
      uint64_t off;
      uint64_t max;
      const char* bytes;
      bool terminated;
    };
    const Case cases[] = {
        {0, UINT64_MAX, "abc", true},
        {3, UINT64_MAX, "", true},
        {5, UINT64_MAX, "\xE9t\xC3\xA9", true},  // bytes as they are: decoding comes later
        {10, UINT64_MAX, "tail", false},         // the last name has no NUL: the end ends it
        {14, UINT64_MAX, "", false},
        {UINT64_MAX - 1, UINT64_MAX, "", false},
        {0, 2, "ab", false},  // a read limited to fewer bytes than the name
    };
    for (const Case& c : cases) {
      std::string out = "x";
      EXPECT_EQ(src.ReadCString(c.off, out, c.max), c.terminated) << c.off;
      EXPECT_EQ(out, std::string("x") + c.bytes) << c.off;  // appended, never replacing
    }
  });
}

TEST(PlainPrefix, EachKindStopsAtTheFirstByteNotOfItsKindWhereverItLies) {
  // One byte among plain letters, at each place of strings of lengths
  // around a word: the prefix ends there exactly when the byte is not of
  // the kind, as the kind's definition says byte by byte.
  const struct {
    Plain kind;
    bool (*passes)(int b);
  } kinds[] = {
      {Plain::Ascii, [](int b) { return b < 0x80; }},
      {Plain::Printable, [](int b) { return b >= 0x20 && b <= 0x7E; }},
      {Plain::JsonString, [](int b) { return b >= 0x20 && b <= 0x7E && b != '"' && b != '\\'; }},
  };
  for (const auto& k : kinds) {
    for (size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u}) {
      for (size_t at = 0; at < length; ++at) {
        for (int b = 0; b < 256; ++b) {
          std::string s(length, b == 'a' ? 'b' : 'a');
          s[at] = static_cast<char>(b);
          EXPECT_EQ(PlainPrefix(s, k.kind), k.passes(b) ? length : at)
              << "kind " << static_cast<int>(k.kind) << ", byte " << b << " at " << at << " of " << length;
        }
      }
    }
    EXPECT_EQ(PlainPrefix("", k.kind), 0u);
  }
}

TEST(IsPlainAscii, EveryByteAtEveryPlaceOfAWord) {
  // Each byte value, alone among plain letters, at each place of strings of
  // lengths around a word and around the blocks the check takes at a time,
  // must be judged as itself.
  for (size_t length : {1u, 7u, 8u, 9u, 16u, 17u, 31u, 32u, 33u, 64u, 65u}) {
    for (size_t at = 0; at < length; ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string s(length, b == 'a' ? 'b' : 'a');
        s[at] = static_cast<char>(b);
        EXPECT_EQ(IsPlainAscii(s), b >= 0x20 && b <= 0x7E) << "byte " << b << " at " << at << " of " << length;
      }
    }
  }
  // Neighbours that would carry or borrow into a plain byte.
  EXPECT_FALSE(
      IsPlainAscii("\x1F"
                   "\x20"
                   "zzzzzz"));
  EXPECT_FALSE(
      IsPlainAscii("\xFF"
                   "\x7E"
                   "zzzzzz"));
  EXPECT_TRUE(
      IsPlainAscii("\x20"
                   "\x7E"
                   "~ !zzz"));
  EXPECT_TRUE(IsPlainAscii(""));
}

TEST(ShownText, PlainAsciiIsItsOwnTextAndTheRestIsDecodedAndEscaped) {
  std::string scratch = "untouched";
  const std::string_view plain = "GetProcAddress";
  const std::string_view same = ShownText(plain, scratch);
  EXPECT_EQ(same.data(), plain.data());  // no copy
  EXPECT_EQ(scratch, "untouched");
  EXPECT_EQ(ShownText("caf\xE9\r\n", scratch), "caf\xC3\xA9\\x0D\\x0A");
  EXPECT_EQ(StringFromLPSTR("caf\xE9\x7F"), "caf\xC3\xA9\\x7F");
  EXPECT_EQ(StringFromLPSTR(""), "");
}

TEST(ByteSource, BoundsAreCheckedWithoutOverflow) {
  std::vector<uint8_t> bytes(200000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  OnFileAndInMemory(bytes, [&bytes](const pe::ByteSource& file) {
    EXPECT_EQ(file.size(), bytes.size());
    // A read across a cache block boundary.
    std::vector<uint8_t> got(10);
    ASSERT_TRUE(file.Read(65531, got.data(), got.size()));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + 65531));
    EXPECT_EQ(file.U32(199996), uint32_t{bytes[199996]} | uint32_t{bytes[199997]} << 8 | uint32_t{bytes[199998]} << 16 |
                                    uint32_t{bytes[199999]} << 24);
    EXPECT_FALSE(file.U32(199997));
    EXPECT_FALSE(file.U16(UINT64_MAX));
    EXPECT_FALSE(file.Read(UINT64_MAX - 2, got.data(), 4));
    EXPECT_EQ(file.U32Padded(199998), uint32_t{bytes[199998]} | uint32_t{bytes[199999]} << 8);
    EXPECT_EQ(file.U64Padded(UINT64_MAX), 0u);

    // A view reads only its part, offsets counted from its start, and ends
    // where the source ends.
    const pe::ByteView view(file, 1000, 8);
    EXPECT_EQ(view.U16(6), uint16_t(bytes[1006] | bytes[1007] << 8));
    EXPECT_FALSE(view.U16(7));
    EXPECT_FALSE(view.U32(UINT64_MAX - 1));
    EXPECT_EQ(pe::ByteView(file, 199998, 100).size(), 2u);
    EXPECT_EQ(pe::ByteView(file, UINT64_MAX, 100).size(), 0u);
  });
}

TEST(ByteSource, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  pe::ByteSource file;
  EXPECT_EQ(file.Open(dir.path().string()), EISDIR);
  EXPECT_EQ(file.Open((dir.path() / "missing").string()), ENOENT);
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(file.Open(fifo), ESPIPE);  // at once, not waiting for a writer
  EXPECT_EQ(file.Open("/dev/null"), ENODEV);
  EXPECT_FALSE(file.IsOpen());
}

TEST(ByteSource, AFileThatShrinksReadsAsEndingEarly) {
  TempDir dir;
  const std::string path = dir.Write("shrink.bin", std::vector<uint8_t>(300000, 0x41));
  pe::ByteSource file;
  ASSERT_EQ(file.Open(path), 0);
  ASSERT_EQ(::truncate(path.c_str(), 1000), 0);
  uint8_t b = 0;
  EXPECT_TRUE(file.Read(999, &b, 1));
  EXPECT_FALSE(file.Read(1000, &b, 1));
  EXPECT_FALSE(file.Read(250000, &b, 1));
  std::string s;
  EXPECT_FALSE(file.ReadCString(0, s));
  EXPECT_EQ(s.size(), 1000u);
}
