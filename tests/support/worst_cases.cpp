#include "worst_cases.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "field_offsets.h"

namespace petest {

namespace {
// Offsets into the structures the builder writes (those of the section
// header are in field_offsets.h).
constexpr uint64_t kNumberOfFunctions = 20;  // export directory
constexpr uint64_t kNumberOfNames = 24;
constexpr uint64_t kAddressOfFunctions = 28;
constexpr uint64_t kAddressOfNames = 32;
constexpr uint64_t kAddressOfNameOrdinals = 36;
constexpr uint64_t kExportDirectorySize = 4;  // data directory 0, from the first
constexpr uint64_t kImportDirectory = 8;      // data directory 1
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

void DepsTree::WriteTo(const std::string& dir) const {
  for (const auto& [path, image] : files) {
    const std::filesystem::path p = std::filesystem::path(dir) / path;
    std::filesystem::create_directories(p.parent_path());
    image.writeTo(p.string());
  }
  std::filesystem::create_directories(std::filesystem::path(dir) / "wine");
}

namespace {
constexpr const char* kSystem32 = "wine/drive_c/windows/system32/";

void PutUtf16(Image& img, uint64_t off, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) img.put16(off + 2 * i, static_cast<uint8_t>(s[i]));
}

// A program or a DLL of the trees below: 64-bit unless they say otherwise.
PeBuilder Program(bool pe32plus = true) { return PeBuilder(pe32plus).characteristics(pe32plus ? 0x22 : 0x102); }
PeBuilder Library(bool pe32plus = true) { return PeBuilder(pe32plus).characteristics(pe32plus ? 0x2022 : 0x2102); }
}  // namespace

DepsTree ApiSetSchemaOverZeros(uint32_t virtualSize, uint32_t count, uint32_t nameBytes) {
  // The namespace header (28 bytes), the one value (20 bytes), the strings,
  // then the entries (24 bytes each), every offset from the start of the
  // section; the entries after the two lie in the zeros that follow.
  const std::string set = "api-ms-win-core-ostrin-l1-1", host = "b.dll";
  constexpr uint32_t kValue = 28, kStrings = kValue + 20;
  const auto entries = static_cast<uint32_t>(kStrings + 2 * (set.size() + host.size()));
  Image schema = Library().section(".apiset", std::vector<uint8_t>(entries + 2 * 24)).build();
  const uint64_t s = schema.where("section..apiset");
  schema.put32(s + 0, 6);  // Version
  schema.put32(s + 12, count);
  schema.put32(s + 16, entries);
  schema.put32(s + kValue + 12, static_cast<uint32_t>(kStrings + 2 * set.size()));
  schema.put32(s + kValue + 16, static_cast<uint32_t>(2 * host.size()));
  PutUtf16(schema, s + kStrings, set);
  PutUtf16(schema, s + kStrings + 2 * set.size(), host);
  // The entry of the API set, its one value naming the host; the second
  // entry's name starts in the stored bytes and runs on into the zeros.
  for (const auto& [e, length] :
       {std::pair<uint64_t, uint32_t>{entries, static_cast<uint32_t>(2 * set.size())}, {entries + 24, nameBytes}}) {
    schema.put32(s + e + 4, kStrings);
    schema.put32(s + e + 8, length);
    schema.put32(s + e + 12, length);
    schema.put32(s + e + 16, kValue);
    schema.put32(s + e + 20, 1);
  }
  schema.put32(schema.where("sechdr.0") + kVirtualSize, virtualSize);
  DepsTree t;
  t.files.emplace_back("app/p.exe", Program().imports({{set + "-0.dll", {{"F"}}}}).build());
  t.files.emplace_back(std::string(kSystem32) + "apisetschema.dll", std::move(schema));
  t.files.emplace_back(std::string(kSystem32) + host, Library().exports({"F"}, host).build());
  return t;
}

DepsTree ApiSetSchemaSharedName(uint32_t entries, uint32_t nameUnits) {
  // As above, the strings and then the entries, all stored: the first of
  // the API set, the others all naming one long name.
  DepsTree t = ApiSetSchemaOverZeros(0, 1 + entries, 0);
  Image& schema = t.files[1].second;
  const uint64_t s = schema.where("section..apiset");
  const uint32_t first = schema.get32(s + 16);
  const uint32_t name = first + 24 * (1 + entries);
  for (uint64_t e = first + 24; e < name; e += 24)
    for (const uint64_t k : {0u, 4u, 8u, 12u, 16u, 20u}) schema.put32(s + e + k, schema.get32(s + first + k));
  for (uint64_t e = first + 24; e < name; e += 24) {
    schema.put32(s + e + 4, name);
    schema.put32(s + e + 8, 2 * nameUnits);
    schema.put32(s + e + 12, 2 * nameUnits);
  }
  PutUtf16(schema, s + name, std::string(nameUnits, 'x'));
  // The section as long as its data; the builder's headers follow it.
  const uint64_t size = name + 2ull * nameUnits;
  const uint64_t header = schema.where("sechdr.0");
  schema.put32(header + kVirtualSize, static_cast<uint32_t>(size));
  schema.put32(header + kSizeOfRawData, static_cast<uint32_t>((size + 511) / 512 * 512));
  schema.truncate(s + (size + 511) / 512 * 512);
  return t;
}

DepsTree ForwarderChainImportedOften(uint32_t imports) {
  // The names f0 ... f64, then the forwarders c.f1 ... c.f64 as names too,
  // so that they lie inside the export directory.
  constexpr uint32_t kHops = 64;
  std::vector<std::string> names;
  for (uint32_t k = 0; k <= kHops; ++k) names.push_back("f" + std::to_string(k));
  for (uint32_t k = 1; k <= kHops; ++k) names.push_back("a.f" + std::to_string(k));
  Image a = Library(false).exports(names, "a.dll").build();
  for (uint32_t k = 0; k < kHops; ++k)
    a.put32(a.where("export.eat") + 4 * k, a.rvaOf(a.where("export.name." + std::to_string(kHops + 1 + k))));
  // One lookup table of `imports` entries, each naming the hint/name entry
  // of f0: 32-bit, four bytes an import.
  Image p =
      Program(false).imports({{"a.dll", {{"f0"}}}}).section(".table", std::vector<uint8_t>(4ull * imports + 4)).build();
  const uint64_t table = p.where("section..table");
  const uint32_t hintName = p.rvaOf(p.where("import.hintname.0.0"));
  for (uint64_t i = 0; i < imports; ++i) p.put32(table + 4 * i, hintName);
  p.put32(p.where("import.desc.0") + kOriginalFirstThunk, p.rvaOf(table));
  DepsTree t;
  t.files.emplace_back("app/p.exe", std::move(p));
  t.files.emplace_back("app/a.dll", std::move(a));
  return t;
}

DepsTree DllsOfSharedNames(uint32_t dlls, uint32_t names, uint32_t longest) {
  // One section: the export address table, the name pointer table, the
  // ordinal table (zeros: every name names the first slot), the import
  // lookup table, then the run of letters that every one of them names a
  // suffix of, a suffix further on for each entry.
  const uint64_t eat = 0, npt = 4ull * names, ordinals = 8ull * names, ilt = 10ull * names;
  const uint64_t run = ilt + 8ull * names + 8;
  std::vector<ImportDll> dllImports;
  DepsTree t;
  for (uint32_t d = 0; d < dlls; ++d) {
    // a, b, ... z, aa, ab, ...
    std::string name = ".dll";
    for (uint32_t n = d + 1; n > 0; n = (n - 1) / 26) name.insert(name.begin(), static_cast<char>('a' + (n - 1) % 26));
    dllImports.push_back({name, {{std::string(longest, 'N')}}});
    Image img = Library()
                    .exports({"F"}, name)
                    .imports({{"gone.dll", {{"F"}}}})
                    .section(".names", std::vector<uint8_t>(run + longest + 1))
                    .build();
    const uint64_t s = img.where("section..names");
    img.putBytes(s + run, std::string(longest, 'N'));
    for (uint64_t k = 0; k < names; ++k) {
      const uint32_t suffix = img.rvaOf(s + run + k % longest);
      img.put32(s + eat + 4 * k, suffix);
      img.put32(s + npt + 4 * k, suffix);
      img.put64(s + ilt + 8 * k, suffix);
    }
    const uint64_t dir = img.where("export.dir");
    img.put32(dir + kNumberOfFunctions, names);
    img.put32(dir + kNumberOfNames, names);
    img.put32(dir + kAddressOfFunctions, img.rvaOf(s + eat));
    img.put32(dir + kAddressOfNames, img.rvaOf(s + npt));
    img.put32(dir + kAddressOfNameOrdinals, img.rvaOf(s + ordinals));
    // The export directory reaches over the run: each slot is a forwarder,
    // but the first, which every name names: the NUL after the run, past
    // the directory, is its function.
    img.put32(img.where("datadir") + kExportDirectorySize, img.rvaOf(s + run + longest) - img.rvaOf(dir));
    img.put32(s + eat, img.rvaOf(s + run + longest));
    img.put32(img.where("import.desc.0") + kOriginalFirstThunk, img.rvaOf(s + ilt));
    t.files.emplace_back("app/" + name, std::move(img));
  }
  t.files.insert(t.files.begin(), {"app/p.exe", Program().imports(std::move(dllImports)).build()});
  return t;
}

DepsTree ProgramsSharingMissingImports(uint32_t programs, uint32_t names, uint32_t longest) {
  // a.dll's import lookup table, then the run of letters whose suffixes
  // its entries name, the first two letters of each its hint.
  const uint64_t run = 8ull * names + 8;
  Image a = Library()
                .exports({"F"}, "a.dll")
                .imports({{"b.dll", {{"F"}}}})
                .section(".names", std::vector<uint8_t>(run + longest + 1))
                .build();
  const uint64_t s = a.where("section..names");
  a.putBytes(s + run, std::string(longest, 'M'));
  for (uint64_t k = 0; k < names; ++k) a.put64(s + 8 * k, a.rvaOf(s + run + k % longest));
  a.put32(a.where("import.desc.0") + kOriginalFirstThunk, a.rvaOf(s));
  DepsTree t;
  const Image program = Program().imports({{"a.dll", {{"F"}}}}).build();
  t.files.emplace_back("app/p.exe", program);
  t.files.emplace_back("app/a.dll", std::move(a));
  t.files.emplace_back("app/b.dll", Library().exports({"F"}, "b.dll").build());
  for (uint32_t p = 1; p < programs; ++p) t.files.emplace_back("app/p" + std::to_string(p) + ".exe", program);
  return t;
}

DepsTree DistinctDllNames(uint32_t dlls) {
  // Descriptors whose FirstThunk is the zero terminator (an empty lookup
  // table), naming in turn the first five suffixes of runs of nine letters,
  // each run its number in base 26, lowest digit last: 22 bytes a DLL.
  const uint64_t table = 20ull * (dlls + 1), runs = dlls / 5 + 1;
  std::vector<uint8_t> data(table + 10 * runs, 0);
  for (uint64_t r = 0; r < runs; ++r)
    for (uint64_t k = 9, n = r; k-- > 0; n /= 26) data[table + 10 * r + k] = static_cast<uint8_t>('a' + n % 26);
  Image p = Program().section(".idata", std::move(data)).build();
  const uint64_t raw = p.where("section..idata");
  const uint32_t emptyTable = p.rvaOf(raw + table - 20);
  for (uint64_t d = 0; d < dlls; ++d) {
    p.put32(raw + 20 * d + kImportDllName, p.rvaOf(raw + table + 10 * (d / 5) + d % 5));
    p.put32(raw + 20 * d + 16, emptyTable);
  }
  p.put32(p.where("datadir") + kImportDirectory, p.rvaOf(raw));
  DepsTree t;
  t.files.emplace_back("app/p.exe", std::move(p));
  return t;
}

std::string DepsFuzzInput(const DepsTree& tree) {
  std::string out;
  for (size_t i = 0; i < tree.files.size() && i < 9; ++i) {
    if (i > 0) out += "\n--DLL--\n";
    out.append(tree.files[i].second.bytes.begin(), tree.files[i].second.bytes.end());
  }
  return out;
}

void WriteDepsSeeds(const std::string& dir) {
  std::filesystem::create_directories(dir);
  const auto write = [&dir](const std::string& name, const DepsTree& tree) {
    const std::string bytes = DepsFuzzInput(tree);
    std::ofstream(dir + "/" + name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  write("apiset-count-over-zeros", ApiSetSchemaOverZeros(0xFFFFF000u, 0xFFFFFFFFu, 0));
  write("apiset-name-over-zeros", ApiSetSchemaOverZeros(0xFFFFF000u, 2, 0xFFFF0000u));
  write("forwarder-chain-imported-often", ForwarderChainImportedOften(4000));
  write("dlls-of-shared-names", DllsOfSharedNames(3, 700, 2400));
  write("distinct-dll-names", DistinctDllNames(2000));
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
