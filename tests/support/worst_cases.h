// Images laid out to make a reader do as much work, or keep as much memory,
// as its tables let a small file ask for. The tests keep them small; the
// benchmarks write them at full size.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pe_builder.h"

namespace petest {

// `descriptors` import descriptors without lookup tables (OriginalFirstThunk
// and FirstThunk 0), naming in turn `names` DLL names of about `nameBytes`
// bytes each (one long run of letters, named from its first `names`
// bytes): a walk that reads the name again for every descriptor reads it
// that often.
Image RepeatedDllName(uint32_t descriptors, uint32_t nameBytes, uint32_t names = 1);

// `blocks` names, each at the start of its own 64 KiB block, and one table
// of `entries` RVAs naming them in turn, serving as both the export name
// pointer table and the import lookup table: every name read lands in
// another block than the one before.
Image ScatteredNames(uint32_t blocks, uint32_t entries);

// One table of `entries` RVAs, all naming the same name of `nameLength`
// bytes, serving as both the export name pointer table and the import
// lookup table: a million rows from a 4 MiB file.
Image SharedNameTable(uint32_t entries, uint32_t nameLength);

// Writes to `path` a file of `apparentSize` bytes that stores only its
// first few KiB: the rest is a hole, read as zeros. Its export directory
// declares NumberOfNames 0xFFFFFFFF over a name table in the hole, so every
// entry is RVA 0, which names the "MZ" of the DOS header.
void WriteSparseNameTable(const std::string& path, uint64_t apparentSize);

// The same export directory over a name table of `zeroBytes` stored zeros:
// NumberOfNames 0xFFFFFFFF, every entry RVA 0.
Image HugeNameCountOverZeros(uint32_t zeroBytes);

// An Itanium C++ name ("_Z1f...") of one function's parameters, each a
// pointer to a function taking the parameter before it twice: ten or so
// characters a step, while the demangled text doubles with every step (a
// back-reference prints its whole type again).
std::string DoublingMangledName(unsigned steps);

// Where a name is listed in an image.
enum class ListedAs { Export, Import, DelayLoadImport };

// A small image that lists `name` once, as an export, as an import by name
// of "a.dll", or as a delay-load import of "a.dll" (without an import
// table).
Image ListingName(const std::string& name, ListedAs as);

// `entries` export name table entries, all naming `name` and the one export
// address table slot (NumberOfNames `entries`): 600 KB of tables name one
// name 100,000 times.
Image SharedExportName(uint32_t entries, const std::string& name);

// A resource tree of `leaves` leaves that all lie under one name of
// `units` UTF-16 units of `c`: the type's name (`level` 0) or the name's
// (`level` 1), each leaf a language entry and a data entry of its own. The
// name is stored once and written for every leaf under it.
Image SharedResourceName(uint32_t leaves, uint32_t units, char16_t c, int level);

// An element <assembly> with `attributes` attributes of distinct names,
// a0 to a<attributes - 1>: an XML parser that checks each new attribute
// against those before it compares them some attributes^2 / 2 times.
std::string ManyAttributes(uint32_t attributes);

// A manifest leaf of `sections` * 4 KiB that runs through `sections`
// sections one after the other in memory, all mapping the same 4 KiB of
// the file: `chunk`, repeated to fill them.
Image RemappedManifest(uint32_t sections, const std::string& chunk);
// The files one run of --deps reads, by path below the run's folder: the
// program "app/p.exe" first, the DLLs beside it, and the Wine prefix
// "wine". The DLLs are named as fuzz_deps names its pieces (a.dll, b.dll,
// ..., the first of them also the prefix's apisetschema.dll), so that the
// same tree is an input of it too (DepsFuzzInput).
struct DepsTree {
  std::vector<std::pair<std::string, Image>> files;
  // Writes each file below `dir`, making its folders.
  void WriteTo(const std::string& dir) const;
};

// p.exe imports api-ms-win-core-ostrin-l1-1-0.dll, which the API-set schema
// of the prefix's apisetschema.dll resolves to b.dll. Its .apiset section
// stores one sector: the namespace header, the value, the strings and,
// last, two entries, the first of that API set, the second with a name of
// `nameBytes` bytes; but it declares `virtualSize` bytes in memory, and the
// header declares `count` entries: the long name and the entries past the
// sector lie in the zeros after the stored bytes.
DepsTree ApiSetSchemaOverZeros(uint32_t virtualSize, uint32_t count, uint32_t nameBytes);

// The same schema with `entries` more entries after the first, all stored,
// each naming one stored name of `nameUnits` UTF-16 units: a name read
// once for every entry that names it.
DepsTree ApiSetSchemaSharedName(uint32_t entries, uint32_t nameUnits);

// a.dll, whose f0 forwards to a.f1, f1 to a.f2, ... up to f64, a function:
// 64 forwarders in a row. p.exe imports f0 `imports` times, through one
// lookup table whose entries all name one hint/name entry. Both 32-bit.
DepsTree ForwarderChainImportedOften(uint32_t imports);

// p.exe imports the longest name of each of `dlls` DLLs, a.dll, b.dll, ...
// z.dll, aa.dll, ..., each of which holds `names` export names (all naming
// its first slot, a function), forwarders in its other slots and as many
// functions it imports from gone.dll, all of them suffixes of one run of
// `longest` letters: 5 MiB of names from 26 KiB (1200 names of a run of
// 2000).
DepsTree DllsOfSharedNames(uint32_t dlls, uint32_t names, uint32_t longest);

// `programs` programs, p.exe, p1.exe, ..., each importing a.dll, which
// imports `names` functions from b.dll that b.dll does not export, their
// names suffixes of one run of `longest` letters: every program's tree
// lists what a.dll lacks, 1.7 MB for 1200 names of a run of 2000.
DepsTree ProgramsSharingMissingImports(uint32_t programs, uint32_t names, uint32_t longest);

// p.exe imports `dlls` DLLs of distinct names, none of which is there, in
// 22 bytes each: descriptors without lookup tables naming suffixes of runs
// of letters.
DepsTree DistinctDllNames(uint32_t dlls);

// The input of fuzz_deps that holds `tree`: its files in order (the first
// nine), cut by "\n--DLL--\n".
std::string DepsFuzzInput(const DepsTree& tree);

// Writes the small forms of the trees above into `dir` as inputs of
// fuzz_deps, its seeds in fuzz/deps-seeds.
void WriteDepsSeeds(const std::string& dir);

// Writes the small forms of the layouts above into `dir`, as kept inputs
// for the tests and seeds for the fuzzers, with a version resource that
// repeats a string table and a string name.
void WriteKeptLayouts(const std::string& dir);

}  // namespace petest
