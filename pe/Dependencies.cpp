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

// One module as read from its file, kept for the whole run.
struct ModuleData {
  std::string path;
  ModuleState state = ModuleState::Found;
  int openError = 0;
  uint16_t machine = 0;
  bool pe32plus = false;
  ImportTable imports;
  ImportTable delayImports;
  ExportTable exports;
  Damages damage;
  std::unordered_map<std::string_view, uint32_t> byName;  // export name -> entry
  std::unordered_map<uint32_t, uint32_t> byOrdinal;       // ordinal -> entry
  bool usable() const { return state == ModuleState::Found || state == ModuleState::Damaged; }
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
      const ExportTable& e = m->exports;
      m->byOrdinal.reserve(e.entries.size());
      for (uint32_t i = 0; i < e.entries.size(); ++i) m->byOrdinal.try_emplace(e.entries[i].ordinal(e.Base), i);
      m->byName.reserve(e.rows.size());
      for (const ExportTable::Row& row : e.rows)
        if (row.name != ExportTable::kNone) m->byName.try_emplace(e.names[row.name], row.entry);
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
  std::unordered_map<std::string, uint32_t> nodeOf;  // "p" + path or "n" + lower-case name -> in out.modules
  std::vector<uint32_t> dataOf;                      // in out.modules -> in s.modules, or kNone
  std::deque<uint32_t> queue;
  // Edges already made, from << 32 | to, with whether any is not delayed.
  std::unordered_map<uint64_t, size_t> edges;
  // Forwarders followed in this walk: module << 32 | entry -> the fault
  // they end in (or none), with the forwarder that failed.
  struct Followed {
    std::optional<FunctionFault> fault;
    std::string detail;
  };
  std::unordered_map<uint64_t, Followed> forwards;
  // Which missing functions were imported through delay-load imports.
  std::vector<std::vector<bool>> missingDelayed;

  uint32_t NodeForData(uint32_t data, std::string_view name) {
    const ModuleData& m = *s.modules[data];
    const auto [it, fresh] = nodeOf.try_emplace("p" + m.path, static_cast<uint32_t>(out.modules.size()));
    if (!fresh) return it->second;
    DependencyWalk::Module node;
    node.name = name;
    node.apiSet = IsApiSetName(name);
    node.path = m.path;
    node.state = m.state;
    node.machine = m.machine;
    node.openError = m.openError;
    node.damage = m.damage;
    out.modules.push_back(std::move(node));
    dataOf.push_back(data);
    missingDelayed.emplace_back();
    if (m.usable()) queue.push_back(it->second);
    return it->second;
  }

  uint32_t NodeForMissing(std::string_view name, bool apiSet) {
    const auto [it, fresh] = nodeOf.try_emplace("n" + Lower(name), static_cast<uint32_t>(out.modules.size()));
    if (!fresh) return it->second;
    DependencyWalk::Module node;
    node.name = name;
    node.state = apiSet ? ModuleState::ApiSetMissing : ModuleState::Missing;
    node.apiSet = apiSet;
    out.modules.push_back(std::move(node));
    dataOf.push_back(kNone);
    missingDelayed.emplace_back();
    return it->second;
  }

  // The node a module `from` loads for `name`, API sets resolved.
  uint32_t Resolve(uint32_t from, std::string_view name) {
    const ModuleData& m = *s.modules[dataOf[from]];
    const std::string folder = FolderOf(m.path);
    const std::string full = WithExtension(name);
    const uint32_t file = s.ResolveFile(full, folder, m.machine, m.pe32plus);
    if (file != kNone) return NodeForData(file, full);
    if (!IsApiSetName(full)) return NodeForMissing(full, false);
    std::string host;
    if (const ApiSetSchema* schema = s.Schema(folder, m.machine, m.pe32plus)) {
      std::string key = Lower(full);
      key.resize(key.size() - 4);  // ".dll"
      key.resize(std::min(key.size(), key.rfind('-')));
      if (const auto it = schema->find(key); it != schema->end()) host = it->second;
    }
    if (host.empty()) return NodeForMissing(full, true);
    const uint32_t hosted = s.ResolveFile(host, folder, m.machine, m.pe32plus);
    // The API set is shown under its own name, with the DLL it stands for.
    const auto [it, fresh] = nodeOf.try_emplace("a" + Lower(full), static_cast<uint32_t>(out.modules.size()));
    if (!fresh) return it->second;
    DependencyWalk::Module node;
    node.name = full;
    node.apiSet = true;
    node.apiSetHost = host;
    if (hosted == kNone) {
      node.state = ModuleState::Missing;
      out.modules.push_back(std::move(node));
      dataOf.push_back(kNone);
      missingDelayed.emplace_back();
      return it->second;
    }
    const ModuleData& h = *s.modules[hosted];
    node.path = h.path;
    node.state = h.state;
    node.machine = h.machine;
    node.openError = h.openError;
    node.damage = h.damage;
    out.modules.push_back(std::move(node));
    dataOf.push_back(hosted);
    missingDelayed.emplace_back();
    // The host is a module of the tree too, loaded through the set.
    const uint32_t hostNode = NodeForData(hosted, host);
    Edge(it->second, hostNode, false);
    return it->second;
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

  // The data of the module a node stands for, when it was read.
  const ModuleData* Data(uint32_t node) const {
    return dataOf[node] == kNone ? nullptr : s.modules[dataOf[node]].get();
  }

  // Follows the forwarder of `entry` of node `at` to its end.
  Followed Follow(uint32_t at, uint32_t entry) {
    // The chain of forwarders, each a node and an entry of it, followed
    // until a function that is no forwarder, a fault, or one met before.
    std::vector<std::pair<uint32_t, uint32_t>> chain;
    std::unordered_set<uint64_t> inChain;
    Followed result;
    uint32_t node = at, e = entry;
    for (;;) {
      const uint64_t key = uint64_t{dataOf[node]} << 32 | e;
      if (const auto it = forwards.find(key); it != forwards.end()) {
        result = it->second;
        break;
      }
      if (!inChain.insert(key).second) {
        result.fault = FunctionFault::ForwardLoop;
        break;
      }
      chain.emplace_back(node, e);
      const ModuleData& m = *Data(node);
      const ExportTable::Entry& x = m.exports.entries[e];
      if (x.forwarder == ExportTable::kNone) break;  // a function: the end
      const std::string_view text = m.exports.forwarders[x.forwarder];
      result.detail = text;
      const size_t dot = text.find('.');
      if (dot == 0 || dot == std::string_view::npos || dot + 1 == text.size()) {
        result.fault = FunctionFault::ForwardMalformed;
        break;
      }
      const uint32_t target = Resolve(node, text.substr(0, dot));
      Edge(node, target, false);
      const ModuleData* t = Data(target);
      if (t == nullptr || !t->usable()) {
        result.fault = FunctionFault::ForwardDllMissing;
        break;
      }
      const std::string_view function = text.substr(dot + 1);
      std::optional<uint32_t> next;
      if (function.starts_with('#')) {
        uint64_t ordinal = 0;
        bool digits = function.size() > 1 && function.size() <= 6;
        for (char c : function.substr(1)) {
          if (c < '0' || c > '9') digits = false;
          ordinal = ordinal * 10 + static_cast<uint64_t>(c - '0');
        }
        if (!digits) {
          result.fault = FunctionFault::ForwardMalformed;
          break;
        }
        if (const auto it = t->byOrdinal.find(static_cast<uint32_t>(ordinal)); it != t->byOrdinal.end())
          next = it->second;
      } else if (const auto it = t->byName.find(function); it != t->byName.end()) {
        next = it->second;
      }
      if (!next) {
        result.fault = FunctionFault::ForwardNotFound;
        break;
      }
      node = target;
      e = *next;
    }
    for (const auto& [n, x] : chain) forwards.insert_or_assign(uint64_t{dataOf[n]} << 32 | x, result);
    return result;
  }

  void Check(uint32_t importer, uint32_t target, const ImportTable& t, const ImportTable::Dll& dll, bool delayed) {
    const ModuleData* m = Data(target);
    if (m == nullptr || !m->usable()) return;  // the DLL itself is missing
    for (uint32_t i = dll.first; i < dll.first + dll.count && i < t.entries.size(); ++i) {
      const ImportTable::Entry& entry = t.entries[i];
      std::optional<uint32_t> found;
      std::string_view name;
      if (entry.byOrdinal()) {
        if (const auto it = m->byOrdinal.find(entry.hint); it != m->byOrdinal.end()) found = it->second;
      } else if (entry.name < t.functions.size()) {
        name = t.functions[entry.name];
        if (const auto it = m->byName.find(name); it != m->byName.end()) found = it->second;
      }
      Followed f;
      if (!found)
        f.fault = FunctionFault::NotExported;
      else if (m->exports.entries[*found].forwarder != ExportTable::kNone)
        f = Follow(target, *found);
      if (!f.fault) continue;
      out.modules[target].missing.push_back({importer, entry.byOrdinal(), entry.byOrdinal() ? entry.hint : uint16_t{0},
                                             std::string(name), *f.fault, std::move(f.detail)});
      missingDelayed[target].push_back(delayed);
    }
  }

  void Run(const std::string& path) {
    const uint32_t root = s.Load(path);
    NodeForData(root, BaseName(path));
    if (const ModuleData* m = Data(0); m != nullptr && m->usable())
      out.folders = s.Folders(FolderOf(path), m->pe32plus);
    while (!queue.empty()) {
      const uint32_t node = queue.front();
      queue.pop_front();
      const ModuleData& m = *Data(node);
      for (const ImportTable* t : {&m.imports, &m.delayImports}) {
        for (size_t d = 0; d < t->dlls.size(); ++d) {
          const uint32_t target = Resolve(node, t->dllNames[d]);
          Edge(node, target, t->delayed);
          Check(node, target, *t, t->dlls[d], t->delayed);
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
