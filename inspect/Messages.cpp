#include "inspect/Messages.h"

#include <cstring>

#include "pe/ByteSource.h"
#include "support/basQuandel.h"

namespace ostrin {

std::string DamageAt(std::string_view what, uint64_t at) {
  std::string s(what);
  s += " (at 0x";
  s += HexUpper(at);
  s += ").";
  return s;
}

std::string ExportDamage(pe::ExportTable::Part part, uint64_t at) {
  using Part = pe::ExportTable::Part;
  const char* what = "";
  switch (part) {
    case Part::Directory:
      what = "Export directory is damaged";
      break;
    case Part::DllName:
      what = "Export DLL name is damaged";
      break;
    case Part::AddressTable:
      what = "Export address table is damaged";
      break;
    case Part::NameTable:
      what = "Export name table is damaged";
      break;
    case Part::Names:
      what = "Export names are damaged";
      break;
    case Part::OrdinalTable:
      what = "Export ordinal table is damaged";
      break;
    case Part::Forwarder:
      what = "Export forwarder is damaged";
      break;
  }
  return DamageAt(what, at);
}

std::string ImportDamage(bool delayed, uint64_t at) {
  return DamageAt(delayed ? "Delay-load import table is damaged" : "Import table is damaged", at);
}

std::string VersionDamage(std::optional<uint64_t> at) {
  constexpr std::string_view kWhat = "Version resource is damaged";
  return at ? DamageAt(kWhat, *at) : std::string(kWhat) + ".";
}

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
  if (pe::ByteSource::IsNotRegularFile(err)) return "not a regular file";
  return std::strerror(err);
}

}  // namespace ostrin
