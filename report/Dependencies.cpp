/*
 * Renders a finished dependency walk as text and supplies the words for module states and function
 * faults. WriteDependencyText prints the search folders, then the module tree from module 0 down,
 * then what is missing or damaged, then a summary, gathering it all in one string that goes to the
 * sink in large pieces. Modules refer to one another by index into the walk's module list, both
 * for children and for importers. Names and paths pass through ShownName before they are joined
 * into a line, so a name read from a file cannot break the line structure.
 */
#include "report/Dependencies.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "inspect/Messages.h"
#include "pe/Names.h"
#include "support/basQuandel.h"

namespace ostrin {

// One byte outside 0x20 to 0x7E sends the whole name down the slower way. An empty name passes the
// test and comes back empty.
std::string ShownName(std::string_view name) {
  // Nearly every name and path is printable ASCII, its own shown text.
  if (std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) return std::string(name);
  // Invalid bytes are replaced first, so the escaping of control characters works on valid UTF-8.
  return EscapeControls(ReplaceInvalidUtf8(name));
}

// There is no default case, and a value outside the enumerators gives an empty word. A new state
// needs its case here and in ModuleLine.
std::string_view ModuleStateWord(pe::ModuleState state) {
  switch (state) {
    case pe::ModuleState::Found:
      return "found";
    case pe::ModuleState::Damaged:
      return "damaged";
    case pe::ModuleState::Missing:
      return "missing";
    case pe::ModuleState::ApiSetMissing:
      return "api set not resolved";
    case pe::ModuleState::NotPe:
      return "not a PE file";
    case pe::ModuleState::CannotOpen:
      return "cannot be opened";
  }
  return "";
}

std::string FunctionFaultText(const pe::DependencyWalk::MissingFunction& f) {
  // The detail is the forwarder text, and each fault but NotExported puts it in its sentence.
  const std::string to = ShownName(f.detail);
  switch (f.fault) {
    case pe::FunctionFault::NotExported:
      return "not exported";
    case pe::FunctionFault::ForwardDllMissing:
      return "forwarded to " + to + ", whose DLL is not found";
    case pe::FunctionFault::ForwardNotFound:
      return "forwarded to " + to + ", which its DLL does not export";
    case pe::FunctionFault::ForwardLoop:
      return "forwarded to " + to + ", a loop of forwarders";
    case pe::FunctionFault::ForwardMalformed:
      return "forwarded to \"" + to + "\", which names no DLL and function";
    case pe::FunctionFault::ForwardTooLong:
      return "forwarded more than 64 times in a row, the last time to " + to;
  }
  return "";
}

std::string_view FunctionFaultWord(pe::FunctionFault fault) {
  switch (fault) {
    case pe::FunctionFault::NotExported:
      return "not_exported";
    case pe::FunctionFault::ForwardDllMissing:
      return "forward_dll_missing";
    case pe::FunctionFault::ForwardNotFound:
      return "forward_not_found";
    case pe::FunctionFault::ForwardLoop:
      return "forward_loop";
    case pe::FunctionFault::ForwardMalformed:
      return "forward_malformed";
    case pe::FunctionFault::ForwardTooLong:
      return "forward_too_long";
  }
  return "";
}

std::string FunctionShown(const pe::DependencyWalk::MissingFunction& f) {
  // An import by ordinal has no name to show, so ordinal 12 comes out as "#12".
  if (!f.byOrdinal) return ShownName(f.name);
  std::string out(1, '#');
  out += std::to_string(f.ordinal);
  return out;
}

namespace {

// What follows a module's name in the tree.
std::string ModuleLine(const pe::DependencyWalk::Module& m) {
  std::string line = ShownName(m.name);
  // Only a module with an API set host gets the arrow, and the state that follows describes what
  // the walk made of it.
  if (!m.apiSetHost.empty()) line += " -> " + ShownName(m.apiSetHost);
  switch (m.state) {
    case pe::ModuleState::Found:
    case pe::ModuleState::Damaged: {
      line += ": " + ShownName(m.path);
      // A machine without a known name is shown by its number in hex, so the parentheses are not
      // left empty.
      const std::string_view machine = pe::MachineName(m.machine);
      line += " (" + (machine.empty() ? "machine 0x" + HexUpper(m.machine) : std::string(machine)) + ")";
      if (m.state == pe::ModuleState::Damaged) line += " damaged";
      break;
    }
    case pe::ModuleState::Missing:
      line += ": not found";
      break;
    case pe::ModuleState::ApiSetMissing:
      line += ": API set not resolved";
      break;
    case pe::ModuleState::NotPe:
      line += ": " + ShownName(m.path) + " is not a PE file";
      break;
    case pe::ModuleState::CannotOpen:
      line += ": " + ShownName(m.path) + " cannot be opened (" + OpenErrorText(m.openError) + ")";
      break;
  }
  if (m.delayedOnly) line += " [delay-load]";
  return line;
}

std::string Plural(uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

void WriteDependencyText(const pe::DependencyWalk& walk, const std::function<void(std::string_view)>& sink) {
  std::string out;
  // Output is handed on once it reaches 64 KiB and the string is then reused, so a large tree is
  // not held in memory as a whole.
  auto flush = [&] {
    if (out.size() >= 64 * 1024) {
      sink(out);
      out.clear();
    }
  };
  // An empty walk writes nothing at all, not even a summary, and modules[0] below needs at least
  // one module.
  if (walk.modules.empty()) return;
  const pe::ModuleState root = walk.modules[0].state;
  if (root != pe::ModuleState::Found && root != pe::ModuleState::Damaged) {
    // A program that cannot be read has no tree: the one line says why.
    sink(ModuleLine(walk.modules[0]) + "\n");
    return;
  }
  out += "Search folders:\n";
  for (const std::string& f : walk.folders) out += "  " + ShownName(f) + "\n";
  // The tree, each module's children under it the first time it comes,
  // depth first through a stack of its own: no depth a file declares
  // becomes the program's. Deep trees keep their indent at 32 levels.
  constexpr size_t kMaxIndent = 32;
  // One mark per module, indexed like walk.modules. It bounds the work and ends cycles, since a
  // module's children are pushed only on its first visit.
  std::vector<bool> shown(walk.modules.size(), false);
  struct Step {
    uint32_t module;
    size_t depth;
  };
  std::vector<Step> stack{{0, 0}};
  while (!stack.empty()) {
    const Step step = stack.back();
    stack.pop_back();
    const pe::DependencyWalk::Module& m = walk.modules[step.module];
    out.append(2 * std::min(step.depth, kMaxIndent), ' ');
    // When A imports B and B imports A, the second A is printed as "(above)" and goes no deeper.
    if (shown[step.module]) {
      out += ShownName(m.name) + " (above)\n";
    } else {
      shown[step.module] = true;
      out += ModuleLine(m) + "\n";
      // Pushed last to first, because the stack gives back the last one first: children 1, 2, 3
      // are pushed as 3, 2, 1 and printed as 1, 2, 3.
      for (size_t i = m.children.size(); i-- > 0;) stack.push_back({m.children[i].module, step.depth + 1});
    }
    flush();
  }
  // What is missing.
  bool header = false;
  // The heading is written with the first line that needs it, so a walk with nothing to list shows
  // no "Missing:".
  auto line = [&](const std::string& text) {
    if (!header) out += "Missing:\n";
    header = true;
    out += "  " + text + "\n";
    flush();
  };
  for (const pe::DependencyWalk::Module& m : walk.modules) {
    if (m.state == pe::ModuleState::Found || m.state == pe::ModuleState::Damaged) continue;
    std::string importers;
    for (size_t i = 0; i < m.importers.size(); ++i)
      importers += (i == 0 ? "" : ", ") + ShownName(walk.modules[m.importers[i]].name);
    line(ModuleLine(m) + ", needed by " + importers +
         (m.delayedOnly ? " (a warning: only delay-load imports need it)" : ""));
  }
  for (const pe::DependencyWalk::Module& m : walk.modules)
    for (const pe::DependencyWalk::MissingFunction& f : m.missing)
      line(ShownName(m.name) + "!" + FunctionShown(f) + ", imported by " + ShownName(walk.modules[f.importer].name) +
           ": " + FunctionFaultText(f));
  for (const pe::DependencyWalk::Module& m : walk.modules)
    for (const pe::Damage& d : m.damage) line(ShownName(m.name) + " is damaged: " + DamageText(d));
  out += "Summary: " + Plural(walk.modules.size(), "module", "modules") + ", " +
         Plural(walk.missingDlls, "missing DLL", "missing DLLs") + ", " +
         Plural(walk.missingFunctions, "missing function", "missing functions");
  // The delay-load counts are added only when one of them is not zero, and then both are shown.
  if (walk.delayedMissingDlls + walk.delayedMissingFunctions > 0)
    out += "; delay-load only: " + Plural(walk.delayedMissingDlls, "missing DLL", "missing DLLs") + ", " +
           Plural(walk.delayedMissingFunctions, "missing function", "missing functions");
  out += "\n";
  // Sends what is left below the 64 KiB mark, which is the whole text for a small walk.
  sink(out);
}

}  // namespace ostrin
