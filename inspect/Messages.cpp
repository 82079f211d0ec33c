/*
 * Turns the fault codes of the PE readers and the errno values of a failed open into the English
 * texts shown to the user. A damage record passes through three steps: FaultText gives the bare
 * wording for its fault, OnceText joins that with the record's number or place and ends the
 * sentence, and DamageText adds how often it occurred. GetExports, GetImports and GetVersionInfo
 * hand it the first record of their damage list. The functions keep no state, so they can be
 * called in any order.
 */
#include "inspect/Messages.h"

#include <cstring>

#include "pe/ByteSource.h"
#include "support/basQuandel.h"

namespace ostrin {

namespace {
// Wording without a full stop, which OnceText adds. A text that begins with a space is the tail of
// a sentence whose number OnceText puts in front, so a new one of that kind also needs a case
// there. Limits such as 1 MiB or 131072 tags are spelled out in the literals and do not follow a
// constant changed elsewhere.
std::string_view FaultText(pe::Fault fault) {
  using F = pe::Fault;
  // There is no default label, so a compiler that checks switches over enums can point out a fault
  // without a text. A value outside the enum falls through to "Damaged".
  switch (fault) {
    case F::UnknownMagic:
      return "Optional header magic";
    case F::HeadersPastEnd:
      return "The headers end past the end of the file";
    case F::SectionTableCut:
      return "Section table is cut short";
    case F::SectionStringName:
      return "Section name is not in the string table";
    case F::ExportDirectory:
      return "Export directory is damaged";
    case F::ExportDllName:
      return "Export DLL name is damaged";
    case F::ExportAddressTable:
      return "Export address table is damaged";
    case F::ExportNameTable:
      return "Export name table is damaged";
    case F::ExportNames:
      return "Export names are damaged";
    case F::ExportOrdinalTable:
      return "Export ordinal table is damaged";
    case F::ExportForwarder:
      return "Export forwarder is damaged";
    case F::ExportNamesWithoutEntry:
      return " export name(s) name no entry of the export address table";
    case F::ImportTable:
      return "Import table is damaged";
    case F::VersionResource:
    case F::VersionBlock:
      return "Version resource is damaged";
    case F::RichHeader:
      return "Rich header is damaged";
    case F::DebugDirectory:
      return "Debug directory is damaged";
    case F::DebugCodeView:
      return "CodeView record is damaged";
    case F::TlsDirectory:
      return "TLS directory is damaged";
    case F::TlsCallbacks:
      return "TLS callback array is damaged";
    case F::LoadConfig:
      return "Load configuration directory is damaged";
    // Resources and the manifest
    case F::ResourceDirectory:
      return "Resource directory is damaged";
    case F::ResourceEntry:
      return "Resource entry is damaged";
    case F::ResourceName:
      return "Resource name is damaged";
    case F::ResourceLoop:
      return "Resource directory is reached twice (a loop or a shared subdirectory)";
    case F::ResourceDepth:
      return "Resource tree is not three levels deep";
    case F::ResourceBudget:
      return "Resource tree is larger than the file can hold";
    case F::ManifestData:
      return "Manifest is not in the image";
    case F::ManifestTooLarge:
      return " bytes of manifest are more than the 1 MiB read";
    case F::ManifestXml:
      return "Manifest is not well-formed XML";
    case F::ManifestMapped:
      return " bytes of manifest are more than the file stores";
    case F::ManifestTags:
      return "Manifest has more than 131072 tags";
    case F::ManifestAttributes:
      return "Manifest element has more than 64 attributes";
    // The certificate table and its Authenticode signatures
    case F::CertificateTable:
      return "Certificate table reaches past the end of the file";
    case F::CertificateEntry:
      return "Certificate table entry is damaged";
    case F::SignedDataTooLarge:
      return " bytes of signature are more than the 1 MiB read";
    case F::SignedData:
      return "Signature is not an Authenticode PKCS#7 SignedData";
    case F::SignatureNesting:
      return "Signatures nest deeper than the 4 levels read";
    case F::SignatureDigestBudget:
      return "File stores too few of its bytes for its Authenticode digest to be computed";
    case F::SignedDataBudget:
      return "Signatures hold more than the 4 MiB read";
    case F::SignatureBudget:
      return "Signatures and their signers are more than the file can hold";
    // The CLR header and its metadata
    case F::ClrHeader:
      return "CLR header is not in the image";
    case F::ClrMetadata:
      return "CLR metadata root is damaged";
    case F::ClrStream:
      return "CLR metadata stream is damaged or missing";
    case F::ClrTables:
      return "CLR metadata tables are damaged";
    case F::ClrHeapIndex:
      return "CLR metadata heap index is damaged";
    case F::ClrBudget:
      return "CLR metadata is larger than the file can hold";
    // The API-set schema and the dependency walk
    case F::ApiSetSchema:
      return "API-set schema is damaged";
    case F::ApiSetSchemaBudget:
      return "API-set schema is larger than its file can hold";
    case F::DependencyBudget:
      return "Tables are larger than the files the dependency walk reads can hold";
    case F::DependencyTree:
      return "Dependency tree is larger than the files the walk reads can hold: it ends early";
    // Wine's stub thunks
    case F::WineStubsBudget:
      return "Wine stub thunks are more than the file can hold";
  }
  return "Damaged";
}
}  // namespace

namespace {
// The sentence for one occurrence, without regard to damage.count. What damage.at means depends on
// the fault: a value, a count, a line or a place. Every return ends in a full stop, which
// DamageText relies on.
std::string OnceText(const pe::Damage& damage) {
  // Both import tables report the same fault; only damage.table tells the delay-load one apart.
  const std::string_view what = damage.table == pe::Table::DelayImports && damage.fault == pe::Fault::ImportTable
                                    ? "Delay-load import table is damaged"
                                    : FaultText(damage.fault);
  switch (damage.fault) {
    case pe::Fault::UnknownMagic:
      // Here at holds the magic value that was read, not a position.
      return std::string(what) + " 0x" + HexUpper(damage.at) + " is neither PE32 nor PE32+.";
    case pe::Fault::ExportNamesWithoutEntry:
      // Here at is a count: 3 gives "3 export name(s) name no entry of the export address table."
      return std::to_string(damage.at) + std::string(what) + ".";
    case pe::Fault::ManifestTooLarge:
    case pe::Fault::ManifestMapped:
    case pe::Fault::SignedDataTooLarge:
      return std::to_string(damage.at) + std::string(what) + ".";
    case pe::Fault::SignatureNesting:
    case pe::Fault::SignatureDigestBudget:
      // Returns before the place is appended, so at is left out even when where is set.
      return std::string(what) + ".";
    case pe::Fault::ManifestXml:
    case pe::Fault::ManifestTags:
    case pe::Fault::ManifestAttributes:
      if (damage.where == pe::Where::Number) return std::string(what) + " (line " + std::to_string(damage.at) + ").";
      break;
    default:
      break;
  }
  std::string s(what);
  // Nowhere means that at holds no place worth showing; otherwise it is printed in hexadecimal.
  if (damage.where != pe::Where::Nowhere) {
    s += " (at 0x";
    s += HexUpper(damage.at);
    s += ")";
  }
  s += ".";
  return s;
}
}  // namespace

std::string DamageText(const pe::Damage& damage) {
  std::string s = OnceText(damage);
  if (damage.count > 1) {
    // Drops the full stop so the count can follow: a count of 3 turns "Section table is cut
    // short." into "Section table is cut short, 3 times."
    s.pop_back();
    s += ", " + std::to_string(damage.count) + " times.";
  }
  return s;
}

// A short phrase without a full stop, for use inside a longer message. None gives an empty string.
std::string NotPeReason(pe::SignatureFault fault) {
  using F = pe::SignatureFault;
  switch (fault) {
    case F::None:
      break;
    case F::EmptyFile:
      return "empty file";
    case F::NoMz:
      return "no MZ header";
    case F::ShortDosHeader:
      return "too short for a DOS header";
    case F::PastEnd:
      return "PE header offset past the end of the file";
    case F::NoSignature:
      return "no PE signature";
  }
  return {};
}

std::string OpenErrorText(int err) {
  // Tested before strerror, which would describe the number as an ordinary system error.
  if (pe::ByteSource::IsNotRegularFile(err)) return "not a regular file";
  return std::strerror(err);
}

}  // namespace ostrin
