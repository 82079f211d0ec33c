#include "support/basQuandel.h"

#include <array>
#include <cstring>

namespace ostrin {

namespace {
struct FlagLine {
  uint16_t bit;
  const char* line;
};
// Not in bit order: this is the order in which the names have always been
// listed. 0x0800 (NET_RUN_FROM_SWAP) is not named.
constexpr std::array<FlagLine, 15> kFlagLines{{
    {0x0001, "   RELOCS_STRIPPED"},
    {0x0002, "   EXECUTABLE_IMAGE"},
    {0x0010, "   AGGRESSIVE_WS_TRIM"},
    {0x0020, "   LARGE_ADDRESS_AWARE"},
    {0x0080, "   BYTES_REVERSED_LO"},
    {0x8000, "   BYTES_REVERSED_HI"},
    {0x0100, "   32BIT_MACHINE"},
    {0x0200, "   DEBUG_STRIPPED"},
    {0x0400, "   REMOVABLE_RUN_FROM_SWAP"},
    {0x1000, "   SYSTEM_FILE"},
    {0x2000, "   DLL"},
    {0x4000, "   UP_SYSTEM_ONLY"},
    {0x0004, "   LINE_NUMS_STRIPPED"},
    {0x0008, "   LOCAL_SYMS_STRIPPED"},
    {0x0040, "   16BIT_MACHINE"},
}};

// Windows-1252 for 0x80..0x9F. The five holes map to the C1 control of the
// same value, as Windows' own conversion does.
constexpr std::array<char16_t, 32> kCp1252High{{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
}};

// Length of the run of ASCII bytes at the start of `s`, eight at a time.
size_t AsciiPrefix(std::string_view s) {
  size_t i = 0;
  for (; s.size() - i >= 8; i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if ((word & 0x8080808080808080u) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool IsPlainAscii(std::string_view s) {
  // A byte is plain when, less 0x20, it is at most 0x5E: a byte below 0x20
  // wraps round to the top. Blocks of 32 bytes are judged without a branch
  // inside them, which the compiler does with vector instructions.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto odd = [](unsigned char c) { return static_cast<unsigned char>(c - 0x20) > 0x5E; };
  constexpr size_t kBlock = 32;
  size_t i = 0;
  for (; s.size() - i >= kBlock; i += kBlock) {
    unsigned char any = 0;
    for (size_t k = 0; k < kBlock; ++k) any |= odd(p[i + k]);
    if (any != 0) return false;
  }
  for (; i < s.size(); ++i)
    if (odd(p[i])) return false;
  return true;
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
size_t Utf8SequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if ((b(i) & 0xC0) != 0x80) return 0;
  return n;
}
}  // namespace

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string GetFileCharsText(uint16_t characteristics) {
  std::string text;
  for (const FlagLine& f : kFlagLines) {
    if ((characteristics & f.bit) != 0) {
      text += f.line;
      text += kCrLf;
    }
  }
  if (text.ends_with(kCrLf)) text.resize(text.size() - 2);
  return text;
}

std::string GetAPIErrorText(int32_t number) {
  std::string text = "Error: " + std::to_string(number) + "(&H" + HexUpper(static_cast<uint32_t>(number)) + "): ";
  if (number == kErrorNoVersionResource) return text + "The file has no version resource.";
  if (number == kErrorDamagedVersionResource) return text + "The version resource is damaged.";
  char buf[256] = {};
  // GNU strerror_r: returns the message, which may or may not be in buf.
  const char* msg = strerror_r(number, buf, sizeof buf);
  std::string message = TrimAtNull(msg != nullptr ? msg : "");
  // glibc answers every number it does not know with "Unknown error N".
  if (message.empty() || message.starts_with("Unknown error")) return text + "<No such error>";
  if (message.ends_with(kCrLf))
    message.resize(message.size() - 2);
  else if (message.ends_with('\n'))
    message.pop_back();
  return text + message;
}

std::string TrimAtNull(std::string_view text) {
  const size_t nul = text.find('\0');
  return std::string(nul == std::string_view::npos ? text : text.substr(0, nul));
}

std::string StringFromLPSTR(std::string_view bytes) {
  std::string scratch;
  return std::string(ShownText(bytes, scratch));
}

std::string_view ShownText(std::string_view bytes, std::string& scratch) {
  // Names are nearly always plain ASCII, which decodes and shows as itself.
  if (IsPlainAscii(bytes)) return bytes;
  scratch = EscapeControls(DecodeAnsi(bytes));
  return scratch;
}

void AppendDecodedAnsi(std::string& out, std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII are the common case: copy them whole.
    const size_t j = i + AsciiPrefix(bytes.substr(i));
    out.append(bytes.data() + i, j - i);
    i = j;
    if (i == bytes.size()) break;
    if (size_t n = Utf8SequenceLength(bytes.substr(i)); n != 0) {
      out.append(bytes.data() + i, n);
      i += n;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    AppendUtf8(out, c < 0xA0 ? kCp1252High[c - 0x80] : char32_t{c});
    ++i;
  }
}

std::string DecodeAnsi(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  AppendDecodedAnsi(out, bytes);
  return out;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += text[i++];
    } else if (const size_t n = Utf8SequenceLength(text.substr(i)); n != 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      AppendUtf8(out, 0xFFFD);
      ++i;
    }
  }
  return out;
}

std::string EscapeControls(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 0x01 && c < 0x20) || c == 0x7F) {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string HexUpper(uint64_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char buf[16];
  size_t n = 0;
  do {
    buf[15 - n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  return std::string(buf + 16 - n, n);
}

}  // namespace ostrin
