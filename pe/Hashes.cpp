#include "pe/Hashes.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "pe/OrdinalNames.h"

namespace ostrin::pe {

namespace {

// pefile reads DLL, import and export names up to 512 bytes.
constexpr size_t kNameLimit = 0x200;
// pefile stops reading lookup tables after this many entries of the file.
constexpr uint64_t kImportEntryLimit = 0x2000;
// pefile stops the export list after this many different names.
constexpr size_t kExportNameLimit = 0x2000;
// pefile ends the import table after more DLLs than this without an entry.
constexpr unsigned kEmptyDllLimit = 5;
// pefile ends the export list when one name names one address more often.
constexpr unsigned kRepeatLimit = 10;

// The bytes pefile accepts in a name: letters, digits and `extra`.
struct Allowed {
  std::array<bool, 256> byte{};
  constexpr explicit Allowed(std::string_view extra) {
    for (int c = 'a'; c <= 'z'; ++c) byte[static_cast<size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) byte[static_cast<size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) byte[static_cast<size_t>(c)] = true;
    for (const char c : extra) byte[static_cast<unsigned char>(c)] = true;
  }
  bool operator()(std::string_view s) const {
    return std::all_of(s.begin(), s.end(), [this](char c) { return byte[static_cast<unsigned char>(c)]; });
  }
};

constexpr Allowed IsDllName("!#$%&'()-@^_`{}~+,.;=[]\\/");
constexpr Allowed IsImportName("._?@$()<>");
constexpr Allowed IsExportName("!\"#$%&'()*+,-./:<>?[\\]^_`{|}~@");

void AppendLower(std::string& out, std::string_view s) {
  for (const char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Lower(std::string_view s) {
  std::string out;
  AppendLower(out, s);
  return out;
}

// The DLL part of an import's text: the name without its last extension
// when that is "dll", "ocx" or "sys" in any case.
std::string_view DllStem(std::string_view lower) {
  const size_t dot = lower.rfind('.');
  if (dot == std::string_view::npos) return lower;
  const std::string_view ext = lower.substr(dot + 1);
  if (ext == "dll" || ext == "ocx" || ext == "sys") return lower.substr(0, dot);
  return lower;
}

}  // namespace

std::optional<std::string> ImportHashText(const ImportTable& t) {
  std::string text;
  bool any = false;
  uint64_t entriesRead = 0;
  unsigned emptyDlls = 0;
  for (size_t d = 0; d < t.dlls.size(); ++d) {
    if (emptyDlls > kEmptyDllLimit) break;
    const ImportTable::Dll& dll = t.dlls[d];
    // The lookup table, then the import address table, each up to its
    // terminating entry, as far as the count of entries read allows.
    uint64_t kept = 0;
    for (uint64_t i = 0; i <= dll.count && entriesRead <= kImportEntryLimit; ++i, ++entriesRead) kept = i + 1;
    kept = std::min<uint64_t>(kept, dll.count);
    for (uint64_t i = 0; i <= dll.count && entriesRead <= kImportEntryLimit; ++i) ++entriesRead;

    std::string dllName(t.dllNames[d].substr(0, kNameLimit));
    if (!IsDllName(dllName)) dllName = "*invalid*";
    const std::string lower = Lower(dllName);
    const std::string_view stem = DllStem(lower);
    bool listed = false;
    for (uint64_t i = dll.first; i < dll.first + kept; ++i) {
      const ImportTable::Entry& e = t.entries[i];
      std::string_view name;
      std::string ordinalName;
      if (e.byOrdinal()) {
        if (e.hint == 0) continue;
        name = OrdinalName(lower, e.hint);
        if (name.empty()) {
          ordinalName = "ord" + std::to_string(e.hint);
          name = ordinalName;
        }
      } else {
        name = t.functions[e.name].substr(0, kNameLimit);
        if (name.empty() || !IsImportName(name)) continue;
      }
      listed = true;
      if (dllName.empty()) continue;  // the descriptor is dropped, its entries still counted
      if (any) text += ',';
      any = true;
      text.append(stem);
      text += '.';
      AppendLower(text, name);
    }
    if (!listed) ++emptyDlls;
  }
  if (!any) return std::nullopt;
  return text;
}

std::optional<std::string> ExportHashText(const ExportTable& t) {
  std::string text;
  bool any = false;
  struct Key {
    std::string_view name;
    uint32_t rva;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<std::string_view>()(k.name) ^ (size_t{k.rva} * 0x9E3779B1u);
    }
  };
  std::unordered_map<Key, unsigned, KeyHash> seen;
  seen.reserve(std::min<size_t>(t.names.size(), kExportNameLimit + 1));
  for (size_t i = 0; i < t.names.size(); ++i) {
    // A name without its ordinal, or whose ordinal lies past the export
    // address table: pefile takes the whole directory to be corrupt.
    if (i >= t.nameIndexes.size() || t.nameIndexes[i] >= t.NumberOfFunctions) return std::nullopt;
    const uint32_t index = t.nameIndexes[i];
    const auto slot = std::lower_bound(t.entries.begin(), t.entries.end(), index,
                                       [](const ExportTable::Entry& e, uint32_t x) { return e.index < x; });
    if (slot == t.entries.end() || slot->index != index) continue;  // an empty slot
    const std::string_view name = t.names[i].substr(0, kNameLimit);
    if (!IsExportName(name)) break;
    unsigned& times = seen[{name, slot->rva}];
    if (++times > kRepeatLimit || seen.size() > kExportNameLimit) break;
    if (any) text += ',';
    any = true;
    AppendLower(text, name);
  }
  if (!any) return std::nullopt;
  return text;
}

}  // namespace ostrin::pe
