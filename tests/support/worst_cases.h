// Images laid out to make a reader do as much work, or keep as much memory,
// as its tables let a small file ask for. The tests keep them small; the
// benchmarks write them at full size.
#pragma once

#include <cstdint>
#include <string>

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

// Writes the small forms of the layouts above into `dir`, as kept inputs
// for the tests and seeds for the fuzzers, with a version resource that
// repeats a string table and a string name.
void WriteKeptLayouts(const std::string& dir);

}  // namespace petest
