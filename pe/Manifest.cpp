// The application manifest, parsed with tinyxml2. tinyxml2 replaces only
// the five predefined entities and character references; a document type
// declaration is kept as an unknown node and never read, so the entities it
// declares are never expanded: a reference to one stays in the text as
// written. Its parse is linear in the document but for one check, of each
// attribute against the ones before it in its element, which a count of
// the attributes before the parse bounds; its element depth is bounded
// too, so a manifest costs what its bytes do.
#include <tinyxml2.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "pe/Layout.h"
#include "pe/Resources.h"
#include "support/basQuandel.h"

namespace ostrin::pe {

namespace {

// The element's name without its namespace prefix: manifests write
// "asmv3:application" as often as "application".
std::string_view LocalName(const tinyxml2::XMLElement& e) {
  std::string_view name = e.Name();
  if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name;
}

// The child elements of `parent` whose local name is `name`, in order.
template <typename Visit>
void ForEachChild(const tinyxml2::XMLElement& parent, std::string_view name, Visit visit) {
  for (const tinyxml2::XMLElement* e = parent.FirstChildElement(); e != nullptr; e = e->NextSiblingElement())
    if (LocalName(*e) == name) visit(*e);
}

// The first element found along `path` of local names from `parent` on,
// trying every child of each name; null when none is.
const tinyxml2::XMLElement* Find(const tinyxml2::XMLElement& parent, const std::vector<std::string_view>& path,
                                 size_t from = 0) {
  if (from == path.size()) return &parent;
  const tinyxml2::XMLElement* found = nullptr;
  ForEachChild(parent, path[from], [&](const tinyxml2::XMLElement& child) {
    if (found == nullptr) found = Find(child, path, from + 1);
  });
  return found;
}

// An attribute by its local name, so that a prefixed one is found too.
std::optional<std::string> Attribute(const tinyxml2::XMLElement& e, std::string_view name) {
  for (const tinyxml2::XMLAttribute* a = e.FirstAttribute(); a != nullptr; a = a->Next()) {
    std::string_view n = a->Name();
    if (const size_t colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
    if (n == name) return std::string(a->Value());
  }
  return std::nullopt;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A manifest saved as UTF-16 (with its byte order mark) as UTF-8, which is
// what the parser reads; any other text as it is.
std::string AsUtf8(std::string_view bytes) {
  const bool le = bytes.starts_with("\xFF\xFE");
  const bool be = bytes.starts_with("\xFE\xFF");
  if (!le && !be) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  const auto unit = [&](size_t i) -> char32_t {
    const auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
    return le ? char32_t{b0} | char32_t{b1} << 8 : char32_t{b1} | char32_t{b0} << 8;
  };
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size()) {
      const char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
    AppendUtf8(out, c);
  }
  return out;
}

// The damage of a manifest with more tags, or an element with more
// attributes, than are parsed, with the line where the count ran over;
// nothing when it has neither. One pass, taking markup as the parser
// does: a comment ends at "-->", a CDATA section at "]]>", a declaration
// at "?>", any other "<!" at the next '>', and a tag at the first '>'
// outside its quoted values, where every '=' begins an attribute.
std::optional<Damage> Overfull(std::string_view text) {
  uint64_t line = 1;
  size_t i = 0;
  // Moves to `to`, counting the lines passed over.
  const auto moveTo = [&](size_t to) {
    line += static_cast<uint64_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(i),
                                             text.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
    i = to;
  };
  const auto movePast = [&](std::string_view end) {
    const size_t found = text.find(end, i);
    moveTo(found == std::string_view::npos ? text.size() : found + end.size());
  };
  const auto over = [&line](Fault fault) { return Damage{Table::Manifest, fault, Where::Number, line}; };
  uint32_t tags = 0;
  while (i < text.size()) {
    const size_t open = text.find('<', i);
    if (open == std::string_view::npos) break;
    moveTo(open);
    if (++tags > kManifestTagLimit) return over(Fault::ManifestTags);
    const std::string_view markup = text.substr(i);
    if (markup.starts_with("<!--")) {
      movePast("-->");
    } else if (markup.starts_with("<![CDATA[")) {
      movePast("]]>");
    } else if (markup.starts_with("<?")) {
      movePast("?>");
    } else if (markup.starts_with("<!")) {
      movePast(">");
    } else {
      uint32_t attributes = 0;
      ++i;
      while (i < text.size() && text[i] != '>') {
        const char c = text[i++];
        if (c == '\n') {
          ++line;
        } else if (c == '"' || c == '\'') {
          movePast(std::string_view(&c, 1));
        } else if (c == '=' && ++attributes > kManifestAttributeLimit) {
          return over(Fault::ManifestAttributes);
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

ManifestResource ParseManifest(std::string_view xml) {
  ManifestResource out;
  const std::string text = AsUtf8(xml);
  if (const auto damage = Overfull(text)) {
    out.damage.push_back(*damage);
    return out;
  }
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS || doc.RootElement() == nullptr) {
    // The line tinyxml2 stopped on; none for a document without an element.
    const int line = doc.Error() ? doc.ErrorLineNum() : 0;
    out.damage.push_back({Table::Manifest, Fault::ManifestXml, line > 0 ? Where::Number : Where::Nowhere,
                          static_cast<uint64_t>(line > 0 ? line : 0)});
    return out;
  }
  const tinyxml2::XMLElement& root = *doc.RootElement();
  Manifest m;
  if (LocalName(root) == "assembly") {
    if (const auto* level = Find(root, {"trustInfo", "security", "requestedPrivileges", "requestedExecutionLevel"})) {
      m.requestedExecutionLevel = Attribute(*level, "level");
      if (const auto ui = Attribute(*level, "uiAccess")) {
        if (EqualsIgnoringCase(*ui, "true")) m.uiAccess = true;
        if (EqualsIgnoringCase(*ui, "false")) m.uiAccess = false;
      }
    }
    if (const auto* dpi = Find(root, {"application", "windowsSettings", "dpiAware"}))
      m.dpiAware = dpi->GetText() != nullptr ? dpi->GetText() : "";
    ForEachChild(root, "dependency", [&](const tinyxml2::XMLElement& dependency) {
      ForEachChild(dependency, "dependentAssembly", [&](const tinyxml2::XMLElement& assembly) {
        ForEachChild(assembly, "assemblyIdentity", [&](const tinyxml2::XMLElement& id) {
          m.dependencies.push_back({Attribute(id, "name"), Attribute(id, "version"),
                                    Attribute(id, "processorArchitecture"), Attribute(id, "publicKeyToken"),
                                    Attribute(id, "language"), Attribute(id, "type")});
        });
      });
    });
  }
  out.manifest = std::move(m);
  return out;
}

ManifestResource ReadManifest(const Reader& reader, const ResourceTable& table) {
  for (const ResourceLeaf& leaf : table.leaves) {
    if (leaf.type != ResourceId{false, resource::kRtManifest}) continue;
    ManifestResource out;
    if (leaf.Size > kManifestLimit) {
      out.damage.push_back({Table::Manifest, Fault::ManifestTooLarge, Where::Number, leaf.Size});
      return out;
    }
    // Sections that map the same bytes of the file again can make a
    // manifest of the whole limit out of a few KiB.
    if (leaf.Size > reader.bytes().stored()) {
      out.damage.push_back({Table::Manifest, Fault::ManifestMapped, Where::Number, leaf.Size});
      return out;
    }
    std::string bytes(leaf.Size, '\0');
    if (!reader.image().Read(leaf.OffsetToData, bytes.data(), bytes.size())) {
      out.damage.push_back({Table::Manifest, Fault::ManifestData, Where::Rva, leaf.OffsetToData});
      return out;
    }
    return ParseManifest(bytes);
  }
  return {};
}

}  // namespace ostrin::pe
