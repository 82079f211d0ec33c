#include "worst_cases.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>
#include <vector>

#include "field_offsets.h"

namespace petest {

namespace {
// Offsets into the structures the builder writes (those of the section
// header are in field_offsets.h).
constexpr uint64_t kNumberOfNames = 24;  // export directory
constexpr uint64_t kAddressOfNames = 32;
constexpr uint64_t kAddressOfNameOrdinals = 36;
constexpr uint64_t kImportDirectory = 8;  // data directory 1, from the first
constexpr uint64_t kDelayImportDirectory = 13 * 8;
// Delay-load descriptor fields.
constexpr uint64_t kDelayAttributes = 0;
constexpr uint64_t kDelayDllName = 4;
constexpr uint64_t kDelayNameTable = 16;
constexpr uint64_t kDelayDescriptorSize = 32;
// Import descriptor fields.
constexpr uint64_t kOriginalFirstThunk = 0;
constexpr uint64_t kImportDllName = 12;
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

Image SharedResourceName(uint32_t leaves, uint32_t units, char16_t c, int level) {
  const ResourceKey shared{std::nullopt, std::u16string(units, c)};
  std::vector<ResourceItem> items;
  for (uint32_t l = 0; l < leaves; ++l)
    items.push_back({level == 0 ? shared : ResourceKey{10, {}}, level == 0 ? ResourceKey{1, {}} : shared,
                     static_cast<uint16_t>(l), ""});
  return PeBuilder().section(".text", {0xC3}).resources(items).build();
}

std::string ManyAttributes(uint32_t attributes) {
  // Names of letters, as few as make them all distinct: three letters for
  // up to 140,608 of them.
  constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  size_t letters = 1;
  for (uint64_t n = kLetters.size(); n < attributes; n *= kLetters.size()) ++letters;
  std::string xml = "<assembly";
  for (uint32_t a = 0; a < attributes; ++a) {
    xml += ' ';
    for (size_t k = 0, rest = a; k < letters; ++k, rest /= kLetters.size()) xml += kLetters[rest % kLetters.size()];
    xml += "=''";
  }
  return xml + "/>";
}

Image RemappedManifest(uint32_t sections, const std::string& chunk) {
  constexpr uint32_t kChunk = 0x1000;
  PeBuilder b;
  b.resources({{{24, {}}, {1, {}}, 0x409, "<assembly/>"}});
  std::vector<uint8_t> data(kChunk);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(chunk[i % chunk.size()]);
  for (uint32_t k = 0; k < sections; ++k) b.section(".m" + std::to_string(k), data);
  Image img = b.build();
  // The builder lays the sections out one page after the other in memory;
  // every one of them takes its raw data from the first one's.
  const uint64_t shared = img.where("section..m0");
  for (uint32_t k = 1; k < sections; ++k)
    img.put32(img.where("sechdr." + std::to_string(k + 1)) + kPointerToRawData, static_cast<uint32_t>(shared));
  img.truncate(shared + kChunk);
  img.put32(img.where("rsrc.dataentry.0"), img.rvaOf(shared));
  img.put32(img.where("rsrc.dataentry.0") + 4, sections * kChunk);
  return img;
}

std::string DoublingMangledName(unsigned steps) {
  // Substitution k names "S<k-1 in base 36>_" (the first "S_"); step k is
  // the (2k+1)th and (2k+2)th substitution: its function type, then the
  // pointer to it, which the next step names twice.
  const auto substitution = [](unsigned k) {
    if (k == 0) return std::string("S_");
    std::string digits;
    for (unsigned n = k - 1;; n /= 36) {
      digits.insert(digits.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[n % 36]);
      if (n < 36) break;
    }
    return "S" + digits + "_";
  };
  std::string name = "_Z1fPFviE";  // f(void (*)(int), ...: substitutions 0 and 1
  for (unsigned k = 0, last = 1; k < steps; ++k, last += 2)
    name += "PFv" + substitution(last) + substitution(last) + "E";
  return name;
}

Image ListingName(const std::string& name, ListedAs as) {
  if (as == ListedAs::Export) return PeBuilder().exports({name}).build();
  if (as == ListedAs::Import) return PeBuilder().imports({{"a.dll", {{name}}}}).build();
  // The import table the builder writes, described again by a delay-load
  // descriptor (RVA-based, then a zero one), and the import directory
  // cleared.
  Image img = PeBuilder()
                  .imports({{"a.dll", {{name}}}})
                  .section(".didat", std::vector<uint8_t>(2 * kDelayDescriptorSize, 0))
                  .build();
  const uint64_t delay = img.where("section..didat");
  const uint64_t desc = img.where("import.desc.0");
  img.put32(delay + kDelayAttributes, 1);
  img.put32(delay + kDelayDllName, img.get32(desc + kImportDllName));
  img.put32(delay + kDelayNameTable, img.get32(desc + kOriginalFirstThunk));
  img.put32(img.where("datadir") + kDelayImportDirectory, img.rvaOf(delay));
  img.put32(img.where("datadir") + kDelayImportDirectory + 4, 2 * kDelayDescriptorSize);
  img.put32(img.where("datadir") + kImportDirectory, 0);
  img.put32(img.where("datadir") + kImportDirectory + 4, 0);
  return img;
}

Image SharedExportName(uint32_t entries, const std::string& name) {
  // The name table, then an ordinal table of zeros: every name names the
  // one export address table slot.
  Image img = PeBuilder().exports({name}).section(".table", std::vector<uint8_t>(6ull * entries, 0)).build();
  const uint64_t table = img.where("section..table");
  const uint32_t nameRva = img.get32(img.where("export.names"));
  for (uint64_t i = 0; i < entries; ++i) img.put32(table + 4 * i, nameRva);
  img.put32(img.where("export.dir") + kNumberOfNames, entries);
  img.put32(img.where("export.dir") + kAddressOfNames, img.rvaOf(table));
  img.put32(img.where("export.dir") + kAddressOfNameOrdinals, img.rvaOf(table + 4ull * entries));
  return img;
}

void WriteKeptLayouts(const std::string& dir) {
  RepeatedDllName(2000, 8 * 1024).writeTo(dir + "/repeated-dll-name.dll");
  ScatteredNames(6, 300).writeTo(dir + "/scattered-names.dll");
  SharedNameTable(20'000, 42).writeTo(dir + "/shared-name-table.dll");
  HugeNameCountOverZeros(64 * 1024).writeTo(dir + "/huge-name-count-over-zeros.dll");
  // A name of 300-odd characters that demangles to gigabytes, as an export,
  // an import and a delay-load import.
  ListingName(DoublingMangledName(30), ListedAs::Export).writeTo(dir + "/doubling-demangled-export.dll");
  ListingName(DoublingMangledName(30), ListedAs::Import).writeTo(dir + "/doubling-demangled-import.dll");
  ListingName(DoublingMangledName(30), ListedAs::DelayLoadImport).writeTo(dir + "/doubling-demangled-delay-import.dll");
  // Two string tables of one key, and a string name twice in one table:
  // JSON once named the same member twice.
  VersionInfo v;
  v.stringTables = {{"040904b0", {{"CompanyName", u"First"}, {"CompanyName", u"Second"}}},
                    {"040904b0", {{"CompanyName", u"Third"}, {"ProductName", u"Ostrin"}}}};
  v.translation = std::vector<std::pair<uint16_t, uint16_t>>{{0x409, 0x4B0}};
  PeBuilder().version(v).build().writeTo(dir + "/version-strings-repeated.dll");
  // A name of 4,096 control characters over 400 leaves: written with each
  // of them, escaped, 9.8 MB of --json from 19 KB.
  SharedResourceName(400, 4096, u'\x01', 0).writeTo(dir + "/shared-resource-name.dll");
  // A manifest of 64 KiB that 16 sections map from 4 KiB, and one whose
  // element has an attribute more than are parsed.
  RemappedManifest(16, "<a/>").writeTo(dir + "/remapped-manifest.dll");
  PeBuilder()
      .section(".text", {0xC3})
      .resources({{{24, {}}, {1, {}}, 0x409, ManyAttributes(65)}})
      .build()
      .writeTo(dir + "/manifest-attributes.dll");
}

}  // namespace petest
