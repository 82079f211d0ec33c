#include "pe/Dependencies.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <unordered_set>
#include <utility>

#include "pe/Exports.h"
#include "pe/Imports.h"
#include "pe/Sections.h"

namespace ostrin::pe {

namespace {

constexpr uint32_t kNone = UINT32_MAX;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string Join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (!out.empty() && !out.ends_with('/')) out += '/';
  out.append(name);
  return out;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A DLL name as the loader completes it: without an extension, ".dll".
std::string WithExtension(std::string_view name) {
  std::string out(name);
  if (BaseName(out).find('.') == std::string_view::npos) out += ".dll";
  return out;
}

// Where an import resolves, from a given module: the file it loads, or
// what stands for it when there is none. API-set names that the schema
// resolves keep their own name with the host's.
struct Target {
  uint32_t data = kNone;  // the module read, or kNone
  bool apiSet = false;    // an API-set name
  std::string name;       // as imported, with its extension
  std::string host;       // the schema's host of an API set, or empty
};

// What checking one imported DLL's functions found: where the DLL
// resolved, the functions it lacks, and the edges the forwarders followed
// on the way (from a module to where its forwarder's DLL resolved). It
// depends only on the modules read, so it is found once per run.
struct Checked {
  Target target;
  struct Missing {
    bool byOrdinal;
    uint16_t ordinal;
    uint32_t name;  // in the import table's functions, when by name
    FunctionFault fault;
    std::string detail;
  };
  std::vector<Missing> missing;
  std::vector<std::pair<uint32_t, uint32_t>> edges;  // module, in `targets` of the walker
};

// One module as read from its file, kept for the whole run.
struct ModuleData {
  std::string path;
  std::string folder;
  ModuleState state = ModuleState::Found;
  int openError = 0;
  uint16_t machine = 0;
  bool pe32plus = false;
  ImportTable imports;
  ImportTable delayImports;
  ExportTable exports;
  Damages damage;
  // The export names in byte order (the name pointer table's own order
  // when it is sorted, as the format asks): indexes into exports.names.
  std::vector<uint32_t> nameOrder;
  // Where each import name resolves from here, by the name as written.
  std::unordered_map<std::string, uint32_t> resolved;  // -> in the walker's targets
  // Each imported DLL's check: [import table, delay-load table] by DLL.
  std::vector<std::unique_ptr<Checked>> checked[2];
  bool usable() const { return state == ModuleState::Found || state == ModuleState::Damaged; }

  // The entry (in exports.entries) of the export address table's `index`.
  std::optional<uint32_t> EntryOfIndex(uint64_t index) const {
    const auto& e = exports.entries;
    const auto it = std::lower_bound(e.begin(), e.end(), index,
                                     [](const ExportTable::Entry& x, uint64_t i) { return x.index < i; });
    if (it == e.end() || it->index != index) return std::nullopt;
    return static_cast<uint32_t>(it - e.begin());
  }
  std::optional<uint32_t> ByOrdinal(uint32_t ordinal) const {
    if (ordinal < exports.Base) return std::nullopt;
    return EntryOfIndex(ordinal - exports.Base);
  }
  std::optional<uint32_t> ByName(std::string_view name) const {
    const auto it = std::lower_bound(nameOrder.begin(), nameOrder.end(), name,
                                     [this](uint32_t i, std::string_view n) { return exports.names[i] < n; });
    if (it == nameOrder.end() || exports.names[*it] != name || *it >= exports.nameIndexes.size()) return std::nullopt;
    return EntryOfIndex(exports.nameIndexes[*it]);
  }
};

// The API-set schema: for each API-set name up to its last '-' (lower
// case), the DLL that hosts it by default.
using ApiSetSchema = std::unordered_map<std::string, std::string>;

// Reads the UTF-16LE string of `bytes` code units at `off` of the .apiset
// section as lower-case ASCII (any other character as '?').
bool ReadSchemaString(const Image& image, uint64_t base, uint64_t end, uint32_t off, uint32_t bytes, std::string& out) {
  out.clear();
  if (off > end - base || bytes > end - base - off || bytes % 2 != 0) return false;
  for (uint32_t i = 0; i < bytes; i += 2) {
    const auto u = image.U16(base + off + i);
    if (!u) return false;
    char c = *u < 0x80 ? static_cast<char>(*u) : '?';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  return true;
}

// The schema of version 6 that the .apiset section of apisetschema.dll
// holds: a namespace header, its entries of 24 bytes, each naming its
// values of 20 bytes, every offset from the start of the section.
ApiSetSchema ReadApiSetSchema(Reader& reader) {
  ApiSetSchema out;
  const SectionHeaders sections = ReadSectionHeaders(reader);
  const Image& image = reader.image();
  for (const SectionHeader& s : sections.sections) {
    if (s.name != ".apiset") continue;
    const uint64_t base = s.VirtualAddress;
    const uint64_t end = base + std::max(s.VirtualSize, s.SizeOfRawData);
    if (image.U32Padded(base) != 6) return out;
    const uint32_t count = image.U32Padded(base + 12);
    const uint32_t entries = image.U32Padded(base + 16);
    // No more entries than the section holds.
    const uint64_t fits = (end - base) / 24;
    std::string name, host;
    for (uint64_t i = 0; i < std::min<uint64_t>(count, fits); ++i) {
      const uint64_t e = base + entries + 24 * i;
      if (e + 24 > end) break;
      const uint32_t nameOff = image.U32Padded(e + 4), hashed = image.U32Padded(e + 12);
      const uint32_t values = image.U32Padded(e + 16), valueCount = image.U32Padded(e + 20);
      if (!ReadSchemaString(image, base, end, nameOff, std::min(hashed, image.U32Padded(e + 8)), name)) continue;
      if (valueCount == 0) continue;
      // The default host is the value without an importing DLL's name: the
      // first one.
      const uint64_t v = base + values;
      if (v + 20 > end) continue;
      if (!ReadSchemaString(image, base, end, image.U32Padded(v + 12), image.U32Padded(v + 16), host) || host.empty())
        continue;
      if (!reader.Charge(name.size() + host.size() + 64)) break;
      out.emplace(name, host);
    }
    break;
  }
  return out;
}

}  // namespace

bool IsApiSetName(std::string_view name) {
  const std::string lower = Lower(name.substr(0, 11));
  return lower.starts_with("api-ms-win-") || lower.starts_with("ext-ms-");
}

bool DiskFiles::List(const std::string& folder, std::vector<std::string>& names) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return false;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return true;
}

int DiskFiles::Open(const std::string& path, Reader& reader) { return reader.Open(path); }

bool MemoryFiles::List(const std::string& folder, std::vector<std::string>& names) {
  const std::string lead = Join(folder, "");
  bool any = false;
  for (const auto& [path, bytes] : files_) {
    if (!path.starts_with(lead)) continue;
    any = true;
    const std::string_view rest = std::string_view(path).substr(lead.size());
    names.emplace_back(rest.substr(0, rest.find('/')));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return any;
}

int MemoryFiles::Open(const std::string& path, Reader& reader) {
  const auto it = files_.find(path);
  if (it == files_.end()) return ENOENT;
  return reader.Open(it->second.data(), it->second.size());
}

struct DependencyWalker::State {
  DependencyFiles& files;
  DependencySearch search;
  // Each folder's names, lower case to as listed, read once.
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> folders;
  std::vector<std::unique_ptr<ModuleData>> modules;
  std::unordered_map<std::string, uint32_t> moduleOf;  // path -> in `modules`
  // name, folder and machine -> in `modules`, or kNone
  std::unordered_map<std::string, uint32_t> resolved;
  std::unordered_map<std::string, std::unique_ptr<ApiSetSchema>> schemas;  // by path
  std::vector<Target> targets;

  State(DependencyFiles& f, DependencySearch s) : files(f), search(std::move(s)) {}

  const std::unordered_map<std::string, std::string>& Folder(const std::string& folder) {
    const auto it = folders.find(folder);
    if (it != folders.end()) return it->second;
    std::vector<std::string> names;
    files.List(folder, names);
    auto& index = folders[folder];
    for (std::string& n : names) index.try_emplace(Lower(n), std::move(n));
    return index;
  }

  // The folders searched for a DLL that a module in `folder` imports.
  std::vector<std::string> Folders(const std::string& folder, bool pe32plus) {
    std::vector<std::string> out = search.first;
    out.push_back(folder);
    if (!search.prefix.empty()) {
      const std::string windows = Join(search.prefix, "drive_c/windows");
      const auto& index = Folder(windows);
      std::string system = Join(windows, "system32");
      if (const auto it = index.find(pe32plus ? "system32" : "syswow64"); it != index.end())
        system = Join(windows, it->second);
      else if (const auto it32 = index.find("system32"); it32 != index.end())
        system = Join(windows, it32->second);
      out.push_back(system);
      out.push_back(windows);
    }
    for (const std::string& w : pe32plus ? search.wine64 : search.wine32) out.push_back(w);
    // Each folder once, where it first comes.
    std::vector<std::string> once;
    for (std::string& f : out)
      if (std::find(once.begin(), once.end(), f) == once.end()) once.push_back(std::move(f));
    return once;
  }

  uint32_t Load(const std::string& path) {
    if (const auto it = moduleOf.find(path); it != moduleOf.end()) return it->second;
    auto m = std::make_unique<ModuleData>();
    m->path = path;
    m->folder = FolderOf(path);
    Reader r;
    const int err = files.Open(path, r);
    if (err == ENOEXEC) {
      m->state = ModuleState::NotPe;
    } else if (err != 0) {
      m->state = ModuleState::CannotOpen;
      m->openError = err;
    } else {
      m->machine = r.headers().Machine;
      m->pe32plus = r.headers().pe32plus;
      m->imports = ReadImports(r);
      m->delayImports = ReadDelayImports(r);
      m->exports = ReadExports(r);
      for (const Damages* d : {&m->imports.damage, &m->delayImports.damage, &m->exports.damage})
        m->damage.insert(m->damage.end(), d->begin(), d->end());
      if (!m->damage.empty()) m->state = ModuleState::Damaged;
      const NameList& names = m->exports.names;
      const auto count = static_cast<uint32_t>(std::min(names.size(), m->exports.nameIndexes.size()));
      m->nameOrder.resize(count);
      for (uint32_t i = 0; i < count; ++i) m->nameOrder[i] = i;
      // Sorted already in a well-formed table: one pass to see it.
      bool sorted = true;
      for (uint32_t i = 1; i < count && sorted; ++i) sorted = names[i - 1] <= names[i];
      if (!sorted)
        std::stable_sort(m->nameOrder.begin(), m->nameOrder.end(),
                         [&names](uint32_t a, uint32_t b) { return names[a] < names[b]; });
      m->checked[0].resize(m->imports.dlls.size());
      m->checked[1].resize(m->delayImports.dlls.size());
    }
    const auto index = static_cast<uint32_t>(modules.size());
    modules.push_back(std::move(m));
    moduleOf.emplace(path, index);
    return index;
  }

  // The file a module of `folder`, `machine` and `pe32plus` loads for
  // `name`: the first of the name in the folders searched whose machine is
  // the importer's; a file that is no PE image or cannot be opened ends the
  // search there, as it ends the loader's. kNone when there is none.
  uint32_t ResolveFile(const std::string& name, const std::string& folder, uint16_t machine, bool pe32plus) {
    const std::string lower = Lower(WithExtension(name));
    std::string key = lower;
    key.append(1, '\0').append(folder).append(1, '\0').append(std::to_string(machine)).append(pe32plus ? "+" : "");
    if (const auto it = resolved.find(key); it != resolved.end()) return it->second;
    uint32_t found = kNone;
    for (const std::string& f : Folders(folder, pe32plus)) {
      const auto& index = Folder(f);
      const auto it = index.find(lower);
      if (it == index.end()) continue;
      const uint32_t m = Load(Join(f, it->second));
      if (modules[m]->state == ModuleState::CannotOpen && modules[m]->openError == EISDIR) continue;
      if (modules[m]->usable() && modules[m]->machine != machine) continue;
      found = m;
      break;
    }
    resolved.emplace(std::move(key), found);
    return found;
  }

  const ApiSetSchema* Schema(const std::string& folder, uint16_t machine, bool pe32plus) {
    const uint32_t m = ResolveFile("apisetschema.dll", folder, machine, pe32plus);
    if (m == kNone || !modules[m]->usable()) return nullptr;
    auto& schema = schemas[modules[m]->path];
    if (!schema) {
      schema = std::make_unique<ApiSetSchema>();
      Reader r;
      if (files.Open(modules[m]->path, r) == 0) *schema = ReadApiSetSchema(r);
    }
    return schema.get();
  }

  // Where `name`, imported by module `from`, resolves (in `targets`),
  // API sets through the schema.
  uint32_t Resolve(uint32_t from, std::string_view name) {
    {
      const ModuleData& m = *modules[from];
      if (const auto it = m.resolved.find(std::string(name)); it != m.resolved.end()) return it->second;
    }
    const std::string folder = modules[from]->folder;
    const uint16_t machine = modules[from]->machine;
    const bool pe32plus = modules[from]->pe32plus;
    Target t;
    t.name = WithExtension(name);
    t.apiSet = IsApiSetName(t.name);
    t.data = ResolveFile(t.name, folder, machine, pe32plus);
    if (t.data == kNone && t.apiSet) {
      if (const ApiSetSchema* schema = Schema(folder, machine, pe32plus)) {
        std::string key = Lower(t.name);
        key.resize(key.size() - 4);  // ".dll"
        key.resize(std::min(key.size(), key.rfind('-')));
        if (const auto it = schema->find(key); it != schema->end()) t.host = it->second;
      }
      if (!t.host.empty()) t.data = ResolveFile(t.host, folder, machine, pe32plus);
    }
    const auto index = static_cast<uint32_t>(targets.size());
    targets.push_back(std::move(t));
    modules[from]->resolved.emplace(std::string(name), index);
    return index;
  }

  const ModuleData* Usable(uint32_t target) const {
    const uint32_t d = targets[target].data;
    return d != kNone && modules[d]->usable() ? modules[d].get() : nullptr;
  }

  // Follows the forwarder of `entry` of module `at` to its end: nothing
  // when it ends in a function, else the fault and the forwarder that
  // failed. The edges it passes are appended to `edges`.
  std::optional<std::pair<FunctionFault, std::string>> Follow(uint32_t at, uint32_t entry,
                                                              std::vector<std::pair<uint32_t, uint32_t>>& edges) {
    // Each module and entry met on the way: one met twice is a loop.
    std::unordered_set<uint64_t> met;
    uint32_t module = at, e = entry;
    std::string_view last;  // the forwarder that led here
    // A loader follows a few forwarders in a row; a chain of thousands is
    // a file's doing, and following it for each of thousands of imports
    // would cost their product.
    constexpr int kMaxHops = 64;
    for (int hops = 0;; ++hops) {
      if (hops > kMaxHops) return std::make_pair(FunctionFault::ForwardTooLong, std::string(last));
      if (!met.insert(uint64_t{module} << 32 | e).second)
        return std::make_pair(FunctionFault::ForwardLoop, std::string(last));
      const ModuleData& m = *modules[module];
      const ExportTable::Entry& x = m.exports.entries[e];
      if (x.forwarder == ExportTable::kNone) return std::nullopt;  // a function: the end
      const std::string_view text = m.exports.forwarders[x.forwarder];
      last = text;
      const size_t dot = text.find('.');
      if (dot == 0 || dot == std::string_view::npos || dot + 1 == text.size())
        return std::make_pair(FunctionFault::ForwardMalformed, std::string(text));
      const uint32_t target = Resolve(module, text.substr(0, dot));
      edges.emplace_back(module, target);
      const ModuleData* t = Usable(target);
      if (t == nullptr) return std::make_pair(FunctionFault::ForwardDllMissing, std::string(text));
      const std::string_view function = text.substr(dot + 1);
      std::optional<uint32_t> next;
      if (function.starts_with('#')) {
        uint64_t ordinal = 0;
        bool digits = function.size() > 1 && function.size() <= 6;
        for (char c : function.substr(1)) {
          if (c < '0' || c > '9') digits = false;
          ordinal = ordinal * 10 + static_cast<uint64_t>(c - '0');
        }
        if (!digits || ordinal > UINT16_MAX) return std::make_pair(FunctionFault::ForwardMalformed, std::string(text));
        next = t->ByOrdinal(static_cast<uint32_t>(ordinal));
      } else {
        next = t->ByName(function);
      }
      if (!next) return std::make_pair(FunctionFault::ForwardNotFound, std::string(text));
      module = targets[target].data;
      e = *next;
    }
  }

  // The check of DLL `dll` of module `from`'s import table (or delay-load
  // table), made once.
  const Checked& Check(uint32_t from, bool delayed, size_t dll) {
    std::unique_ptr<Checked>& slot = modules[from]->checked[delayed ? 1 : 0][dll];
    if (slot) return *slot;
    auto c = std::make_unique<Checked>();
    const ImportTable& t = delayed ? modules[from]->delayImports : modules[from]->imports;
    const uint32_t target = Resolve(from, t.dllNames[dll]);
    c->target = targets[target];
    if (const ModuleData* m = Usable(target)) {
      const ImportTable::Dll& d = t.dlls[dll];
      for (uint32_t i = d.first; i < d.first + d.count && i < t.entries.size(); ++i) {
        const ImportTable::Entry& entry = t.entries[i];
        std::optional<uint32_t> found;
        if (entry.byOrdinal())
          found = m->ByOrdinal(entry.hint);
        else if (entry.name < t.functions.size())
          found = m->ByName(t.functions[entry.name]);
        else
          continue;
        std::optional<std::pair<FunctionFault, std::string>> fault;
        if (!found)
          fault.emplace(FunctionFault::NotExported, std::string());
        else if (m->exports.entries[*found].forwarder != ExportTable::kNone)
          fault = Follow(targets[target].data, *found, c->edges);
        if (!fault) continue;
        c->missing.push_back({entry.byOrdinal(), entry.byOrdinal() ? entry.hint : uint16_t{0},
                              entry.byOrdinal() ? kNone : entry.name, fault->first, std::move(fault->second)});
      }
      // Each edge once, in the order the forwarders met them: each edge's
      // module is the target of one before it, or the DLL itself.
      std::unordered_set<uint64_t> seen;
      std::erase_if(c->edges, [&seen](const std::pair<uint32_t, uint32_t>& x) {
        return !seen.insert(uint64_t{x.first} << 32 | x.second).second;
      });
    }
    slot = std::move(c);
    return *slot;
  }
};

DependencyWalker::DependencyWalker(DependencyFiles& files, DependencySearch search)
    : s_(std::make_unique<State>(files, std::move(search))) {}
DependencyWalker::~DependencyWalker() = default;
size_t DependencyWalker::ModulesRead() const { return s_->modules.size(); }

namespace {

// One program's walk over the modules of a walker's state.
struct TreeWalk {
  DependencyWalker::State& s;
  DependencyWalk& out;
  std::unordered_map<uint32_t, uint32_t> nodeOfData;  // module -> in out.modules
  std::unordered_map<std::string, uint32_t> nodeOf;   // "n" or "a" + lower-case name -> in out.modules
  std::vector<uint32_t> dataOf;                       // in out.modules -> module, or kNone
  std::deque<uint32_t> queue;
  // Edges already made, from << 32 | to -> in the children of `from`.
  std::unordered_map<uint64_t, size_t> edges;
  // Which missing functions were imported through delay-load imports.
  std::vector<std::vector<bool>> missingDelayed;

  uint32_t NewNode(DependencyWalk::Module node, uint32_t data) {
    const auto index = static_cast<uint32_t>(out.modules.size());
    out.modules.push_back(std::move(node));
    dataOf.push_back(data);
    missingDelayed.emplace_back();
    return index;
  }

  static void Describe(DependencyWalk::Module& node, const ModuleData& m) {
    node.path = m.path;
    node.state = m.state;
    node.machine = m.machine;
    node.openError = m.openError;
    node.damage = m.damage;
  }

  uint32_t NodeForData(uint32_t data, std::string_view name) {
    const auto [it, fresh] = nodeOfData.try_emplace(data, static_cast<uint32_t>(out.modules.size()));
    if (!fresh) return it->second;
    DependencyWalk::Module node;
    node.name = name;
    node.apiSet = IsApiSetName(name);
    const ModuleData& m = *s.modules[data];
    Describe(node, m);
    NewNode(std::move(node), data);
    if (m.usable()) queue.push_back(it->second);
    return it->second;
  }

  // The node of a target: the module it loads, or what stands for it.
  uint32_t NodeFor(uint32_t target) {
    const Target& t = s.targets[target];
    if (t.host.empty()) {
      if (t.data != kNone) return NodeForData(t.data, t.name);
      const auto [it, fresh] = nodeOf.try_emplace("n" + Lower(t.name), static_cast<uint32_t>(out.modules.size()));
      if (!fresh) return it->second;
      DependencyWalk::Module node;
      node.name = t.name;
      node.apiSet = t.apiSet;
      node.state = t.apiSet ? ModuleState::ApiSetMissing : ModuleState::Missing;
      return NewNode(std::move(node), kNone);
    }
    // An API set that the schema resolves is shown under its own name,
    // with the DLL it stands for.
    const auto [it, fresh] = nodeOf.try_emplace("a" + Lower(t.name), static_cast<uint32_t>(out.modules.size()));
    if (!fresh) return it->second;
    DependencyWalk::Module node;
    node.name = t.name;
    node.apiSet = true;
    node.apiSetHost = t.host;
    if (t.data == kNone) {
      node.state = ModuleState::Missing;
      return NewNode(std::move(node), kNone);
    }
    Describe(node, *s.modules[t.data]);
    const uint32_t set = NewNode(std::move(node), t.data);
    // The host is a module of the tree too, loaded through the set.
    Edge(set, NodeForData(t.data, t.host), false);
    return set;
  }

  void Edge(uint32_t from, uint32_t to, bool delayed) {
    const uint64_t key = uint64_t{from} << 32 | to;
    const auto [it, fresh] = edges.try_emplace(key, out.modules[from].children.size());
    if (fresh) {
      out.modules[from].children.push_back({to, delayed});
      out.modules[to].importers.push_back(from);
    } else if (!delayed) {
      out.modules[from].children[it->second].delayed = false;
    }
  }

  void Run(const std::string& path) {
    const uint32_t root = s.Load(path);
    NodeForData(root, BaseName(path));
    if (const ModuleData& m = *s.modules[root]; m.usable()) out.folders = s.Folders(m.folder, m.pe32plus);
    while (!queue.empty()) {
      const uint32_t node = queue.front();
      queue.pop_front();
      const uint32_t data = dataOf[node];
      for (const bool delayed : {false, true}) {
        const ImportTable& t = delayed ? s.modules[data]->delayImports : s.modules[data]->imports;
        for (size_t d = 0; d < t.dlls.size(); ++d) {
          const Checked& c = s.Check(data, delayed, d);
          const uint32_t target = NodeFor(s.modules[data]->resolved.at(std::string(t.dllNames[d])));
          Edge(node, target, delayed);
          for (const auto& [from, to] : c.edges) {
            const uint32_t fromNode = NodeForData(from, BaseName(s.modules[from]->path));
            Edge(fromNode, NodeFor(to), false);
          }
          for (const Checked::Missing& f : c.missing) {
            out.modules[target].missing.push_back({node, f.byOrdinal, f.ordinal,
                                                   f.byOrdinal ? std::string() : std::string(t.functions[f.name]),
                                                   f.fault, f.detail});
            missingDelayed[target].push_back(delayed);
          }
        }
      }
    }
    // What the program needs when it starts: what the root reaches over
    // edges that are not delay-load imports.
    std::vector<bool> atStart(out.modules.size(), false);
    std::vector<uint32_t> work{0};
    atStart[0] = true;
    while (!work.empty()) {
      const uint32_t n = work.back();
      work.pop_back();
      for (const auto& c : out.modules[n].children)
        if (!c.delayed && !atStart[c.module]) {
          atStart[c.module] = true;
          work.push_back(c.module);
        }
    }
    for (uint32_t n = 0; n < out.modules.size(); ++n) {
      DependencyWalk::Module& mod = out.modules[n];
      mod.delayedOnly = !atStart[n];
      if (mod.state == ModuleState::Damaged) out.anyDamaged = true;
      // The program itself is no DLL that is missing: its own state says
      // what became of it.
      if (n != 0 && mod.state != ModuleState::Found && mod.state != ModuleState::Damaged)
        ++(atStart[n] ? out.missingDlls : out.delayedMissingDlls);
      for (size_t i = 0; i < mod.missing.size(); ++i) {
        const bool fatal = atStart[mod.missing[i].importer] && !missingDelayed[n][i];
        ++(fatal ? out.missingFunctions : out.delayedMissingFunctions);
      }
    }
  }
};

}  // namespace

DependencyWalk DependencyWalker::Walk(const std::string& path) {
  DependencyWalk out;
  TreeWalk walk{*s_, out, {}, {}, {}, {}, {}, {}};
  walk.Run(path);
  return out;
}

}  // namespace ostrin::pe
