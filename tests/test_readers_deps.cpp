// The dependency walk over files held in memory, each module built by the
// test builder: which file each import resolves to, what is missing and
// how it is counted, checked against the names and machines the builder
// wrote; and the hostile trees (cycles, a chain of thousands of DLLs, a
// DLL that is no PE image, a damaged import table), which must end, read
// each module once and never recurse as deep as the file declares; and the
// trees that would cost more than their files store (an API-set schema over
// zeros, forwarders followed for every import, DLLs of shared names), which
// must stay within the cost bound and name what they could not keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pe/Dependencies.h"
#include "report/Dependencies.h"
#include "support/pe_builder.h"
#include "support/sanitizer.h"
#include "support/test_files.h"
#include "support/worst_cases.h"

using namespace ostrin;
using petest::ImportDll;
using petest::ImportFunction;
using petest::PeBuilder;

namespace {

// Only the first member is set. The others keep their defaults, so the entry counts as an import
// by name.
ImportFunction ByName(std::string name) { return {std::move(name)}; }
ImportFunction ByOrdinal(uint16_t ordinal) { return {"", 0, true, ordinal}; }

// Copies by iterator pair rather than from a C string, because an image is full of zero bytes and
// would be cut at the first one.
std::string Bytes(const petest::Image& image) { return std::string(image.bytes.begin(), image.bytes.end()); }

// A DLL exporting `names` (ordinals 1, 2, ... in this order, then
// `ordinalOnly` more) and importing `imports`.
std::string Dll(bool pe32plus, std::vector<std::string> names, std::vector<ImportDll> imports = {},
                uint32_t ordinalOnly = 0) {
  PeBuilder b(pe32plus);
  // Both values carry the DLL bit 0x2000 and the executable bit 0x2. The 64-bit one adds 0x20
  // (large addresses), the 32-bit one 0x100 (32-bit machine).
  b.characteristics(pe32plus ? 0x2022 : 0x2102);
  // With nothing to export the builder is not asked for an export table at all. The name "x.dll"
  // inside the table is the same for every DLL, so tests tell modules apart by path and import
  // name.
  if (!names.empty() || ordinalOnly > 0) b.exports(std::move(names), "x.dll", ordinalOnly);
  if (!imports.empty()) b.imports(std::move(imports));
  return Bytes(b.build());
}

std::string Program(bool pe32plus, std::vector<ImportDll> imports) {
  // The same bits as in Dll() without 0x2000, which makes the image a program.
  return Bytes(PeBuilder(pe32plus).characteristics(pe32plus ? 0x22 : 0x102).imports(std::move(imports)).build());
}

// Compares exactly, so a test must spell the name as the walk keeps it: "A.DLL" stays in capitals,
// while an import of "a" is found as "a.dll". The pointer leads into w.modules and is good only
// while that walk lives; null means no such module.
const pe::DependencyWalk::Module* Find(const pe::DependencyWalk& w, const std::string& name) {
  for (const auto& m : w.modules)
    if (m.name == name) return &m;
  return nullptr;
}

constexpr const char* kPrefix = "/p";
constexpr const char* kSys64 = "/p/drive_c/windows/system32";
constexpr const char* kWow64 = "/p/drive_c/windows/syswow64";

struct Case {
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;  // path, bytes
  std::vector<std::string> search;
  // For each module named: the path it must resolve to ("" = not found)
  // and its state.
  std::vector<std::tuple<std::string, std::string, pe::ModuleState>> want;
  // Totals for the whole walk. The last is 0 in each row, since the rows build ordinary import
  // tables and no delay-load table.
  uint64_t missingDlls, missingFunctions, delayedMissingDlls;
};

TEST(DependencyWalk, ResolvesAsTheLoaderDoes) {
  // Both DLLs export the same three functions and differ only in machine, so a row that mixes them
  // tests the choice of file alone. Ordinal 4 is the first one past the table.
  const std::string a64 = Dll(true, {"F", "G"}, {}, 1);  // F = 1, G = 2, ordinal 3 unnamed
  const std::string a32 = Dll(false, {"F", "G"}, {}, 1);
  const std::vector<Case> cases = {
      {"names compare case-insensitively; by name and by ordinal",
       {{"/app/p.exe", Program(true, {{"A.DLL", {ByName("F"), ByOrdinal(3)}}})},
        {"/p/drive_c/windows/system32/a.dll", a64}},
       {},
       {{"A.DLL", "/p/drive_c/windows/system32/a.dll", pe::ModuleState::Found}},
       0,
       0,
       0},
      {"a function the DLL does not export, an ordinal past its table",
       {{"/app/p.exe", Program(true, {{"a.dll", {ByName("H"), ByOrdinal(4)}}})}, {"/app/a.dll", a64}},
       {},
       {{"a.dll", "/app/a.dll", pe::ModuleState::Found}},
       0,
       2,
       0},
      {"a candidate of the other machine is passed over",
       {{"/app/p.exe", Program(true, {{"a.dll", {ByName("F")}}})},
        {"/app/a.dll", a32},
        {std::string(kSys64) + "/a.dll", a64}},
       {},
       {{"a.dll", std::string(kSys64) + "/a.dll", pe::ModuleState::Found}},
       0,
       0,
       0},
      {"a 32-bit program looks in syswow64, not system32",
       {{"/app/p.exe", Program(false, {{"a.dll", {ByName("F")}}, {"b.dll", {ByName("F")}}})},
        {std::string(kSys64) + "/a.dll", a32},
        {std::string(kSys64) + "/b.dll", a64},
        {std::string(kWow64) + "/a.dll", a32}},
       {},
       {{"a.dll", std::string(kWow64) + "/a.dll", pe::ModuleState::Found}, {"b.dll", "", pe::ModuleState::Missing}},
       1,
       0,
       0},
      {"--search folders come before the importer's",
       {{"/app/p.exe", Program(true, {{"a.dll", {ByName("F")}}})}, {"/app/a.dll", a64}, {"/first/a.dll", a64}},
       {"/first"},
       {{"a.dll", "/first/a.dll", pe::ModuleState::Found}},
       0,
       0,
       0},
      {"a file of the name that is no PE image ends the search",
       {{"/app/p.exe", Program(true, {{"a.dll", {ByName("F")}}})},
        {"/app/a.dll", "MZ but nothing more"},
        {std::string(kSys64) + "/a.dll", a64}},
       {},
       {{"a.dll", "/app/a.dll", pe::ModuleState::NotPe}},
       1,
       0,
       0},
      {"an API-set name without a file or a schema is an unresolved API set",
       {{"/app/p.exe",
         Program(true, {{"api-ms-win-core-x-l1-1-0.dll", {ByName("F")}}, {"ext-ms-y-l1-1-0.dll", {ByName("F")}}})}},
       {},
       {{"api-ms-win-core-x-l1-1-0.dll", "", pe::ModuleState::ApiSetMissing},
        {"ext-ms-y-l1-1-0.dll", "", pe::ModuleState::ApiSetMissing}},
       2,
       0,
       0},
      {"an API-set name that a file has resolves as the file",
       {{"/app/p.exe", Program(true, {{"api-ms-win-core-x-l1-1-0.dll", {ByName("F")}}})},
        {std::string(kSys64) + "/API-MS-WIN-CORE-X-L1-1-0.DLL", a64}},
       {},
       {{"api-ms-win-core-x-l1-1-0.dll", std::string(kSys64) + "/API-MS-WIN-CORE-X-L1-1-0.DLL",
         pe::ModuleState::Found}},
       0,
       0,
       0},
      {"a DLL name without an extension gets .dll",
       {{"/app/p.exe", Program(true, {{"a", {ByName("F")}}})}, {"/app/a.dll", a64}},
       {},
       {{"a.dll", "/app/a.dll", pe::ModuleState::Found}},
       0,
       0,
       0},
      {"what a missing DLL's own imports would need is not looked for",
       {{"/app/p.exe", Program(true, {{"gone.dll", {ByName("F"), ByName("G")}}})}},
       {},
       {{"gone.dll", "", pe::ModuleState::Missing}},
       1,
       0,
       0},
      {"a DLL that only a DLL imports is needed at start all the same",
       {{"/app/p.exe", Program(true, {{"a.dll", {ByName("F")}}})},
        {"/app/a.dll", Dll(true, {"F"}, {{"b.dll", {ByName("Q")}}})},
        {"/app/b.dll", a64}},
       {},
       {{"b.dll", "/app/b.dll", pe::ModuleState::Found}},
       0,
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pe::MemoryFiles files;
    for (const auto& [path, bytes] : c.files) files.Add(path, bytes);
    files.Add(std::string(kWow64) + "/.keep", "");  // lists syswow64 only where a case puts files there
    // A fresh walker for each row: a walker keeps the modules it has read, and the rows use the
    // same paths for different bytes.
    pe::DependencyWalker walker(files, {c.search, kPrefix, {}, {}});
    const pe::DependencyWalk w = walker.Walk("/app/p.exe");
    // Entry 0 is the program itself and is read next, so an empty list has to stop the test here.
    ASSERT_FALSE(w.modules.empty());
    EXPECT_EQ(w.modules[0].state, pe::ModuleState::Found);
    // Only the modules a row names are checked. The last row, for example, lists b.dll and leaves
    // out a.dll, through which it is reached.
    for (const auto& [name, path, state] : c.want) {
      const pe::DependencyWalk::Module* m = Find(w, name);
      ASSERT_NE(m, nullptr) << name;
      EXPECT_EQ(m->path, path) << name;
      EXPECT_EQ(m->state, state) << name;
    }
    // A file that is no PE image counts as a missing DLL. The functions wanted from a missing DLL
    // are not counted: gone.dll is asked for F and G, yet its row expects 1 DLL and 0 functions.
    EXPECT_EQ(w.missingDlls, c.missingDlls);
    EXPECT_EQ(w.missingFunctions, c.missingFunctions);
    EXPECT_EQ(w.delayedMissingDlls, c.delayedMissingDlls);
  }
}

TEST(DependencyWalk, MissingFunctionsNameTheirImporterAndWhat) {
  pe::MemoryFiles files;
  files.Add("/app/p.exe", Program(true, {{"a.dll", {ByName("F"), ByName("Nope"), ByOrdinal(9)}}}));
  // F is the only export and has ordinal 1, so the program's ordinal 9 lies past the table, and
  // a.dll's own request for Self fails too.
  files.Add("/app/a.dll", Dll(true, {"F"}, {{"a.dll", {ByName("Self")}}}));
  pe::DependencyWalker walker(files, {{}, "", {}, {}});
  const pe::DependencyWalk w = walker.Walk("/app/p.exe");
  const pe::DependencyWalk::Module* a = Find(w, "a.dll");
  ASSERT_NE(a, nullptr);
  // The program's two, and a.dll's import of itself (a cycle).
  ASSERT_EQ(a->missing.size(), 3u);
  // The entries follow the order of the walk: first the program's imports in table order, then
  // those of a.dll.
  EXPECT_EQ(a->missing[0].name, "Nope");
  // The importer is an index into w.modules, not a name, so it has meaning only together with the
  // same walk.
  EXPECT_EQ(w.modules[a->missing[0].importer].name, "p.exe");
  EXPECT_TRUE(a->missing[1].byOrdinal);
  EXPECT_EQ(a->missing[1].ordinal, 9);
  EXPECT_EQ(a->missing[2].name, "Self");
  EXPECT_EQ(w.modules[a->missing[2].importer].name, "a.dll");
  for (const auto& f : a->missing) EXPECT_EQ(f.fault, pe::FunctionFault::NotExported);
  // The import of a.dll by itself leads back to the entry already there and adds no third module.
  EXPECT_EQ(w.modules.size(), 2u);
  EXPECT_EQ(w.missingFunctions, 3u);
}

TEST(DependencyWalk, CyclesEndAndEachModuleIsReadOncePerRun) {
  pe::MemoryFiles files;
  files.Add("/app/p.exe", Program(true, {{"a.dll", {ByName("A")}}}));
  files.Add("/app/q.exe", Program(true, {{"b.dll", {ByName("B")}}}));
  files.Add("/app/a.dll", Dll(true, {"A"}, {{"b.dll", {ByName("B")}}}));
  files.Add("/app/b.dll", Dll(true, {"B"}, {{"a.dll", {ByName("A")}}}));
  // One walker serves both programs, because what the test measures is the reuse between its
  // walks.
  pe::DependencyWalker walker(files, {{}, "", {}, {}});
  const pe::DependencyWalk p = walker.Walk("/app/p.exe");
  EXPECT_EQ(p.modules.size(), 3u);
  // This count runs over the walker's whole life, not over one walk: 3 after p.exe, then 4 after
  // q.exe.
  EXPECT_EQ(walker.ModulesRead(), 3u);
  const pe::DependencyWalk q = walker.Walk("/app/q.exe");
  // The list belongs to the one walk, so q.exe, b.dll and a.dll all appear in it, though two of
  // them came from what was read before.
  EXPECT_EQ(q.modules.size(), 3u);
  // a.dll and b.dll were read for p.exe: only q.exe is new.
  EXPECT_EQ(walker.ModulesRead(), 4u);
  EXPECT_EQ(p.missingDlls + p.missingFunctions + q.missingDlls + q.missingFunctions, 0u);
  const pe::DependencyWalk::Module* a = Find(p, "a.dll");
  ASSERT_NE(a, nullptr);
  // A second importer is added to the existing entry instead of making a new one.
  ASSERT_EQ(a->importers.size(), 2u);  // p.exe and b.dll
}

TEST(DependencyWalk, AChainOfThousandsOfDllsIsWalkedWithoutRecursion) {
  // d0 imports d1, which imports d2, ... : as deep as the files say, which
  // a recursive walk, or a recursive printer of the tree, would follow on
  // its stack.
  constexpr int kDepth = 3000;
  pe::MemoryFiles files;
  files.Add("/app/p.exe", Program(true, {{"d0.dll", {ByName("F")}}}));
  for (int i = 0; i < kDepth; ++i) {
    std::vector<ImportDll> next;
    // The last DLL gets no imports, which ends the chain; for an empty list Dll() builds no import
    // table.
    if (i + 1 < kDepth) next.push_back({"d" + std::to_string(i + 1) + ".dll", {ByName("F")}});
    files.Add("/app/d" + std::to_string(i) + ".dll", Dll(true, {"F"}, std::move(next)));
  }
  pe::DependencyWalker walker(files, {{}, "", {}, {}});
  const pe::DependencyWalk w = walker.Walk("/app/p.exe");
  // The 3000 DLLs and the program. A walk that stopped early would show here before the text is
  // looked at.
  ASSERT_EQ(w.modules.size(), static_cast<size_t>(kDepth + 1));
  EXPECT_EQ(w.missingDlls + w.missingFunctions, 0u);
  std::string text;
  // The writer hands its text out in pieces, which are joined here so that the searches below can
  // span them.
  WriteDependencyText(w, [&text](std::string_view s) { text.append(s); });
  // Every module once, its line indented no more than 32 levels.
  EXPECT_NE(text.find("\n" + std::string(64, ' ') + "d2999.dll: /app/d2999.dll"), std::string::npos);
  // Two spaces a level make 64 at level 32, so a run of 66 anywhere would mean a 33rd level.
  // Without the cap d2999.dll would stand thousands of spaces in.
  EXPECT_EQ(text.find(std::string(66, ' ')), std::string::npos);
  EXPECT_NE(text.find("Summary: 3001 modules, 0 missing DLLs, 0 missing functions\n"), std::string::npos);
}

TEST(DependencyWalk, ADamagedDllIsReportedWithWhatCouldBeRead) {
  // a.dll's import directory points outside its image: its exports are
  // still read and its functions found, its damage kept.
  petest::Image a = PeBuilder(true).characteristics(0x2022).exports({"F"}).imports({{"b.dll", {ByName("G")}}}).build();
  // Directory entries are 8 bytes long and imports are entry 1, so this overwrites the import
  // table's address and leaves its size and the export entry as built.
  a.put32(a.where("datadir") + 8 * 1, 0x7FFFFFF0);
  pe::MemoryFiles files;
  files.Add("/app/p.exe", Program(true, {{"a.dll", {ByName("F")}}}));
  files.Add("/app/a.dll", Bytes(a));
  pe::DependencyWalker walker(files, {{}, "", {}, {}});
  const pe::DependencyWalk w = walker.Walk("/app/p.exe");
  const pe::DependencyWalk::Module* m = Find(w, "a.dll");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->state, pe::ModuleState::Damaged);
  // Must hold before damage[0] is read.
  ASSERT_FALSE(m->damage.empty());
  EXPECT_EQ(m->damage[0].table, pe::Table::Imports);
  // F is still matched against the exports, so damage in one table does not make functions of
  // another count as missing.
  EXPECT_TRUE(m->missing.empty());
  EXPECT_TRUE(w.anyDamaged);
  EXPECT_EQ(w.modules.size(), 2u);  // b.dll is not reached
}

TEST(DependencyWalk, ChainsOfForwardersEndAfter64) {
  // fixtures/deps/depchain64.dll (src/deps_chain.def): f<k> forwards to
  // f<k+1> up to f100, the one function, so f<k> takes 100 - k forwarders.
  std::ifstream in(std::string(OSTRIN_TESTS_DIR) + "/fixtures/deps/depchain64.dll", std::ios::binary);
  // Stops at once if the fixture cannot be opened; otherwise an empty file would be walked and the
  // failure would look like one of the walker.
  ASSERT_TRUE(in);
  pe::MemoryFiles files;
  // Stored as depchain.dll, not under the fixture's own name, because its forwarders name the
  // module depchain and have to lead back to this file.
  files.Add("/app/depchain.dll", std::string(std::istreambuf_iterator<char>(in), {}));
  // The four names sit around the limit: f0 takes 100 forwarders, f35 takes 65, f36 takes 64 and
  // f100 none. Only the first two may fail.
  files.Add("/app/p.exe",
            Program(true, {{"depchain.dll", {ByName("f0"), ByName("f35"), ByName("f36"), ByName("f100")}}}));
  pe::DependencyWalker walker(files, {{}, "", {}, {}});
  const pe::DependencyWalk w = walker.Walk("/app/p.exe");
  const pe::DependencyWalk::Module* m = Find(w, "depchain.dll");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->state, pe::ModuleState::Found);
  ASSERT_EQ(m->missing.size(), 2u);
  EXPECT_EQ(m->missing[0].name, "f0");
  EXPECT_EQ(m->missing[1].name, "f35");
  for (const auto& f : m->missing) EXPECT_EQ(f.fault, pe::FunctionFault::ForwardTooLong);
  // After 64 forwarders f35 has reached f99, whose own forwarder is depchain.f100. The detail
  // names that 65th one, which is not followed.
  EXPECT_EQ(m->missing[1].detail, "depchain.f100");
  EXPECT_EQ(w.modules.size(), 2u);
}

TEST(DependencyWalk, AProgramThatCannotBeReadSaysWhy) {
  pe::MemoryFiles files;
  files.Add("/app/text.exe", "plain text");
  pe::DependencyWalker walker(files, {{}, "", {}, {}});
  // A program that cannot be read still gets entry 0, with the reason as its state. at() throws on
  // an empty list, so the test would fail rather than read past the end.
  EXPECT_EQ(walker.Walk("/app/text.exe").modules.at(0).state, pe::ModuleState::NotPe);
  const pe::DependencyWalk gone = walker.Walk("/app/gone.exe");
  EXPECT_EQ(gone.modules.at(0).state, pe::ModuleState::CannotOpen);
  // The path was never added to the files in memory, and they report that with the same error
  // number as a real file system.
  EXPECT_EQ(gone.modules.at(0).openError, ENOENT);
}

}  // namespace

// ---- hostile trees ----------------------------------------------------------------

namespace {

// The files of `tree` in memory, below /t.
void AddTree(pe::MemoryFiles& files, const petest::DepsTree& tree) {
  for (const auto& [path, image] : tree.files) files.Add("/t/" + path, Bytes(image));
}

pe::DependencyWalk WalkTree(const petest::DepsTree& tree) {
  pe::MemoryFiles files;
  AddTree(files, tree);
  pe::DependencyWalker walker(files, {{}, "/t/wine", {}, {}});
  return walker.Walk("/t/app/p.exe");
}

constexpr uint64_t kSectionHeaderVirtualAddress = 12, kSectionHeaderSizeOfRawData = 16;
constexpr const char* kApiSet = "api-ms-win-core-ostrin-l1-1-0.dll";

}  // namespace

TEST(DependencyWalk, TheApiSetSchemaIsReadAsFarAsItsSectionStoresAndPaysFor) {
  // In each schema the first entry names the API set p.exe imports, with
  // b.dll for its host: it resolves, read before the damage, and the API
  // set carries the schema's damage. Where the damage lies comes from the
  // schema's bytes: its section's RVA and raw size, the entries' offset.
  struct Case {
    const char* what;
    petest::DepsTree tree;
    pe::Fault fault;
    // The entry the damage is named at, from the schema's stored bytes
    // (its section's raw size) and the offset of its entries; nullopt:
    // any entry after the first.
    std::function<std::optional<uint64_t>(uint64_t rawSize, uint64_t entries)> entry;
  };
  const Case cases[] = {
      {"4 billion entries declared over the zeros after one stored sector",
       petest::ApiSetSchemaOverZeros(0x100000, 0xFFFFFFFF, 0), pe::Fault::ApiSetSchema,
       // The first entry that the stored bytes do not hold whole.
       [](uint64_t rawSize, uint64_t entries) -> std::optional<uint64_t> {
         uint64_t e = entries;
         while (e + 24 <= rawSize) e += 24;
         return e;
       }},
      {"a name of two billion units that runs into the zeros", petest::ApiSetSchemaOverZeros(0xFFFFF000, 2, 0xFFFF0000),
       pe::Fault::ApiSetSchema, [](uint64_t, uint64_t entries) -> std::optional<uint64_t> { return entries + 24; }},
      {"64 stored entries naming one stored name of 64 KiB", petest::ApiSetSchemaSharedName(64, 32 * 1024),
       pe::Fault::ApiSetSchemaBudget, [](uint64_t, uint64_t) -> std::optional<uint64_t> { return std::nullopt; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const petest::Image& schema = c.tree.files.at(1).second;
    ASSERT_EQ(c.tree.files.at(1).first, "wine/drive_c/windows/system32/apisetschema.dll");
    const uint64_t section = schema.get32(schema.where("sechdr.0") + kSectionHeaderVirtualAddress);
    const uint64_t rawSize = schema.get32(schema.where("sechdr.0") + kSectionHeaderSizeOfRawData);
    const uint64_t entries = schema.get32(schema.where("section..apiset") + 16);
    const pe::DependencyWalk w = WalkTree(c.tree);
    const pe::DependencyWalk::Module* set = Find(w, kApiSet);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->apiSetHost, "b.dll");
    EXPECT_EQ(set->state, pe::ModuleState::Found);
    ASSERT_EQ(set->damage.size(), 1u);
    EXPECT_EQ(set->damage[0].table, pe::Table::ApiSetSchema);
    EXPECT_EQ(set->damage[0].fault, c.fault);
    ASSERT_EQ(set->damage[0].where, pe::Where::Rva);
    if (const std::optional<uint64_t> e = c.entry(rawSize, entries)) {
      EXPECT_EQ(set->damage[0].at, section + *e);
    } else {
      EXPECT_GT(set->damage[0].at, section + entries);
      EXPECT_EQ((set->damage[0].at - section - entries) % 24, 0u);
    }
    EXPECT_TRUE(w.anyDamaged);
    EXPECT_EQ(w.missingDlls + w.missingFunctions, 0u);
    // b.dll, the host, is a module of the tree in its own right.
    const pe::DependencyWalk::Module* host = Find(w, "b.dll");
    ASSERT_NE(host, nullptr);
    EXPECT_TRUE(host->damage.empty());
  }
}

TEST(DependencyWalk, AnApiSetSchemaNameMayEndWhereTheStoredBytesEnd) {
  // The second entry's name from its offset to the end of the stored
  // sector, then one unit more.
  for (const uint32_t extra : {0u, 2u}) {
    SCOPED_TRACE(extra);
    petest::DepsTree tree = petest::ApiSetSchemaOverZeros(0x100000, 2, 0);
    petest::Image& schema = tree.files.at(1).second;
    const uint64_t s = schema.where("section..apiset");
    const uint32_t rawSize = schema.get32(schema.where("sechdr.0") + kSectionHeaderSizeOfRawData);
    const uint32_t second = schema.get32(s + 16) + 24;
    const uint32_t length = rawSize - schema.get32(s + second + 4) + extra;
    schema.put32(s + second + 8, length);
    schema.put32(s + second + 12, length);
    const pe::DependencyWalk w = WalkTree(tree);
    const pe::DependencyWalk::Module* set = Find(w, kApiSet);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->apiSetHost, "b.dll");
    if (extra == 0) {
      EXPECT_TRUE(set->damage.empty());
    } else {
      const uint64_t section = schema.get32(schema.where("sechdr.0") + kSectionHeaderVirtualAddress);
      const pe::Damage want{pe::Table::ApiSetSchema, pe::Fault::ApiSetSchema, pe::Where::Rva, section + second};
      EXPECT_EQ(set->damage, pe::Damages{want});
    }
  }
}

TEST(DependencyWalk, AnApiSetSchemaWellWithinItsSectionIsNotDamaged) {
  // The shared name only a few times: every entry is read and paid for.
  const pe::DependencyWalk w = WalkTree(petest::ApiSetSchemaSharedName(4, 16));
  const pe::DependencyWalk::Module* set = Find(w, kApiSet);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->apiSetHost, "b.dll");
  EXPECT_TRUE(set->damage.empty());
  EXPECT_FALSE(w.anyDamaged);
}

TEST(DependencyWalk, AFunctionSixtyFourForwardersAwayIsFoundForEveryImportOfIt) {
  // f0 of a.dll forwards to a.f1, and so on to f64, a function: as many
  // forwarders in a row as the walk follows. p.exe imports f0 5,000 times.
  const pe::DependencyWalk w = WalkTree(petest::ForwarderChainImportedOften(5000));
  ASSERT_EQ(w.modules.size(), 2u);
  EXPECT_EQ(w.missingFunctions, 0u);
  const pe::DependencyWalk::Module* a = Find(w, "a.dll");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->missing.empty());
  // Its forwarders name a.dll itself: one edge, however many hops pass it.
  ASSERT_EQ(a->children.size(), 1u);
  EXPECT_EQ(w.modules[a->children[0].module].name, "a.dll");
}

TEST(DependencyWalk, WhatTheRunKeepsOfItsModulesIsPaidForByWhatTheyStore) {
  // Twelve DLLs of 26 KiB, each holding 5 MiB of names (1,200 suffixes of
  // a run of 2,000 letters, as export names, forwarders and imports): the
  // run cannot keep all of them. Each DLL is either kept whole, the
  // function p.exe imports found in it, or named as damaged with nothing
  // kept, the function not found; the first fits in what the run may keep
  // whatever the DLL stores, the last does not.
  constexpr uint32_t kDlls = 12;
  const petest::DepsTree tree = petest::DllsOfSharedNames(kDlls, 1200, 2000);
  const pe::DependencyWalk w = WalkTree(tree);
  const pe::Damage budget{pe::Table::Dependencies, pe::Fault::DependencyBudget, pe::Where::Nowhere, 0};
  uint64_t kept = 0, dropped = 0;
  for (size_t d = 1; d < tree.files.size(); ++d) {
    const std::string name = tree.files[d].first.substr(4);  // "app/"
    SCOPED_TRACE(name);
    const pe::DependencyWalk::Module* m = Find(w, name);
    ASSERT_NE(m, nullptr);
    if (m->damage.empty()) {
      ++kept;
      EXPECT_EQ(m->state, pe::ModuleState::Found);
      EXPECT_TRUE(m->missing.empty());
      ASSERT_EQ(m->children.size(), 1u);  // gone.dll
      EXPECT_EQ(w.modules[m->children[0].module].state, pe::ModuleState::Missing);
    } else {
      ++dropped;
      EXPECT_EQ(m->state, pe::ModuleState::Damaged);
      EXPECT_EQ(m->damage, pe::Damages{budget});
      ASSERT_EQ(m->missing.size(), 1u);
      EXPECT_EQ(m->missing[0].fault, pe::FunctionFault::NotExported);
      EXPECT_TRUE(m->children.empty());
    }
    if (d == 1) {
      EXPECT_TRUE(m->damage.empty());
    }
    if (d == kDlls) {
      EXPECT_FALSE(m->damage.empty());
    }
  }
  EXPECT_EQ(kept + dropped, kDlls);
  EXPECT_EQ(w.missingFunctions, dropped);
  // p.exe, which stores its imports, is checked whole.
  EXPECT_TRUE(w.modules[0].damage.empty());
}

TEST(DependencyWalk, WhatTheRunWritesForItsProgramsIsPaidForByWhatItsFilesStore) {
  // Twenty programs import a.dll, which lacks 1,200 functions of long
  // names (suffixes of a run of 2,000 letters, 1.7 MB): each tree would
  // list them again. Each program's tree is either whole, every one of
  // them listed, or ends early at a.dll, named so; the first is whole,
  // the last is not.
  constexpr uint32_t kPrograms = 20, kNames = 1200;
  const petest::DepsTree tree = petest::ProgramsSharingMissingImports(kPrograms, kNames, 2000);
  pe::MemoryFiles files;
  AddTree(files, tree);
  pe::DependencyWalker walker(files, {{}, "/t/wine", {}, {}});
  const pe::Damage cut{pe::Table::Dependencies, pe::Fault::DependencyTree, pe::Where::Nowhere, 0};
  uint64_t whole = 0;
  std::vector<std::string> programs;
  for (const auto& [path, image] : tree.files)
    if (path.ends_with(".exe")) programs.push_back("/t/" + path);
  ASSERT_EQ(programs.size(), kPrograms);
  for (size_t p = 0; p < programs.size(); ++p) {
    SCOPED_TRACE(programs[p]);
    const pe::DependencyWalk w = walker.Walk(programs[p]);
    const pe::DependencyWalk::Module* b = Find(w, "b.dll");
    if (w.modules[0].damage.empty()) {
      ++whole;
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->missing.size(), kNames);
      EXPECT_EQ(w.missingFunctions, kNames);
    } else {
      EXPECT_EQ(w.modules[0].damage, pe::Damages{cut});
      EXPECT_EQ(b, nullptr);
      EXPECT_EQ(w.missingFunctions, 0u);
      ASSERT_NE(Find(w, "a.dll"), nullptr);
    }
    if (p == 0) {
      EXPECT_TRUE(w.modules[0].damage.empty());
    }
    if (p + 1 == programs.size()) {
      EXPECT_FALSE(w.modules[0].damage.empty());
    }
  }
  EXPECT_GT(whole, 0u);
  // a.dll itself is read and kept whole: only the trees end early.
  EXPECT_EQ(walker.ModulesRead(), kPrograms + 2);
}

#ifndef OSTRIN_ADDRESS_SANITIZER

TEST(DependencyCosts, AWalkOverAHostileTreeCostsAtMost64MiBPlus16TimesWhatItsFilesStore) {
  const std::pair<const char*, petest::DepsTree> trees[] = {
      {"an API-set schema declaring 178 million entries over 4 GiB of zeros",
       petest::ApiSetSchemaOverZeros(0xFFFFF000, 0xFFFFFFFF, 0)},
      {"an API-set schema name of two billion units", petest::ApiSetSchemaOverZeros(0xFFFFF000, 2, 0xFFFF0000)},
      {"200,000 imports of a function 64 forwarders away", petest::ForwarderChainImportedOften(200'000)},
      {"100 DLLs of 26 KiB holding 5 MiB of names each", petest::DllsOfSharedNames(100, 1200, 2000)},
      {"200,000 DLLs of distinct names, none there", petest::DistinctDllNames(200'000)},
      {"1,000 programs importing a DLL that lacks 1.7 MB of names",
       petest::ProgramsSharingMissingImports(1000, 1200, 2000)},
  };
  for (const auto& [what, tree] : trees) {
    ostrintest::TempDir dir;
    tree.WriteTo(dir.path().string());
    ostrintest::ExpectDependencyWalkWithinCostBound(what, dir.path().string());
  }
}

#endif  // OSTRIN_ADDRESS_SANITIZER
