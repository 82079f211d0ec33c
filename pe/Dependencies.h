// The DLLs a program loads, found the way Wine's loader finds them in a
// prefix, and every function each module imports checked against the
// exports of the DLL it names, forwarders followed to their end.
//
// Each module is opened once through a Reader and read for its import, its
// delay-load import and its export tables, each bounded by the budget of
// its own bytes and freed once read. What later imports need of it is kept
// for the rest of the run, so that a run over many programs reads each DLL
// once: its export names sorted for binary search with the slots they name,
// its slots with their forwarders, and, once its imports are checked, what
// each check found. All of that is paid for by one allowance for the run,
// two bytes for each byte the modules read store and 16 MiB besides; a
// module that would keep more keeps nothing and is named as damaged. What
// each program's tree holds of the modules again is paid for by another,
// eight bytes a byte and 16 MiB: a tree that would hold more ends early,
// its program named as damaged. The
// walk over a program's tree is a work queue: its time is linear in the
// modules and the imports it passes (a forwarder followed at most 64 hops
// for each), and no depth a file declares becomes a depth of recursion.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pe/Damage.h"
#include "pe/Reader.h"

namespace ostrin::pe {

// What the walk needs of a file system: the names in a folder and a file
// opened for reading. Paths are joined with '/'.
class DependencyFiles {
 public:
  virtual ~DependencyFiles() = default;
  // Appends the names of the entries of `folder`; false when it cannot be
  // listed (it does not exist, or is no folder).
  virtual bool List(const std::string& folder, std::vector<std::string>& names) = 0;
  // Opens `path` in `reader`, as Reader::Open does: 0, an errno value, or
  // ENOEXEC for a file without a PE signature.
  virtual int Open(const std::string& path, Reader& reader) = 0;
};

// The files of the system.
class DiskFiles : public DependencyFiles {
 public:
  bool List(const std::string& folder, std::vector<std::string>& names) override;
  int Open(const std::string& path, Reader& reader) override;
};

// Files held in memory, by path: a folder is every path that starts with it
// and a '/'.
class MemoryFiles : public DependencyFiles {
 public:
  void Add(std::string path, std::string bytes) { files_[std::move(path)] = std::move(bytes); }
  bool List(const std::string& folder, std::vector<std::string>& names) override;
  int Open(const std::string& path, Reader& reader) override;

 private:
  std::unordered_map<std::string, std::string> files_;
};

// Where DLLs are looked for, besides the importer's own folder.
struct DependencySearch {
  std::vector<std::string> first;  // looked in before everything else, in order (--search)
  std::string prefix;              // the Wine prefix; empty for none
  // Wine's own PE DLL folders, for 64-bit modules (x86_64-windows) and for
  // 32-bit ones (i386-windows), in order.
  std::vector<std::string> wine64;
  std::vector<std::string> wine32;
};

// What became of a module the walk looked for.
enum class ModuleState : uint8_t {
  Found,          // opened and read
  Damaged,        // opened, but a table of it is damaged: what could be read is used
  Missing,        // no file of the name and the machine in any folder searched
  ApiSetMissing,  // an API-set name that no file and no API-set schema resolves
  NotPe,          // a file of the name, but no PE image (or of a machine that no loader takes)
  CannotOpen,     // a file of the name that could not be opened
};

// Why an imported function was not found.
enum class FunctionFault : uint8_t {
  NotExported,        // the DLL exports no function of the name or ordinal
  ForwardDllMissing,  // a forwarder names a DLL that is not found (`detail`: the forwarder)
  ForwardNotFound,    // a forwarder names a function its DLL does not export (`detail`: the forwarder)
  ForwardLoop,        // the forwarders lead back to one met before (`detail`: the forwarder)
  ForwardMalformed,   // a forwarder string is not "DLL.Function" nor "DLL.#ordinal" (`detail`: it)
  ForwardTooLong,     // more forwarders in a row than the walk follows (`detail`: the last one)
};

// One program's tree: every module once, the program first.
struct DependencyWalk {
  // The folders searched for the program's own imports, in order.
  std::vector<std::string> folders;

  struct MissingFunction {
    uint32_t importer;    // module that imports it, in `modules`
    bool byOrdinal;       // `ordinal` rather than `name`
    uint16_t ordinal;     //
    std::string name;     //
    FunctionFault fault;  //
    std::string detail;   // the forwarder, as the DLL holds it
  };
  struct Module {
    std::string name;  // as first imported (the program: its file name)
    std::string path;  // where it was found; empty when not found
    ModuleState state = ModuleState::Missing;
    uint16_t machine = 0;             // of the file found
    bool delayedOnly = true;          // every import of it is a delay-load import
    bool apiSet = false;              // an API-set name
    std::string apiSetHost;           // the DLL the API-set schema names for it, when it was used
    int openError = 0;                // CannotOpen: the errno value
    std::vector<uint32_t> importers;  // in `modules`, in the order the walk met them
    // The modules it imports, in its tables' order, each once, with
    // whether only delay-load imports name it.
    struct Child {
      uint32_t module;
      bool delayed;
    };
    std::vector<Child> children;
    std::vector<MissingFunction> missing;  // functions imported from it that it lacks
    Damages damage;                        // of its tables, Damaged
  };
  std::vector<Module> modules;

  // What is missing where the program starts: missing DLLs, unresolved API
  // sets, DLLs that are no PE image or cannot be opened, and functions,
  // imported other than through delay-load imports only.
  uint64_t missingDlls = 0;
  uint64_t missingFunctions = 0;
  // The same through delay-load imports: warnings, the program starts.
  uint64_t delayedMissingDlls = 0;
  uint64_t delayedMissingFunctions = 0;
  bool anyDamaged = false;
};

// Walks programs' dependency trees over one set of files, keeping what it
// reads of each module for the next program.
class DependencyWalker {
 public:
  DependencyWalker(DependencyFiles& files, DependencySearch search);
  ~DependencyWalker();
  DependencyWalker(const DependencyWalker&) = delete;
  DependencyWalker& operator=(const DependencyWalker&) = delete;

  // The tree of the program at `path`, which must be a PE image (its own
  // state says otherwise).
  DependencyWalk Walk(const std::string& path);

  // Modules opened since the walker was made.
  size_t ModulesRead() const;

  // What the walker keeps between walks (pe/Dependencies.cpp).
  struct State;

 private:
  std::unique_ptr<State> s_;
};

// Whether a DLL name is an API-set name (api-ms-win-*, ext-ms-*).
bool IsApiSetName(std::string_view name);

}  // namespace ostrin::pe
