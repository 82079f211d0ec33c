// What a table reader says when a table is damaged or cut short: which
// table, what is wrong with it, and where, with the kind of address stated.
// One type for every table; the words for it live with the front ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

namespace ostrin::pe {

enum class Table : uint8_t {
  Headers,
  Sections,
  Exports,
  Imports,
  DelayImports,
  Version,
  // The Rich header, the debug directory, TLS and the load configuration
  RichHeader,
  Debug,
  Tls,
  LoadConfig,
  // The resource tree and its manifest
  Resources,
  Manifest,
  // The certificate table and its Authenticode signatures
  Certificates,
  // The CLR header and its metadata
  Clr,
  // The API-set schema of apisetschema.dll, and what the dependency walk
  // keeps of the modules it reads
  ApiSetSchema,
  Dependencies,
  // The stub thunks winebuild writes for what a Wine DLL does not implement
  WineStubs,
};

enum class Fault : uint8_t {
  // Headers
  UnknownMagic,    // the optional header's Magic is neither PE32 nor PE32+ (`at` holds it)
  HeadersPastEnd,  // the section table starts past the end of the file
  // Sections
  SectionTableCut,    // the file holds fewer section headers than NumberOfSections
  SectionStringName,  // a "/N" name points outside the string table, or its string has no NUL
  // Exports
  ExportDirectory,          // the IMAGE_EXPORT_DIRECTORY is not in the image
  ExportDllName,            // the DLL name is not in the image or has no NUL
  ExportAddressTable,       // the export address table is not in the image, or ends early
  ExportNameTable,          // the name pointer table is not in the image, or ends early
  ExportNames,              // a name is not in the image, has no NUL, or the budget ran out
  ExportOrdinalTable,       // the ordinal table is not in the image, or ends early
  ExportForwarder,          // a forwarder string is not in the image or has no NUL
  ExportNamesWithoutEntry,  // names whose ordinal names no entry of the address table (`at` counts them)
  // Imports and delay-load imports
  ImportTable,  // a descriptor, DLL name, lookup table or name is not in the image, or the budget ran out
  // Version
  VersionResource,  // the resource tree or the VS_VERSIONINFO header is damaged or cut short
  VersionBlock,     // a block of the version data is shorter than its header, reaches past its parent, or has a key
                    // without its NUL
  // Rich header, debug directory, TLS, load configuration
  RichHeader,      // the dwords after DanS are not zero, or the entries do not fill the space up to Rich
  DebugDirectory,  // a debug directory entry is not in the image, or the budget ran out (`at`: its RVA)
  DebugCodeView,   // a CodeView record is cut short by SizeOfData or by the end of the file (`at`: its offset)
  TlsDirectory,    // the TLS directory is not in the image
  TlsCallbacks,    // the callback array is not in the image, or has no terminating zero before the image or
                   // the budget ends
  LoadConfig,      // the load configuration directory, or a field inside its Size, is not in the image
  // Resources and the manifest
  ResourceDirectory,  // a resource directory is not in the image, or counts more entries than the file holds
  ResourceEntry,      // a directory entry or a data entry is not in the image
  ResourceName,       // a named entry's IMAGE_RESOURCE_DIR_STRING_U is not in the image
  ResourceLoop,       // a subdirectory that the walk has met before: a loop, or one shared by two entries
  ResourceDepth,      // a subdirectory below the language level, or a data entry above it
  ResourceBudget,     // the walk's budget ran out
  ManifestData,       // the manifest's data is not in the image
  ManifestTooLarge,   // the manifest is larger than its reader reads (`at` holds its size)
  ManifestXml,        // the manifest is not well-formed XML (`at` holds the line, when known)
  ManifestMapped,     // the manifest is larger than the file stores: sections map its bytes again (`at` holds its size)
  ManifestTags,       // the manifest has more tags than its reader parses (`at` holds the line)
  ManifestAttributes,  // an element of the manifest has more attributes than its reader parses (`at` holds the line)
  // The certificate table and its Authenticode signatures
  CertificateTable,       // the certificate table reaches past the end of the file (`at`: its offset)
  CertificateEntry,       // a WIN_CERTIFICATE is shorter than its header or reaches past the table (`at`: its offset)
  SignedDataTooLarge,     // a PKCS#7 entry is larger than its reader reads (`at`: its size)
  SignedData,             // a PKCS#7 entry, or a signature nested in it, is no Authenticode SignedData (`at`: the
                          // entry's offset)
  SignatureNesting,       // signatures nest deeper than the reader follows (`at`: the depth)
  SignatureDigestBudget,  // the file stores too few of its bytes to pay for its Authenticode digest (`at`: its size)
  SignedDataBudget,       // the file's SignedData (nested ones counted again) are more than the reader reads (`at`:
                          // the offset of the first entry left unread)
  SignatureBudget,        // the signatures' rows and their signers' names are more than the walk's budget pays for
  // The CLR header and its metadata
  ClrHeader,     // the IMAGE_COR20_HEADER is not in the image
  ClrMetadata,   // the metadata root is not in the image, has no "BSJB", or its version string or stream headers
                 // reach past its size
  ClrStream,     // a stream reaches past the metadata, or there is no table stream
  ClrTables,     // the table stream's header, a row count or a table's rows reach past the stream
  ClrHeapIndex,  // a string or blob index lies outside its heap, or its string or blob runs past it (`at`: the index)
  ClrBudget,     // the walk's budget ran out
  // The API-set schema and the dependency walk
  ApiSetSchema,  // the namespace header, an entry, a value or a name is not in the bytes the .apiset section stores,
                 // or a name's length is odd (`at`: the RVA of the header, the entry or the value)
  ApiSetSchemaBudget,  // the schema's entries and names are more than its file can pay for (`at`: the RVA of the entry
                       // where they ran out)
  DependencyBudget,    // what the walk would keep of a module is more than the files it reads pay for
  DependencyTree,      // a program's tree holds more than the files the walk reads pay for: it ends early
  // Wine's stub thunks
  WineStubsBudget,  // the exports' code and strings are more than the walk's budget pays for (`at`: the RVA of the
                    // export where it ran out)
};

// What `Damage::at` holds.
enum class Where : uint8_t {
  Nowhere,      // nothing: the reader cannot say where
  FileOffset,   // an offset in the file
  Rva,          // an RVA of the loaded image
  VersionData,  // an offset from the start of the version data
  Number,       // a number the fault carries (a count, a field's value)
};

struct Damage {
  Table table;
  Fault fault;
  Where where = Where::Nowhere;
  uint64_t at = 0;
  // How many times the reader met this same damage (table, fault, where and
  // at): one diagnostic names them all.
  uint64_t count = 1;

  friend bool operator==(const Damage&, const Damage&) = default;
};

// The damage of one table, in the order its reader met it: a reader that
// reads on past damage (the parts of the export directory, the entries of
// the debug directory and of the resource tree) can meet more than one; the
// walks of lists stop at the first.
using Damages = std::vector<Damage>;

// Lists damage in a table's `Damages` as its reader meets it, the same
// damage met again counted on the one listed first: a fault that a file
// repeats half a million times is one diagnostic, whatever comes between,
// each found again in a time that grows with the log of the damage listed.
// While it lives, the list's damage is added through it alone.
class DamageTally {
 public:
  explicit DamageTally(Damages& list) : list_(list) {
    for (size_t i = 0; i < list_.size(); ++i) listed_.emplace(Key(list_[i]), i);
  }
  // Lists `d`, or adds its count to the same damage listed before.
  void Add(const Damage& d) {
    const auto [it, added] = listed_.emplace(Key(d), list_.size());
    if (added)
      list_.push_back(d);
    else
      list_[it->second].count += d.count;
  }

 private:
  using DamageKey = std::tuple<Table, Fault, Where, uint64_t>;
  static DamageKey Key(const Damage& d) { return {d.table, d.fault, d.where, d.at}; }
  Damages& list_;
  std::map<DamageKey, size_t> listed_;
};

}  // namespace ostrin::pe
