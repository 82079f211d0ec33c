// The version resource of an image, read straight from its resource section:
// the resource directory tree (type, name, language) leads to one
// VS_VERSIONINFO block, whose children are found by key the way the
// platform's version query finds them. Every read goes through the image's
// FileBytes, and every walk is bounded by the file and by each block's own
// wLength.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "inspect/FileBytes.h"
#include "inspect/PeImage.h"
#include "support/basQuandel.h"

namespace ostrin {

namespace res {
inline constexpr uint32_t kRtVersion = 16;
// IMAGE_RESOURCE_DIRECTORY: 16 bytes, the two entry counts at its end, then
// its 8-byte entries, named ones first.
inline constexpr uint64_t kDirectorySize = 16;
inline constexpr uint64_t kNumberOfNamedEntries = 12;
inline constexpr uint64_t kNumberOfIdEntries = 14;
inline constexpr uint64_t kEntrySize = 8;
// An entry's OffsetToData names a subdirectory when this bit is set, and an
// IMAGE_RESOURCE_DATA_ENTRY otherwise; either way the offset counts from the
// start of the resource directory.
inline constexpr uint32_t kDataIsDirectory = 0x80000000u;
// IMAGE_RESOURCE_DATA_ENTRY: OffsetToData (an RVA), Size, CodePage, Reserved.
inline constexpr uint64_t kDataEntrySize = 16;
// Type, name, language: the tree is never deeper than this.
inline constexpr int kLevels = 3;
// wLength, wValueLength, wType, then the UTF-16 szKey.
inline constexpr uint64_t kBlockHeaderSize = 6;
inline constexpr uint64_t kFixedFileInfoSize = 52;
}  // namespace res

// Where the VS_VERSIONINFO block of an image lies in its file. The whole
// block is in the file and within its resource data entry.
struct VersionData {
  uint64_t offset = 0;
  uint64_t length = 0;  // the block's wLength
};

// Finds the version resource of `image`: type 16 (RT_VERSION), its first
// name entry, that entry's first language entry. Returns 0, or
// kErrorNoVersionResource when the image has no resource directory or no
// version resource in it, or kErrorDamagedVersionResource when the resource
// tree or the VS_VERSIONINFO header is damaged (loops, entries or data
// outside the file, counts the file cannot hold, lengths of zero or past the
// resource data).
int FindVersionResource(const LoadedImage& image, VersionData& data);

// A value found in the version data: its file offset and its size in bytes,
// cut at the end of the block that holds it.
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
std::optional<VersionValue> VerQueryValue(const FileBytes& file, const VersionData& data, std::string_view subBlock);

// A string value: its UTF-16LE text up to the first NUL, as UTF-8.
std::string ReadVersionText(const FileBytes& file, const VersionValue& value);

}  // namespace ostrin
