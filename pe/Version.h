// The version resource of an image, read straight from its resource section:
// the resource directory tree (type, name, language) leads to one
// VS_VERSIONINFO block, whose children are found by key the way the
// platform's version query finds them. Every read goes through the image's
// byte source, and every walk is bounded by the file and by each block's own
// wLength.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pe/ByteSource.h"
#include "pe/Damage.h"
#include "pe/Image.h"
#include "pe/Reader.h"

namespace ostrin::pe {

// Language identifiers (LANGID) of the resource tree: the primary language
// in the low 10 bits, the sublanguage above them.
inline constexpr uint16_t kLanguageNeutral = 0x0000;
inline constexpr uint16_t kLanguageEnglishUs = 0x0409;

// The version resource of an image: its VS_VERSIONINFO block, as long as
// its wLength, whole in the file and in its resource data entry; or nothing,
// with no damage when the image has no resource directory or no version
// resource in it, and with VersionResource damage when the resource tree or
// the block's header is damaged: a loop, entries or data outside the file,
// counts the file cannot hold, lengths of zero or past the resource data.
struct VersionResource {
  std::optional<ByteView> data;
  Damages damage;
};

// Finds the version resource: type 16 (RT_VERSION), its first name entry,
// and of that entry's languages the one the platform's resource lookup
// takes for a user of `language`: that language, else one of the same
// primary language, else language-neutral, else English (United States),
// else the first.
VersionResource FindVersionResource(Reader& reader, uint16_t language);

// A value found in the version data: its offset from the start of the data
// and its size in bytes, cut at the end of the block that holds it.
struct VersionValue {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The value at `subBlock` inside the version data: "\" for the
// VS_FIXEDFILEINFO record, "\VarFileInfo\Translation" for the translation
// table, "\StringFileInfo\<8 hex digits>\<name>" for a string. Keys compare
// case-insensitively (ASCII). Nothing when a key on the path is missing, or
// when the walk meets a damaged block (a wLength of less than a header, one
// reaching past its parent, a key without its NUL) before finding it.
std::optional<VersionValue> VerQueryValue(const ByteView& data, std::string_view subBlock);

// A string value: its UTF-16LE text up to the first NUL, as UTF-8.
std::string ReadVersionText(const ByteView& data, const VersionValue& value);

// The version numbers of the VS_FIXEDFILEINFO record ("\"); nothing when
// the root block cannot be read. A record shorter than VS_FIXEDFILEINFO
// reads as if zeros followed it.
struct FixedFileInfo {
  uint32_t dwFileVersionMS = 0;
  uint32_t dwFileVersionLS = 0;
  uint32_t dwProductVersionMS = 0;
  uint32_t dwProductVersionLS = 0;
};
std::optional<FixedFileInfo> ReadFixedFileInfo(const ByteView& data);

// Everything the string and translation blocks hold: each StringTable of
// StringFileInfo with its strings in block order, and each language and
// code page pair of VarFileInfo\Translation.
struct VersionStrings {
  struct Table {
    std::string key;                                           // "040904B0" as the file spells it
    std::vector<std::pair<std::string, std::string>> strings;  // name, value (UTF-8)
  };
  std::vector<Table> tables;
  std::vector<std::pair<uint16_t, uint16_t>> translations;  // language, code page
  // VersionBlock at the block whose wLength is shorter than a header or
  // reaches past its parent, or whose key has no NUL: the blocks after it
  // cannot be found.
  Damages damage;
};
// Walks the whole tree once: every block is at least a header long and
// inside its parent, and the text kept is at most one and a half times the
// bytes it came from, so the walk is linear in the version data.
VersionStrings ReadVersionStrings(const ByteView& data);

}  // namespace ostrin::pe
