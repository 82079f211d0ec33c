// The dependency walk over a set of hostile modules in memory. The input is
// cut at each "\n--DLL--\n" into up to nine files: the first is the program,
// the others are a.dll, b.dll, ... beside it, each also in the prefix's
// system32 under the name api-ms-win-core-<letter>-l1-1-0.dll, and the
// second also as the prefix's apisetschema.dll, whose .apiset section
// resolves the API sets that no file is; the dictionary's names (pe.dict)
// let imports and forwarders name them. Its seeds (deps-seeds/, written by
// ostrin_write_kept_layouts --deps) are the trees the cost tests walk, in
// small forms. Checked: the walk ends, every index it hands out names a
// module, every module is there once, a module named as damaged says why,
// and the counts are what its modules say; the text of the tree is valid
// UTF-8 and ends with its summary.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "pe/Dependencies.h"
#include "report/Dependencies.h"

using namespace ostrinfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pe = ostrin::pe;
  constexpr std::string_view kCut = "\n--DLL--\n";
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces;
  size_t at = 0;
  while (pieces.size() < 8) {
    const size_t cut = input.find(kCut, at);
    if (cut == std::string_view::npos) break;
    pieces.push_back(input.substr(at, cut - at));
    at = cut + kCut.size();
  }
  pieces.push_back(input.substr(at));

  pe::MemoryFiles files;
  files.Add("/app/p.exe", std::string(pieces[0]));
  for (size_t i = 1; i < pieces.size(); ++i) {
    const std::string letter(1, static_cast<char>('a' + i - 1));
    files.Add("/app/" + letter + ".dll", std::string(pieces[i]));
    files.Add("/p/drive_c/windows/system32/api-ms-win-core-" + letter + "-l1-1-0.dll", std::string(pieces[i]));
    if (i == 1) files.Add("/p/drive_c/windows/system32/apisetschema.dll", std::string(pieces[i]));
  }
  pe::DependencyWalker walker(files, {{}, "/p", {}, {}});
  const pe::DependencyWalk w = walker.Walk("/app/p.exe");
  if (w.modules.empty()) Fail("the program is the first module", "");
  if (walker.ModulesRead() > 2 * pieces.size() + 1)
    Fail("each file is read once", std::to_string(walker.ModulesRead()));
  uint64_t dlls = 0, functions = 0;
  std::set<std::string> paths;
  for (const auto& m : w.modules) {
    if (!m.path.empty() && m.apiSetHost.empty() && !paths.insert(m.path).second) Fail("each module once", m.path);
    if (m.state == pe::ModuleState::Damaged && m.damage.empty()) Fail("a damaged module says why", m.name);
    for (const auto& c : m.children)
      if (c.module >= w.modules.size()) Fail("every child is a module", "");
    for (uint32_t i : m.importers)
      if (i >= w.modules.size()) Fail("every importer is a module", "");
    for (const auto& f : m.missing)
      if (f.importer >= w.modules.size()) Fail("every importer of a function is a module", "");
    if (&m != &w.modules.front() && m.state != pe::ModuleState::Found && m.state != pe::ModuleState::Damaged) ++dlls;
    functions += m.missing.size();
  }
  if (w.missingDlls + w.delayedMissingDlls != dlls) Fail("every missing DLL is counted once", "");
  if (w.missingFunctions + w.delayedMissingFunctions != functions) Fail("every missing function is counted once", "");
  std::string text;
  ostrin::WriteDependencyText(w, [&text](std::string_view s) { text.append(s); });
  if (!IsUtf8(text)) Fail("the tree is UTF-8", "");
  const bool readable = w.modules[0].state == pe::ModuleState::Found || w.modules[0].state == pe::ModuleState::Damaged;
  if ((readable && text.rfind("Summary: ") == std::string::npos) || !text.ends_with("\n"))
    Fail("the tree ends with its summary", "");
  return 0;
}
