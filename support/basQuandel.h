// Text helpers shared by the inspection routines: the flag names of the COFF
// characteristics, the system error text, and strings read out of a file.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrin {

// Lines within a text are separated by CR LF, on every platform: the
// report is byte for byte what a Windows clipboard would hold.
inline constexpr std::string_view kCrLf = "\r\n";

// The names of the Characteristics bits set in `characteristics`, one
// "   NAME" line each in the fixed order of the flag table, joined by CR LF.
std::string GetFileCharsText(uint16_t characteristics);

// Error numbers of Ostrin's own, for failures that no system call reports.
// Bit 29 marks application-defined codes, as on Windows, so they never meet
// an errno value.
inline constexpr int32_t kErrorNoVersionResource = 0x20000001;
inline constexpr int32_t kErrorDamagedVersionResource = 0x20000002;

// "Error: <n>(&H<HEX>): <message>", the message being the platform's text
// for errno value `number` (or Ostrin's own for its own numbers), or
// "<No such error>" when there is none.
std::string GetAPIErrorText(int32_t number);

// The part of `text` before its first NUL.
std::string TrimAtNull(std::string_view text);

// The text a byte string from a file shows as (the bytes of a name, up to
// its NUL): decoded to UTF-8 and with its control characters shown
// (EscapeControls).
std::string StringFromLPSTR(std::string_view bytes);
// What a fast scan of a string lets pass: ASCII (below 0x80), printable
// ASCII (0x20 to 0x7E), or printable ASCII that a JSON string holds as it is
// (no quotation mark, no backslash).
enum class Plain { Ascii, Printable, JsonString };
// The length of the run at the start of `s` of bytes of that kind, scanned
// eight bytes at a time.
size_t PlainPrefix(std::string_view s, Plain kind);
// Whether every byte of `s` is printable ASCII (0x20 to 0x7E): such a
// string is its own decoded and shown text.
inline bool IsPlainAscii(std::string_view s) { return PlainPrefix(s, Plain::Printable) == s.size(); }
// The same without a copy where none is needed: plain printable ASCII, what
// nearly every name is, is its own text and comes back as `bytes`; any
// other is built in `scratch`, which the result then views.
std::string_view ShownText(std::string_view bytes, std::string& scratch);

// Byte strings from a file have no declared encoding. Each valid UTF-8
// sequence is kept as it is; every other byte is taken as Windows-1252, so
// no byte is lost and plain ASCII passes unchanged.
std::string DecodeAnsi(std::string_view bytes);
// Appends the decoded form of `bytes` to `out`.
void AppendDecodedAnsi(std::string& out, std::string_view bytes);

// Texts that come from a file or its name show each C0 control character
// (0x01 to 0x1F) and DEL as the four characters "\xNN" (upper-case hex), so
// that a name can never break a line of the window or of the report, nor
// forge one. Other characters of the UTF-8 `text` are kept.
std::string EscapeControls(std::string_view text);

// `text` with each byte that does not belong to a well-formed UTF-8
// sequence replaced by U+FFFD, one for each byte: what Qt makes of a file
// name's bytes when the window shows it, and so what the clipboard holds.
std::string ReplaceInvalidUtf8(std::string_view text);

// Appends code point `c` (at most U+10FFFF) to `out` as UTF-8.
void AppendUtf8(std::string& out, char32_t c);

// Upper-case hexadecimal without leading zeros ("0" for zero).
std::string HexUpper(uint64_t value);
// The same with zeros in front up to `digits` digits.
std::string HexDigits(uint64_t value, size_t digits);

// A version number held as two 32-bit halves (most significant first), as
// "a.b.c.d", each part unsigned 16 bits.
std::string DottedVersion(uint32_t ms, uint32_t ls);

// The time `t` in the local time zone, taking up a changed TZ; false when
// it cannot be given.
bool LocalTime(const struct timespec& t, struct tm& local);

}  // namespace ostrin
