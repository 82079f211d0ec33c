#include "worst_cases.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace petest {

namespace {
// Offsets into the structures the builder writes.
constexpr uint64_t kVirtualAddress = 12;  // section header
constexpr uint64_t kSizeOfRawData = 16;
constexpr uint64_t kPointerToRawData = 20;
constexpr uint64_t kNumberOfNames = 24;  // export directory
constexpr uint64_t kAddressOfNames = 32;
constexpr uint64_t kImportDirectory = 8;  // data directory 1, from the first
}  // namespace

Image RepeatedDllName(uint32_t descriptors, uint32_t nameBytes, uint32_t names) {
  const uint64_t table = 20ull * (descriptors + 1);  // the last stays zero
  std::vector<uint8_t> data(table + nameBytes + 1, 0);
  for (uint64_t i = table; i < table + nameBytes; ++i) data[i] = 'L';
  Image img = PeBuilder().section(".idata", std::move(data)).build();
  const uint64_t raw = img.where("section..idata");
  const uint32_t nameRva = img.rvaOf(raw + table);
  // Each descriptor's FirstThunk is the zero terminator: an empty table,
  // since the loader ends the walk at a descriptor without one.
  const uint32_t emptyTable = img.rvaOf(raw + table - 20);
  for (uint64_t d = 0; d < descriptors; ++d) {
    img.put32(raw + 20 * d + 12, static_cast<uint32_t>(nameRva + d % names));
    img.put32(raw + 20 * d + 16, emptyTable);
  }
  img.put32(img.where("datadir") + kImportDirectory, img.rvaOf(raw));
  return img;
}

Image ScatteredNames(uint32_t blocks, uint32_t entries) {
  constexpr uint64_t kBlock = 64 * 1024;
  // Each name starts with two letters that the import walk takes for the
  // hint, so one RVA names an export and a hint/name entry alike.
  std::vector<uint8_t> names(kBlock * blocks, 0);
  for (uint64_t k = 0; k < blocks; ++k) {
    const std::string name = "H_Scattered" + std::to_string(k);
    std::copy(name.begin(), name.end(), names.begin() + static_cast<std::ptrdiff_t>(kBlock * k));
  }
  Image img = PeBuilder()
                  .exports({"x"})
                  .imports({{"scattered.dll", {{"x"}}}})
                  .section(".names", std::move(names))
                  .section(".table", std::vector<uint8_t>(4ull * entries + 4, 0))
                  .build();
  const uint64_t namesAt = img.where("section..names");
  const uint64_t tableAt = img.where("section..table");
  const uint32_t namesRva = img.rvaOf(namesAt);
  for (uint64_t i = 0; i < entries; ++i)
    img.put32(tableAt + 4 * i, static_cast<uint32_t>(namesRva + kBlock * (i % blocks)));
  const uint32_t tableRva = img.rvaOf(tableAt);
  img.put32(img.where("export.dir") + kNumberOfNames, entries);
  img.put32(img.where("export.dir") + kAddressOfNames, tableRva);
  img.put32(img.where("import.desc.0"), tableRva);
  return img;
}

Image SharedNameTable(uint32_t entries, uint32_t nameLength) {
  std::vector<uint8_t> table(4ull * entries + 4 + 2 + nameLength + 1, 0);
  Image img = PeBuilder().exports({"x"}).imports({{"shared.dll", {{"x"}}}}).section(".table", std::move(table)).build();
  const uint64_t tableAt = img.where("section..table");
  const uint64_t hintName = tableAt + 4ull * entries + 4;
  img.putBytes(hintName, "H_" + std::string(nameLength - 2, 'S'));
  const uint32_t nameRva = img.rvaOf(hintName);
  for (uint64_t i = 0; i < entries; ++i) img.put32(tableAt + 4 * i, nameRva);
  const uint32_t tableRva = img.rvaOf(tableAt);
  img.put32(img.where("export.dir") + kNumberOfNames, entries);
  img.put32(img.where("export.dir") + kAddressOfNames, tableRva);
  img.put32(img.where("import.desc.0"), tableRva);
  return img;
}

void WriteSparseNameTable(const std::string& path, uint64_t apparentSize) {
  Image img = PeBuilder().exports({"x"}).section(".hole", {0}).build();
  // The last section claims 4 GiB of raw data far past the stored bytes.
  const uint64_t hdr = img.where("sechdr.1");
  constexpr uint32_t kHoleAt = 0x100000;
  img.put32(hdr + kPointerToRawData, kHoleAt);
  img.put32(hdr + kSizeOfRawData, 0xFFF00000u);
  img.put32(img.where("export.dir") + kNumberOfNames, 0xFFFFFFFFu);
  img.put32(img.where("export.dir") + kAddressOfNames, img.get32(hdr + kVirtualAddress));
  img.writeTo(path);
  if (::truncate(path.c_str(), static_cast<off_t>(apparentSize)) != 0)
    throw std::runtime_error("cannot make " + path + " sparse");
}

Image HugeNameCountOverZeros(uint32_t zeroBytes) {
  Image img = PeBuilder().exports({"x"}).section(".zeros", std::vector<uint8_t>(zeroBytes)).build();
  img.put32(img.where("export.dir") + kNumberOfNames, 0xFFFFFFFFu);
  img.put32(img.where("export.dir") + kAddressOfNames, img.rvaOf(img.where("section..zeros")));
  return img;
}

void WriteKeptLayouts(const std::string& dir) {
  RepeatedDllName(2000, 8 * 1024).writeTo(dir + "/repeated-dll-name.dll");
  ScatteredNames(6, 300).writeTo(dir + "/scattered-names.dll");
  SharedNameTable(20'000, 42).writeTo(dir + "/shared-name-table.dll");
  HugeNameCountOverZeros(64 * 1024).writeTo(dir + "/huge-name-count-over-zeros.dll");
}

}  // namespace petest
