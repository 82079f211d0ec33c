#include "pe/Dependencies.h"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <utility>

#include "pe/Exports.h"
#include "pe/Imports.h"
#include "pe/Sections.h"

namespace ostrin::pe {

namespace {

constexpr uint32_t kNone = UINT32_MAX;

// Strings hashed as views, so that a name is looked up without a copy.
struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename T>
using NameMap = std::unordered_map<std::string, T, ViewHash, std::equal_to<>>;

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

// What one run may keep, or write, for the modules it reads: a few bytes
// for each byte they store, and one allowance for the whole run. Each
// module is read through a Reader of its own, whose walks pay for what
// reading it costs and are freed when it is read; what the run keeps of it
// past that, and what the trees of the programs after it hold of it again,
// is charged here, so that a hundred small modules cannot each keep what
// the Reader's slack lets one of them read, nor a thousand programs each
// write it again.
class RunBudget {
 public:
  RunBudget(uint64_t perStoredByte, uint64_t slack) : perStoredByte_(perStoredByte), left_(slack) {}
  void Earn(uint64_t stored) { left_ += std::min(stored, uint64_t{1} << 48) * perStoredByte_; }
  // False, and nothing charged, when `bytes` is more than is left: what
  // one module cannot keep leaves the rest for the others.
  bool Charge(uint64_t bytes) {
    if (bytes > left_) return false;
    left_ -= bytes;
    return true;
  }
  // Gives back what was charged for something no longer kept.
  void Refund(uint64_t bytes) { left_ += bytes; }

 private:
  uint64_t perStoredByte_;
  uint64_t left_;
};

// What a resolution keeps besides its names: the target, the entries of
// the maps that find it again, its check.
constexpr uint64_t kResolutionBytes = 512;
// What a module, an edge or a missing function takes in a program's tree,
// and in its text, besides its names.
constexpr uint64_t kNodeBytes = 128;

// Where `name` is in `sorted`, a list in byte order.
std::optional<size_t> FindSorted(const NameList& sorted, std::string_view name) {
  size_t lo = 0, hi = sorted.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (sorted[mid] < name)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == sorted.size() || sorted[lo] != name) return std::nullopt;
  return lo;
}

// The API-set schema: for each API-set name up to its last '-' (lower
// case), in byte order and each once, the DLL that hosts it by default.
struct ApiSetSchema {
  NameList names;
  NameList hosts;  // of names[i]
  Damages damage;
  std::optional<std::string_view> Host(std::string_view name) const {
    const std::optional<size_t> i = FindSorted(names, name);
    if (!i) return std::nullopt;
    return hosts[*i];
  }
  uint64_t HeapBytes() const { return names.HeapBytes() + hosts.HeapBytes(); }
};

// Where an import resolves, from a given module: the file it loads, or
// what stands for it when there is none. API-set names that the schema
// resolves keep their own name with the host's.
struct Target {
  uint32_t data = kNone;                 // the module read, or kNone
  bool apiSet = false;                   // an API-set name
  std::string name;                      // as imported, with its extension
  std::string host;                      // the schema's host of an API set, or empty
  const ApiSetSchema* schema = nullptr;  // the schema looked in, whose damage the API set shares
  // The check that last passed the edge to it: a target is resolved from
  // one module, so it stands for the edge from there.
  uint64_t edgeCheck = 0;
};

// What checking one imported DLL's functions found: where the DLL
// resolved, the functions it lacks, and the edges the forwarders followed
// on the way (from a module to where its forwarder's DLL resolved), each
// once. It depends only on the modules read, so it is found once per run.
struct Checked {
  uint32_t target = kNone;  // in the walker's targets; kNone when the walk could not keep it
  struct Missing {
    bool byOrdinal;
    uint16_t ordinal;
    std::string name;  // when by name
    FunctionFault fault;
    std::string detail;
  };
  std::vector<Missing> missing;
  std::vector<std::pair<uint32_t, uint32_t>> edges;  // module, in `targets` of the walker
};

// What later imports need of a module's export table: its slots by index,
// each with its forwarder, and its names in byte order, each once, with
// the slot it names, for binary search.
struct ExportLookup {
  uint32_t Base = 0;
  struct Slot {
    uint32_t index;      // in the export address table
    uint32_t forwarder;  // in `forwarders`, or ExportTable::kNone for a function
  };
  std::vector<Slot> slots;
  NameList forwarders;
  NameList names;
  std::vector<uint32_t> slotOfName;  // in `slots`, for each of `names`

  // Takes what it needs of `t`, moving out its forwarders, and its names
  // when it keeps them all. A name that the name table holds more than
  // once names what its first does; names that name no slot are left out,
  // since a lookup of them finds nothing.
  explicit ExportLookup(ExportTable& t) : Base(t.Base), forwarders(std::move(t.forwarders)) {
    slots.reserve(t.entries.size());
    for (const ExportTable::Entry& e : t.entries) slots.push_back({e.index, e.forwarder});
    const NameList& all = t.names;
    const auto count = static_cast<uint32_t>(std::min(all.size(), t.nameIndexes.size()));
    std::vector<uint32_t> order(count);
    for (uint32_t i = 0; i < count; ++i) order[i] = i;
    // Sorted already in a well-formed table: one pass to see it.
    bool sorted = true;
    for (uint32_t i = 1; i < count && sorted; ++i) sorted = all[i - 1] <= all[i];
    if (!sorted)
      std::stable_sort(order.begin(), order.end(), [&all](uint32_t a, uint32_t b) { return all[a] < all[b]; });
    std::vector<uint32_t> kept;  // in `all`, in byte order
    std::optional<std::string_view> last;
    for (const uint32_t i : order) {
      if (last && all[i] == *last) continue;
      last = all[i];
      if (const std::optional<uint32_t> slot = SlotOfIndex(t.nameIndexes[i])) {
        kept.push_back(i);
        slotOfName.push_back(*slot);
      }
    }
    // A well-formed table keeps every name in its own order: the list is
    // taken as it is.
    if (sorted && kept.size() == all.size()) {
      names = std::move(t.names);
      return;
    }
    for (const uint32_t i : kept) names.push_back(all[i]);
  }
  ExportLookup() = default;

  uint64_t HeapBytes() const {
    return sizeof(Slot) * slots.capacity() + forwarders.HeapBytes() + names.HeapBytes() +
           sizeof(uint32_t) * slotOfName.capacity();
  }
  // The slot of the export address table's `index`.
  std::optional<uint32_t> SlotOfIndex(uint64_t index) const {
    const auto it =
        std::lower_bound(slots.begin(), slots.end(), index, [](const Slot& x, uint64_t i) { return x.index < i; });
    if (it == slots.end() || it->index != index) return std::nullopt;
    return static_cast<uint32_t>(it - slots.begin());
  }
  std::optional<uint32_t> ByOrdinal(uint32_t ordinal) const {
    if (ordinal < Base) return std::nullopt;
    return SlotOfIndex(ordinal - Base);
  }
  std::optional<uint32_t> ByName(std::string_view name) const {
    const std::optional<size_t> i = FindSorted(names, name);
    if (!i) return std::nullopt;
    return slotOfName[*i];
  }
};

// Frees what `x` holds. Assigning an empty value would not: a string keeps
// its buffer when the one assigned fits in it.
template <typename T>
void Free(T& x) {
  const T gone = std::move(x);
}

uint64_t HeapBytes(const ImportTable& t) {
  return t.functions.HeapBytes() + t.dllNames.HeapBytes() + sizeof(ImportTable::Entry) * t.entries.capacity() +
         sizeof(ImportTable::Dll) * t.dlls.capacity();
}

// One module as read from its file: what the run keeps of it.
struct ModuleData {
  std::string path;
  std::string folder;
  ModuleState state = ModuleState::Found;
  int openError = 0;
  uint16_t machine = 0;
  bool pe32plus = false;
  ExportLookup exports;
  // The import and the delay-load import table, until they are checked;
  // then the check of each of their DLLs, in table order.
  ImportTable imports[2];
  uint64_t importBytes = 0;  // what the run was charged for them
  bool checked = false;
  std::vector<Checked> checks[2];
  uint64_t treeBytes = 0;  // what the checks add to a program's tree, each time it holds them
  Damages damage;
  // Where each import name resolves from here, by the name as written.
  NameMap<uint32_t> resolved;  // -> in the walker's targets
  bool usable() const { return state == ModuleState::Found || state == ModuleState::Damaged; }
  // Names that the walk could not keep more of this module, once.
  void OutOfBudget() {
    const Damage d{Table::Dependencies, Fault::DependencyBudget, Where::Nowhere, 0};
    if (std::find(damage.begin(), damage.end(), d) == damage.end()) damage.push_back(d);
    if (state == ModuleState::Found) state = ModuleState::Damaged;
  }
};

// Reads `bytes` bytes of UTF-16LE at `off` of the schema's section as
// lower-case ASCII (any other character as '?'), paid for by `reader`.
enum class StringRead { Read, Outside, OverBudget };
StringRead ReadSchemaString(Reader& reader, const ByteView& view, uint32_t off, uint32_t bytes, std::string& out) {
  out.clear();
  if (off > view.size() || bytes > view.size() - off || bytes % 2 != 0) return StringRead::Outside;
  if (!reader.Charge(bytes)) return StringRead::OverBudget;
  out.reserve(bytes / 2);
  for (uint32_t i = 0; i < bytes; i += 2) {
    const auto u = view.U16(uint64_t{off} + i);
    if (!u) return StringRead::Outside;
    char c = *u < 0x80 ? static_cast<char>(*u) : '?';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  return StringRead::Read;
}

// The schema of version 6 that the .apiset section of apisetschema.dll
// holds: a namespace header, its entries of 24 bytes, each naming its
// values of 20 bytes, every offset from the start of the section. Only the
// bytes the section stores in the file are read: the zeros after them,
// however many its VirtualSize declares, hold no entry and no name. Every
// entry and name read is charged to the reader's walk; the first that is
// not there, or that the walk cannot pay for, ends the schema as damaged.
ApiSetSchema ReadApiSetSchema(Reader& reader) {
  ApiSetSchema out;
  const SectionHeaders sections = ReadSectionHeaders(reader);
  const Image& image = reader.image();
  reader.NewWalk();
  for (const SectionHeader& s : sections.sections) {
    if (s.name != ".apiset") continue;
    const uint64_t base = s.VirtualAddress;
    const auto damaged = [&out, base](Fault fault, uint64_t off) {
      out.damage.push_back({Table::ApiSetSchema, fault, Where::Rva, base + off});
    };
    const std::optional<SectionMap::Place> place = image.Locate(base);
    const ByteView view(reader.bytes(), place && place->inFile ? place->offset : reader.bytes().size(),
                        place && place->inFile ? place->run : 0);
    // What the section stores holds `size` bytes at `off`.
    const auto holds = [&view](uint64_t off, uint64_t size) { return off <= view.size() && size <= view.size() - off; };
    constexpr uint64_t kHeader = 28, kEntry = 24, kValue = 20;
    if (!holds(0, kHeader)) {
      damaged(Fault::ApiSetSchema, 0);
      break;
    }
    if (view.U32Padded(0) != 6) break;  // another version: a schema this walk does not read
    const uint32_t count = view.U32Padded(12);
    const uint32_t entries = view.U32Padded(16);
    NameList names, hosts;
    std::string name, host;
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t e = entries + kEntry * i;
      if (!reader.Charge(kEntry)) {
        damaged(Fault::ApiSetSchemaBudget, e);
        break;
      }
      if (!holds(e, kEntry)) {
        damaged(Fault::ApiSetSchema, e);
        break;
      }
      const uint32_t length = std::min(view.U32Padded(e + 12), view.U32Padded(e + 8));  // hashed, whole
      const uint32_t values = view.U32Padded(e + 16), valueCount = view.U32Padded(e + 20);
      StringRead read = ReadSchemaString(reader, view, view.U32Padded(e + 4), length, name);
      // The default host is the value without an importing DLL's name: the
      // first one.
      host.clear();
      if (read == StringRead::Read && valueCount != 0) {
        if (!reader.Charge(kValue)) {
          read = StringRead::OverBudget;
        } else if (!holds(values, kValue)) {
          damaged(Fault::ApiSetSchema, values);
          break;
        } else {
          read = ReadSchemaString(reader, view, view.U32Padded(values + 12), view.U32Padded(values + 16), host);
        }
      }
      if (read != StringRead::Read) {
        damaged(read == StringRead::Outside ? Fault::ApiSetSchema : Fault::ApiSetSchemaBudget, e);
        break;
      }
      if (host.empty()) continue;
      // Kept until sorted, twice: paid for again.
      if (!reader.Charge(2 * (name.size() + host.size() + 8)) || !names.push_back(name) || !hosts.push_back(host)) {
        damaged(Fault::ApiSetSchemaBudget, e);
        break;
      }
    }
    // In byte order for binary search, each name once: the first entry of
    // a name is the one a lookup finds.
    std::vector<uint32_t> order(hosts.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&names](uint32_t a, uint32_t b) { return names[a] < names[b]; });
    for (size_t k = 0; k < order.size(); ++k) {
      if (k > 0 && names[order[k]] == names[order[k - 1]]) continue;
      out.names.push_back(names[order[k]]);
      out.hosts.push_back(hosts[order[k]]);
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
  // What the run keeps of its modules: a module keeps its export names,
  // slots and forwarders about once and its import tables until they are
  // checked, about what its tables store.
  RunBudget kept{2, uint64_t{16} << 20};
  // What the programs' trees hold and write of the modules, each tree its
  // own copy: a few times what the run keeps.
  RunBudget written{8, uint64_t{16} << 20};
  uint64_t checks = 0;  // the checks made, each DLL of each module once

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

  // Opens and reads the module at `path`, once per run. Its tables are read
  // one after another, each freed once what the run keeps of it is taken.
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
      kept.Earn(r.bytes().stored());
      written.Earn(r.bytes().stored());
      m->machine = r.headers().Machine;
      m->pe32plus = r.headers().pe32plus;
      Damages exportDamage;
      {
        ExportTable exports = ReadExports(r);
        exportDamage = std::move(exports.damage);
        m->exports = ExportLookup(exports);
      }
      m->imports[0] = ReadImports(r);
      m->imports[1] = ReadDelayImports(r);
      for (const Damages* d : {&m->imports[0].damage, &m->imports[1].damage, &exportDamage})
        m->damage.insert(m->damage.end(), d->begin(), d->end());
      for (ImportTable& t : m->imports) t.damage = {};
      if (!m->damage.empty()) m->state = ModuleState::Damaged;
      m->importBytes = HeapBytes(m->imports[0]) + HeapBytes(m->imports[1]);
      if (!kept.Charge(m->exports.HeapBytes() + m->importBytes)) {
        Free(m->exports);
        Free(m->imports[0]);
        Free(m->imports[1]);
        m->importBytes = 0;
        m->OutOfBudget();
      }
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
      // Read once for the whole run: kept as the module's tables are.
      if (!kept.Charge(schema->HeapBytes())) {
        Free(schema->names);
        Free(schema->hosts);
        schema->damage.push_back({Table::ApiSetSchema, Fault::DependencyBudget, Where::Nowhere, 0});
      }
    }
    return schema.get();
  }

  // Where `name`, imported by module `from`, resolves (in `targets`),
  // API sets through the schema; kNone when the run cannot keep one more.
  uint32_t Resolve(uint32_t from, std::string_view name) {
    {
      const ModuleData& m = *modules[from];
      if (const auto it = m.resolved.find(name); it != m.resolved.end()) return it->second;
    }
    if (!kept.Charge(kResolutionBytes + 4 * name.size())) return kNone;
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
        if (const auto host = schema->Host(key)) t.host = *host;
        t.schema = schema;
      }
      if (!t.host.empty()) {
        if (!kept.Charge(kResolutionBytes + 2 * t.host.size())) return kNone;
        t.data = ResolveFile(t.host, folder, machine, pe32plus);
      }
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

  // How following a forwarder ended.
  enum class Followed { Function, Fault, OutOfBudget };

  // Follows the forwarder of slot `slot` of module `at` to its end: to a
  // function, or to the fault and the forwarder that failed (`fault`,
  // `detail`). Each edge it passes that check `check` has not met is
  // appended to `edges`.
  Followed Follow(uint32_t at, uint32_t slot, FunctionFault& fault, std::string& detail, uint64_t check,
                  std::vector<std::pair<uint32_t, uint32_t>>& edges) {
    // A loader follows a few forwarders in a row; a chain of thousands is
    // a file's doing, and following it for each of thousands of imports
    // would cost their product.
    constexpr int kMaxHops = 64;
    // Each module and slot met on the way: one met twice is a loop. No
    // more than the hops a chain may take.
    std::array<uint64_t, kMaxHops + 1> met;
    size_t metCount = 0;
    uint32_t module = at, e = slot;
    std::string_view last;  // the forwarder that led here
    const auto failed = [&](FunctionFault f, std::string_view text) {
      fault = f;
      detail = text;
      return Followed::Fault;
    };
    for (int hops = 0;; ++hops) {
      if (hops > kMaxHops) return failed(FunctionFault::ForwardTooLong, last);
      const uint64_t here = uint64_t{module} << 32 | e;
      if (std::find(met.begin(), met.begin() + metCount, here) != met.begin() + metCount)
        return failed(FunctionFault::ForwardLoop, last);
      met[metCount++] = here;
      const ModuleData& m = *modules[module];
      const ExportLookup::Slot& x = m.exports.slots[e];
      if (x.forwarder == ExportTable::kNone) return Followed::Function;
      const std::string_view text = m.exports.forwarders[x.forwarder];
      last = text;
      const size_t dot = text.find('.');
      if (dot == 0 || dot == std::string_view::npos || dot + 1 == text.size())
        return failed(FunctionFault::ForwardMalformed, text);
      const uint32_t target = Resolve(module, text.substr(0, dot));
      if (target == kNone) return Followed::OutOfBudget;
      if (targets[target].edgeCheck != check) {
        // Room for the list to grow.
        if (!kept.Charge(2 * sizeof(edges[0]))) return Followed::OutOfBudget;
        targets[target].edgeCheck = check;
        edges.emplace_back(module, target);
      }
      const ModuleData* t = Usable(target);
      if (t == nullptr) return failed(FunctionFault::ForwardDllMissing, text);
      const std::string_view function = text.substr(dot + 1);
      std::optional<uint32_t> next;
      if (function.starts_with('#')) {
        uint64_t ordinal = 0;
        bool digits = function.size() > 1 && function.size() <= 6;
        for (char c : function.substr(1)) {
          if (c < '0' || c > '9') digits = false;
          ordinal = ordinal * 10 + static_cast<uint64_t>(c - '0');
        }
        if (!digits || ordinal > UINT16_MAX) return failed(FunctionFault::ForwardMalformed, text);
        next = t->exports.ByOrdinal(static_cast<uint32_t>(ordinal));
      } else {
        next = t->exports.ByName(function);
      }
      if (!next) return failed(FunctionFault::ForwardNotFound, text);
      module = targets[target].data;
      e = *next;
    }
  }

  // Checks DLL `dll` of table `t` of module `from` into `c`: false when the
  // run could not keep what it found, which ends there.
  bool Check(uint32_t from, const ImportTable& t, size_t dll, Checked& c) {
    const uint32_t target = Resolve(from, t.dllNames[dll]);
    if (target == kNone) return false;
    c.target = target;
    const ModuleData* m = Usable(target);
    if (m == nullptr) return true;
    const uint64_t check = ++checks;
    const ImportTable::Dll& d = t.dlls[dll];
    for (uint32_t i = d.first; i < d.first + d.count && i < t.entries.size(); ++i) {
      const ImportTable::Entry& entry = t.entries[i];
      std::optional<uint32_t> found;
      if (entry.byOrdinal())
        found = m->exports.ByOrdinal(entry.hint);
      else if (entry.name < t.functions.size())
        found = m->exports.ByName(t.functions[entry.name]);
      else
        continue;
      FunctionFault fault = FunctionFault::NotExported;
      std::string detail;
      if (found && m->exports.slots[*found].forwarder != ExportTable::kNone) {
        const Followed f = Follow(targets[target].data, *found, fault, detail, check, c.edges);
        if (f == Followed::OutOfBudget) return false;
        if (f == Followed::Function) continue;
      } else if (found) {
        continue;
      }
      const std::string_view name = entry.byOrdinal() ? std::string_view() : t.functions[entry.name];
      // Each function kept with its name and forwarder, and room for the
      // list to grow.
      if (!kept.Charge(2 * sizeof(Checked::Missing) + name.size() + detail.size())) return false;
      c.missing.push_back({entry.byOrdinal(), entry.byOrdinal() ? entry.hint : uint16_t{0}, std::string(name), fault,
                           std::move(detail)});
    }
    return true;
  }

  // Checks every DLL of module `from`'s import and delay-load import
  // tables, once per run; the tables are freed then. What the run cannot
  // keep ends the checks there, the module named as damaged.
  void CheckAll(uint32_t from) {
    ModuleData& m = *modules[from];
    if (m.checked) return;
    m.checked = true;
    // Moved out, to be freed when checked.
    const ImportTable tables[2] = {std::move(m.imports[0]), std::move(m.imports[1])};
    bool paid = true;
    for (const int delayed : {0, 1}) {
      const ImportTable& t = tables[delayed];
      if (!paid || !kept.Charge(sizeof(Checked) * t.dlls.size())) {
        paid = false;
        break;
      }
      m.checks[delayed].resize(t.dlls.size());
      for (size_t d = 0; d < t.dlls.size() && paid; ++d) paid = Check(from, t, d, m.checks[delayed][d]);
    }
    kept.Refund(m.importBytes);
    if (!paid) m.OutOfBudget();
    for (const std::vector<Checked>& table : m.checks)
      for (const Checked& c : table) {
        if (c.target == kNone) continue;
        const Target& t = targets[c.target];
        m.treeBytes += kNodeBytes + t.name.size() + t.host.size() +
                       (t.data == kNone ? 0 : modules[t.data]->path.size()) + kNodeBytes * c.edges.size();
        for (const Checked::Missing& f : c.missing) m.treeBytes += kNodeBytes + f.name.size() + f.detail.size();
      }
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
  std::vector<const ApiSetSchema*> schemaOf;          // in out.modules -> the schema an API set was looked up in
  std::deque<uint32_t> queue;
  // Edges already made, from << 32 | to -> in the children of `from`.
  std::unordered_map<uint64_t, size_t> edges;
  // Which missing functions were imported through delay-load imports.
  std::vector<std::vector<bool>> missingDelayed;
  bool cut = false;  // the tree ended early

  uint32_t NewNode(DependencyWalk::Module node, uint32_t data, const ApiSetSchema* schema = nullptr) {
    const auto index = static_cast<uint32_t>(out.modules.size());
    out.modules.push_back(std::move(node));
    dataOf.push_back(data);
    schemaOf.push_back(schema);
    missingDelayed.emplace_back();
    return index;
  }

  static void Describe(DependencyWalk::Module& node, const ModuleData& m) {
    node.path = m.path;
    node.state = m.state;
    node.machine = m.machine;
    node.openError = m.openError;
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
      return NewNode(std::move(node), kNone, t.schema);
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
      return NewNode(std::move(node), kNone, t.schema);
    }
    Describe(node, *s.modules[t.data]);
    const uint32_t set = NewNode(std::move(node), t.data, t.schema);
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
      s.CheckAll(data);
      // The tree ends where the run has written more than its files pay
      // for: the modules met so far are its last.
      if (!s.written.Charge(s.modules[data]->treeBytes)) {
        cut = true;
        break;
      }
      for (const bool delayed : {false, true}) {
        for (const Checked& c : s.modules[data]->checks[delayed ? 1 : 0]) {
          // A DLL the run could not keep the check of: its module says so.
          if (c.target == kNone) continue;
          const uint32_t target = NodeFor(c.target);
          Edge(node, target, delayed);
          for (const auto& [from, to] : c.edges) {
            const uint32_t fromNode = NodeForData(from, BaseName(s.modules[from]->path));
            Edge(fromNode, NodeFor(to), false);
          }
          for (const Checked::Missing& f : c.missing) {
            out.modules[target].missing.push_back({node, f.byOrdinal, f.ordinal, f.name, f.fault, f.detail});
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
      // Each module's damage as the walk left it: checking its imports may
      // have found more than the run could keep. An API set shares the
      // damage of the schema it was looked up in.
      if (dataOf[n] != kNone) {
        mod.state = s.modules[dataOf[n]]->state;
        mod.damage = s.modules[dataOf[n]]->damage;
      }
      if (schemaOf[n] != nullptr)
        mod.damage.insert(mod.damage.end(), schemaOf[n]->damage.begin(), schemaOf[n]->damage.end());
      if (n == 0 && cut) mod.damage.push_back({Table::Dependencies, Fault::DependencyTree, Where::Nowhere, 0});
      if (!mod.damage.empty()) out.anyDamaged = true;
      mod.delayedOnly = !atStart[n];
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
  TreeWalk walk{*s_, out, {}, {}, {}, {}, {}, {}, {}, false};
  walk.Run(path);
  return out;
}

}  // namespace ostrin::pe
