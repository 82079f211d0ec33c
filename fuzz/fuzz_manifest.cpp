// The manifest parser (ParseManifest) on the input as a manifest's bytes:
// it parses, or names one damage of the manifest, with a line inside the
// text; and a manifest it parses was counted right before the parse: the
// tree the parser makes of it, walked again here, holds no element of more
// attributes, and no more nodes, than the counts let through.
#include <tinyxml2.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzInput.h"
#include "pe/Resources.h"

using namespace ostrinfuzz;

namespace {

// The nodes and the most attributes of one element in the tree of `xml`,
// walked without recursion; nothing when it does not parse.
struct Tree {
  uint64_t nodes = 0;
  uint64_t attributes = 0;
};
bool Walk(std::string_view xml, Tree& tree) {
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) return false;
  const tinyxml2::XMLNode* n = doc.FirstChild();
  while (n != nullptr) {
    ++tree.nodes;
    if (const tinyxml2::XMLElement* e = n->ToElement()) {
      uint64_t count = 0;
      for (const tinyxml2::XMLAttribute* a = e->FirstAttribute(); a != nullptr; a = a->Next()) ++count;
      tree.attributes = std::max(tree.attributes, count);
    }
    if (n->FirstChild() != nullptr) {
      n = n->FirstChild();
      continue;
    }
    while (n != nullptr && n->NextSibling() == nullptr) n = n->Parent();
    if (n != nullptr) n = n->NextSibling();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pe = ostrin::pe;
  if (size > pe::kManifestLimit) return 0;
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  const pe::ManifestResource r = pe::ParseManifest(xml);
  if (r.manifest.has_value() == !r.damage.empty()) Fail("a manifest parses or is named as damaged", "");
  if (r.damage.size() > 1) Fail("a manifest names one damage", std::to_string(r.damage.size()));
  // A line feed of UTF-16 holds a 0x0A byte too.
  const uint64_t lines = 1 + static_cast<uint64_t>(std::count(xml.begin(), xml.end(), '\n'));
  for (const pe::Damage& d : r.damage) {
    if (d.table != pe::Table::Manifest) Fail("manifest damage is the manifest's", "");
    if (d.fault != pe::Fault::ManifestXml && d.fault != pe::Fault::ManifestTags &&
        d.fault != pe::Fault::ManifestAttributes)
      Fail("the text of a manifest is damaged only as XML or by its counts", "");
    if (d.where == pe::Where::Number && (d.at == 0 || d.at > lines))
      Fail("the line named lies in the text", std::to_string(d.at));
  }
  if (!r.manifest) return 0;
  if (r.manifest->dependencies.size() > size / 8) Fail("dependencies are bounded by the text", "");
  // Text with a byte order mark is parsed as UTF-8 converted from UTF-16;
  // any other is parsed as it is, so its tree is the one parsed here.
  if (xml.starts_with("\xFF\xFE") || xml.starts_with("\xFE\xFF")) return 0;
  Tree tree;
  if (!Walk(xml, tree)) Fail("the text that parsed parses again", "");
  if (tree.attributes > pe::kManifestAttributeLimit)
    Fail("no element parsed has more attributes than the limit", std::to_string(tree.attributes));
  // Every node but a text is a tag, and texts lie between tags.
  if (tree.nodes > 2 * uint64_t{pe::kManifestTagLimit} + 1)
    Fail("no more nodes are parsed than the tags let through", std::to_string(tree.nodes));
  return 0;
}
