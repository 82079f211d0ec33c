/*
 * Reads the TLS directory by RVA, with its pointers as wide as the headers say, then follows the
 * callback array to its zero entry. The directory's fields are stored all together or not at all.
 * The callback address is a VA, so the image base comes off before the array can be read.
 */
#include "pe/Tls.h"

#include <optional>

namespace ostrin::pe {

TlsDirectory ReadTls(Reader& r) {
  TlsDirectory out;
  const Image& image = r.image();
  const uint32_t dir = DirectoryRva(image, data_directory::kTls);
  if (dir == 0) return out;
  out.present = true;
  const uint64_t width = r.headers().pe32plus ? 8 : 4;
  const auto pointer = [&](uint64_t rva) -> std::optional<uint64_t> {
    if (width == 8) return image.U64(rva);
    if (const auto v = image.U32(rva)) return *v;
    return std::nullopt;
  };
  namespace td = tls_directory;
  const auto start = pointer(dir + width * td::StartAddressOfRawData);
  const auto end = pointer(dir + width * td::EndAddressOfRawData);
  const auto index = pointer(dir + width * td::AddressOfIndex);
  const auto callbacks = pointer(dir + width * td::AddressOfCallBacks);
  // Two 32-bit fields follow the pointers in both formats: after four 8-byte pointers they lie at
  // dir + 32 and dir + 36.
  const auto zeroFill = image.U32(dir + width * td::kAddresses);
  const auto characteristics = image.U32(dir + width * td::kAddresses + 4);
  if (!start || !end || !index || !callbacks || !zeroFill || !characteristics) {
    out.damage.push_back({Table::Tls, Fault::TlsDirectory, Where::Rva, dir});
    return out;
  }
  out.read = true;
  out.StartAddressOfRawData = *start;
  out.EndAddressOfRawData = *end;
  out.AddressOfIndex = *index;
  out.AddressOfCallBacks = *callbacks;
  out.SizeOfZeroFill = *zeroFill;
  out.Characteristics = *characteristics;
  if (out.AddressOfCallBacks == 0) return out;

  const uint64_t imageBase = r.headers().ImageBase;
  // Tested before the unsigned subtraction below, which would otherwise wrap to a huge RVA.
  if (out.AddressOfCallBacks < imageBase) {
    out.damage.push_back({Table::Tls, Fault::TlsCallbacks, Where::Rva, out.AddressOfCallBacks});
    return out;
  }
  r.NewWalk();
  const uint64_t array = out.AddressOfCallBacks - imageBase;
  // Sections may map the same raw data at several RVAs: the array keeps no
  // more callbacks than the file holds pointers for.
  const uint64_t most = r.bytes().stored() / width + 1;
  for (uint64_t at = array;; at += width) {
    const auto va = pointer(at);
    // Each step pays for the pointer read and the eight bytes kept. With 4096 stored bytes and
    // 8-byte pointers, `most` is 513, so a 514th entry ends the walk as damage, even a zero.
    if (!va || out.callbacks.size() >= most || !r.Charge(width + sizeof(uint64_t))) {
      out.damage.push_back({Table::Tls, Fault::TlsCallbacks, Where::Rva, at});
      break;
    }
    if (*va == 0) break;
    out.callbacks.push_back(*va);
  }
  return out;
}

}  // namespace ostrin::pe
