// The resource tree of an image (data directory 2): every leaf of its three
// levels, type, name and language, with the data entry each leads to, and
// the application manifest (RT_MANIFEST) that one of them may hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pe/Damage.h"
#include "pe/Reader.h"
#include "support/NameList.h"

namespace ostrin::pe {

// An entry's Name: an ID, or a name (bit 31 set in the file), whose text,
// decoded from UTF-16 to UTF-8, is `names[value]` of its table.
struct ResourceId {
  bool named = false;
  uint32_t value = 0;  // the ID, or the index of the name

  friend bool operator==(const ResourceId&, const ResourceId&) = default;
};

// One IMAGE_RESOURCE_DATA_ENTRY, reached through a type, a name and a
// language entry.
struct ResourceLeaf {
  ResourceId type;
  ResourceId name;
  ResourceId language;
  uint32_t OffsetToData = 0;  // an RVA, unlike the offsets of the tree
  uint32_t Size = 0;
  uint32_t CodePage = 0;
  // The file offset where OffsetToData lies; nothing when the loader maps it
  // nowhere, or to zeros that the file does not hold.
  std::optional<uint64_t> offset;
};

struct ResourceTable {
  bool present = false;              // data directory 2 is declared
  std::vector<ResourceLeaf> leaves;  // in the order of the tree's entries
  NameList names;                    // UTF-8
  // The first damage of each kind, in the order met: a damaged directory,
  // entry or name leaves out what lies behind it, and the walk goes on with
  // the next entry. Only a walk whose budget ran out ends early.
  Damages damage;

  std::string_view Name(const ResourceId& id) const { return names[id.value]; }
};

// The name of a standard resource type ID ("MANIFEST" for 24, without the
// RT_ prefix); empty for any other ID.
std::string_view ResourceTypeName(uint32_t id);

// Walks the whole tree. Offsets in it count from the start of the resource
// directory; every entry read is paid from one walk's budget, and so is
// the text of the names each leaf is written with, once for every leaf
// (a name shared by many leaves is written as often); every directory's
// count is capped by what the file can hold, and a
// subdirectory is walked once: an entry that leads to a directory met
// before (back up the tree, or to one another entry already leads to) is
// ResourceLoop damage and is not followed. The tree has three levels: a
// subdirectory under a language entry, or a data entry in place of a type
// or a name directory, is ResourceDepth damage and no leaf.
ResourceTable ReadResources(Reader& reader);

// What an application manifest declares.
struct Manifest {
  // trustInfo/security/requestedPrivileges/requestedExecutionLevel: its
  // level and uiAccess attributes (uiAccess when it reads true or false).
  std::optional<std::string> requestedExecutionLevel;
  std::optional<bool> uiAccess;
  // application/windowsSettings/dpiAware: its text as written.
  std::optional<std::string> dpiAware;
  // Each dependency/dependentAssembly/assemblyIdentity, in document order.
  struct Dependency {
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::optional<std::string> processorArchitecture;
    std::optional<std::string> publicKeyToken;
    std::optional<std::string> language;
    std::optional<std::string> type;
  };
  std::vector<Dependency> dependencies;
};

struct ManifestResource {
  std::optional<Manifest> manifest;  // nothing when there is none, or it cannot be read
  Damages damage;
};

// The manifest reader reads at most this much: a manifest is a few
// kilobytes, and a larger one is refused as ManifestTooLarge.
inline constexpr uint32_t kManifestLimit = 1u << 20;
// The tags of a manifest (start and end tags, comments, declarations) that
// are parsed: a manifest has tens, the largest have a few thousand, and
// these are a tag every 8 bytes of the most that is read. More are
// ManifestTags.
inline constexpr uint32_t kManifestTagLimit = 1u << 17;
// The attributes of one element that are parsed: no element a manifest
// declares has more than a dozen, namespace declarations counted. The
// parser compares each attribute with those before it in its element, so
// this bounds that work to a multiple of the attributes; more are
// ManifestAttributes.
inline constexpr uint32_t kManifestAttributeLimit = 64;

// Parses the first RT_MANIFEST leaf of `table`, read from the image as the
// loader maps it, with an XML parser that expands no entity besides the
// five predefined ones and character references: a document type's
// entities stay as written. Elements are matched by their local names, so
// that any namespace prefix is accepted. A manifest larger than the file
// stores (sections that map the same bytes again) is ManifestMapped and
// not read, so that it costs no more than the file's bytes.
ManifestResource ReadManifest(const Reader& reader, const ResourceTable& table);
// The same for the manifest's bytes. Its tags and each element's
// attributes are counted first, in one pass, and a manifest with more than
// kManifestTagLimit or kManifestAttributeLimit is not parsed.
ManifestResource ParseManifest(std::string_view xml);

}  // namespace ostrin::pe
