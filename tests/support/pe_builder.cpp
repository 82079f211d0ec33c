/*
 * Composes small PE32 or PE32+ images in memory for tests. The builder's calls store settings and
 * queue sections as callbacks; nothing is laid out until build() walks the queue in order, hands
 * each callback the RVA its section will get, and places the returned bytes. Each callback also
 * returns named offsets and data directories, which build() turns into file offsets and header
 * entries. The finished Image carries its bytes with that name table, so a test can look up a
 * field by name, patch it and write the file out.
 */
#include "pe_builder.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "pe/Layout.h"

namespace petest {
namespace {

namespace fh = ostrin::pe::file_header;
namespace oh = ostrin::pe::optional_header;
namespace sh = ostrin::pe::section_header;

constexpr uint32_t kFileAlign = 0x200;
constexpr uint32_t kSectionAlign = 0x1000;

// Rounds by division, so `a` need not be a power of two but must not be zero. alignUp(0x201,
// 0x200) gives 0x400, and 0 stays 0, which is how an empty section ends up with no raw data.
uint64_t alignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
// Keeps the low 32 bits without a check.
uint32_t u32(uint64_t v) { return static_cast<uint32_t>(v); }

// Writes the low `n` bytes of `v`, lowest first, and drops the rest. A write past the end grows
// the buffer, with zeros in any gap; the appending methods of Buf rely on this by writing at
// size().
void putLE(std::vector<uint8_t>& b, uint64_t off, uint64_t v, unsigned n) {
  if (off + n > b.size()) b.resize(off + n);
  for (unsigned i = 0; i < n; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Unlike putLE, a read never grows the buffer. The bound is tested by subtraction, since off + n
// could wrap for a huge offset and pass.
uint64_t getLE(const std::vector<uint8_t>& b, uint64_t off, unsigned n) {
  if (off > b.size() || b.size() - off < n) throw std::out_of_range("petest::Image read past end");
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= uint64_t{b[off + i]} << (8 * i);
  return v;
}

// Append-only byte buffer; every append returns the offset it wrote at.
struct Buf {
  std::vector<uint8_t> b;
  uint64_t size() const { return b.size(); }
  // Alignment counts from the buffer's start. That also aligns the RVA, because build() starts
  // sections on page boundaries.
  void align(uint64_t a) { b.resize(alignUp(b.size(), a)); }
  // Reserves room for a table whose contents are known later; the caller keeps the returned offset
  // and fills it in with the set methods.
  uint64_t zeros(uint64_t n) {
    uint64_t o = size();
    b.resize(o + n);
    return o;
  }
  uint64_t u8(uint8_t v) {
    uint64_t o = size();
    b.push_back(v);
    return o;
  }
  uint64_t u16(uint16_t v) {
    uint64_t o = size();
    putLE(b, o, v, 2);
    return o;
  }
  uint64_t u32(uint32_t v) {
    uint64_t o = size();
    putLE(b, o, v, 4);
    return o;
  }
  uint64_t str(std::string_view s) {  // NUL-terminated
    uint64_t o = size();
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return o;
  }
  uint64_t wstr(std::u16string_view s) {  // UTF-16LE, NUL-terminated
    uint64_t o = size();
    for (char16_t c : s) u16(static_cast<uint16_t>(c));
    u16(0);
    return o;
  }
  // The set methods take 64-bit values so that callers can pass sums such as rva + offset without
  // a cast; the value is cut to the field's width.
  void set16(uint64_t off, uint64_t v) { putLE(b, off, v, 2); }
  void set32(uint64_t off, uint64_t v) { putLE(b, off, v, 4); }
  void setN(uint64_t off, uint64_t v, unsigned n) { putLE(b, off, v, n); }
};

// Version blocks share one shape: wLength, wValueLength, wType, UTF-16 key,
// padding to a DWORD, value, then children each starting on a DWORD.
// wLength stops at the end of the last byte written (no trailing padding),
// which forces readers to realign between siblings as real files require.
uint64_t beginBlock(Buf& w, uint64_t valueLength, uint16_t type, std::string_view key) {
  // Aligned before the start is taken, so the padding counts towards the enclosing block, which is
  // still open, and not towards this one.
  w.align(4);
  // A placeholder for wLength, which endBlock fills in from the returned offset.
  const uint64_t start = w.u16(0);
  w.u16(static_cast<uint16_t>(valueLength));
  w.u16(type);
  // The cast through uint8_t keeps a key byte of 0x80 or above from being sign-extended into a
  // different UTF-16 unit.
  for (char c : key) w.u16(static_cast<uint8_t>(c));
  w.u16(0);
  // Aligns the value. For "VS_VERSION_INFO" the three words take 6 bytes and the key with its NUL
  // 32, so the value moves from 38 to 40.
  w.align(4);
  return start;
}
// Call it once the children are closed, innermost block first, because the length runs to the
// current end of the buffer. The field has 16 bits, so a block has to stay below 0x10000 bytes.
void endBlock(Buf& w, uint64_t start) { w.set16(start, w.size() - start); }

}  // namespace

// ---- Image -----------------------------------------------------------------

void Image::put16(uint64_t off, uint16_t v) { putLE(bytes, off, v, 2); }
void Image::put32(uint64_t off, uint32_t v) { putLE(bytes, off, v, 4); }
void Image::put64(uint64_t off, uint64_t v) { putLE(bytes, off, v, 8); }
// Copies the bytes as they are, adding no NUL, and grows the image when they reach past its end.
void Image::putBytes(uint64_t off, std::string_view s) {
  if (off + s.size() > bytes.size()) bytes.resize(off + s.size());
  std::copy(s.begin(), s.end(), bytes.begin() + static_cast<std::ptrdiff_t>(off));
}
// A size larger than the present one extends the image with zeros.
void Image::truncate(uint64_t size) { bytes.resize(size); }
void Image::writeTo(const std::string& path) const {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closed before the check so that an error in flushing the last bytes also shows in the stream's
  // state.
  f.close();
  if (!f) throw std::runtime_error("petest::Image: cannot write " + path);
  // A trailing hole exists only as a file size: POSIX truncate extends the file, and the added
  // range reads as zeros without ever being held in memory. The leading :: is needed because the
  // member truncate would otherwise hide the system call.
  if (fileSize > bytes.size() && ::truncate(path.c_str(), static_cast<off_t>(fileSize)) != 0)
    throw std::runtime_error("petest::Image: cannot extend " + path);
}
uint16_t Image::get16(uint64_t off) const { return static_cast<uint16_t>(getLE(bytes, off, 2)); }
uint32_t Image::get32(uint64_t off) const { return static_cast<uint32_t>(getLE(bytes, off, 4)); }
uint64_t Image::get64(uint64_t off) const { return getLE(bytes, off, 8); }
// An unknown name throws, so a misspelt key fails the test at once instead of patching offset 0.
uint64_t Image::where(const std::string& key) const {
  auto it = at.find(key);
  if (it == at.end()) throw std::out_of_range("petest::Image: no offset named '" + key + "'");
  return it->second;
}

// ---- PeBuilder: settings ---------------------------------------------------

PeBuilder::PeBuilder(bool pe32plus)
    : pe32plus_(pe32plus),
      machine_(pe32plus ? 0x8664 : 0x14C),
      characteristics_(pe32plus ? 0x2022 : 0x2102),
      imageBase_(pe32plus ? 0x180000000ull : 0x10000000ull) {}

PeBuilder& PeBuilder::lfanew(uint32_t v) {
  lfanew_ = v;
  return *this;
}
PeBuilder& PeBuilder::machine(uint16_t v) {
  machine_ = v;
  return *this;
}
// Call this before version() if it changes the DLL bit 0x2000: version() reads that bit when it is
// called, not in build().
PeBuilder& PeBuilder::characteristics(uint16_t v) {
  characteristics_ = v;
  return *this;
}
PeBuilder& PeBuilder::imageBase(uint64_t v) {
  imageBase_ = v;
  return *this;
}
// Written to the header as given. It neither follows from the directories set nor limits which of
// them build() writes.
PeBuilder& PeBuilder::numberOfRvaAndSizes(uint32_t v) {
  numberOfRvaAndSizes_ = v;
  return *this;
}
// Changes more than the field: the section table starts right behind this many bytes, and build()
// cuts or pads the optional header to match.
PeBuilder& PeBuilder::sizeOfOptionalHeader(uint16_t v) {
  sizeOfOptionalHeader_ = v;
  return *this;
}
// Applied after the directories of the generated sections, so an entry set here replaces theirs
// whatever the order of the calls.
PeBuilder& PeBuilder::directory(unsigned index, uint32_t rva, uint32_t size) {
  directories_[index] = {rva, size};
  return *this;
}

PeBuilder& PeBuilder::section(std::string name8, std::vector<uint8_t> data, uint32_t characteristics) {
  // The bytes do not depend on the address, so the callback ignores its RVA. It returns a copy,
  // which leaves the data in place for another build().
  sections_.push_back({std::move(name8), characteristics, [d = std::move(data)](uint32_t) {
                         return detail::Blob{d, {}, {}};
                       }});
  return *this;
}

// `make` runs in every build(). The offsets it names count from the start of its data, while the
// directories it returns hold RVAs.
PeBuilder& PeBuilder::sectionMadeAt(std::string name8, std::function<detail::Blob(uint32_t rva)> make,
                                    uint32_t characteristics) {
  sections_.push_back({std::move(name8), characteristics, std::move(make)});
  return *this;
}

// ---- PeBuilder: generated sections -----------------------------------------

PeBuilder& PeBuilder::exports(std::vector<std::string> names, std::string dllName, uint32_t extraOrdinalOnly) {
  // Captured by value, because the callback runs in build(), long after these arguments are gone.
  sections_.push_back({".edata", 0x40000040, [=](uint32_t rva) {
                         detail::Blob out;
                         Buf w;
                         const auto nNames = u32(names.size());
                         // Named functions come first and the nameless ones follow. Two names and
                         // one extra give three entries with ordinals 1 to 3, the last without a
                         // name.
                         const uint32_t nFuncs = nNames + extraOrdinalOnly;
                         const uint64_t dir = w.zeros(40);
                         const uint64_t eat = w.zeros(4ull * nFuncs);
                         const uint64_t npt = w.zeros(4ull * nNames);
                         const uint64_t ords = w.size();
                         // These are indexes into the address table, without Base added: name i
                         // belongs to function i. Names stay in the caller's order, so a test that
                         // needs the sorted table the format asks for must pass them sorted.
                         for (uint32_t i = 0; i < nNames; ++i) w.u16(static_cast<uint16_t>(i));
                         const uint64_t dllNameOff = w.str(dllName);
                         for (uint32_t i = 0; i < nNames; ++i) {
                           const uint64_t o = w.str(names[i]);
                           w.set32(npt + 4ull * i, rva + o);
                           out.at["export.name." + std::to_string(i)] = o;
                         }
                         // Taken before the code bytes are appended, since this end decides what
                         // counts as a forwarder.
                         const uint64_t dirSize = w.size();
                         // An EAT entry inside the export directory range denotes a forwarder
                         // string, so real exports point at one 'ret' byte each past that range.
                         w.align(4);
                         // u8 appends the byte and returns its offset, so each entry gets an
                         // address of its own. The append may move the buffer, which does no harm
                         // as only offsets are held.
                         for (uint32_t i = 0; i < nFuncs; ++i) w.set32(eat + 4ull * i, rva + w.u8(0xC3));

                         w.set32(dir + 12, rva + dllNameOff);
                         w.set32(dir + 16, 1);  // Base
                         w.set32(dir + 20, nFuncs);
                         w.set32(dir + 24, nNames);
                         w.set32(dir + 28, rva + eat);
                         w.set32(dir + 32, rva + npt);
                         w.set32(dir + 36, rva + ords);
                         out.at["export.dir"] = dir;
                         out.at["export.eat"] = eat;
                         out.at["export.names"] = npt;
                         out.at["export.ordinals"] = ords;
                         out.at["export.dllname"] = dllNameOff;
                         out.dirs[0] = {rva, u32(dirSize)};
                         out.data = std::move(w.b);
                         return out;
                       }});
  return *this;
}

PeBuilder& PeBuilder::imports(std::vector<ImportDll> dlls) {
  // Copied to a local because naming the member inside the lambda would capture `this`, and the
  // queued callback would then depend on this one builder object staying where it is.
  const bool plus = pe32plus_;
  sections_.push_back({".idata", 0xC0000040, [=](uint32_t rva) {
                         detail::Blob out;
                         Buf w;
                         const unsigned entry = plus ? 8 : 4;
                         // The top bit of a thunk marks an import by ordinal: ordinal 5 becomes
                         // 0x80000005 in PE32.
                         const uint64_t ordinalFlag = plus ? (1ull << 63) : (1ull << 31);
                         const size_t n = dlls.size();
                         const uint64_t desc = w.zeros(20ull * (n + 1));  // last descriptor stays zero
                         std::vector<uint64_t> ilt(n, 0), iat(n, 0);
                         for (size_t i = 0; i < n; ++i) {
                           // The offset stays 0 and no "import.lookup" name is recorded; the
                           // descriptor's first field is later written as 0 to match.
                           if (dlls[i].noOriginalFirstThunk) continue;
                           // One entry more than there are functions: the zero entry that ends the
                           // list.
                           ilt[i] = w.zeros(entry * (dlls[i].functions.size() + 1));
                           out.at["import.lookup." + std::to_string(i)] = ilt[i];
                         }
                         // IATs are kept contiguous so one IAT directory entry covers them all.
                         const uint64_t iatStart = w.size();
                         for (size_t i = 0; i < n; ++i) {
                           iat[i] = w.zeros(entry * (dlls[i].functions.size() + 1));
                           out.at["import.iat." + std::to_string(i)] = iat[i];
                         }
                         const uint64_t iatEnd = w.size();
                         for (size_t i = 0; i < n; ++i) {
                           for (size_t j = 0; j < dlls[i].functions.size(); ++j) {
                             const ImportFunction& f = dlls[i].functions[j];
                             // Used as it stands for an import by ordinal; for one by name it is
                             // replaced below with the RVA of the hint/name entry.
                             uint64_t value = ordinalFlag | f.ordinal;
                             if (!f.byOrdinal) {
                               w.align(2);  // hint/name entries start on an even boundary
                               const uint64_t o = w.u16(f.hint);
                               w.str(f.name);
                               value = rva + o;
                               out.at["import.hintname." + std::to_string(i) + "." + std::to_string(j)] = o;
                             }
                             if (!dlls[i].noOriginalFirstThunk) w.setN(ilt[i] + entry * j, value, entry);
                             // Before binding, both tables hold the same values, so a reader can
                             // still find the functions here when the lookup table is left out.
                             w.setN(iat[i] + entry * j, value, entry);
                           }
                         }
                         for (size_t i = 0; i < n; ++i) {
                           const uint64_t nameOff = w.str(dlls[i].dll);
                           const uint64_t d = desc + 20ull * i;
                           // Tested by the flag and not by the offset, as rva + 0 would point at
                           // the descriptors instead of saying that there is no table.
                           w.set32(d + 0, dlls[i].noOriginalFirstThunk ? 0 : rva + ilt[i]);
                           w.set32(d + 12, rva + nameOff);
                           w.set32(d + 16, rva + iat[i]);
                           out.at["import.desc." + std::to_string(i)] = d;
                           out.at["import.dllname." + std::to_string(i)] = nameOff;
                         }
                         out.at["import.desc"] = desc;
                         // The size includes the closing zero descriptor: two DLLs give 60 bytes.
                         out.dirs[1] = {rva, u32(20ull * (n + 1))};
                         out.dirs[12] = {u32(rva + iatStart), u32(iatEnd - iatStart)};
                         out.data = std::move(w.b);
                         return out;
                       }});
  return *this;
}

PeBuilder& PeBuilder::version(VersionInfo v) {
  // Read now and kept as a local, so the callback needs no access to the builder; it selects the
  // file type in the fixed version data.
  const bool dll = (characteristics_ & 0x2000) != 0;
  sections_.push_back({".rsrc", 0x40000040, [=](uint32_t rva) {
                         detail::Blob out;
                         Buf w;
                         // Two single-entry directory levels (type 16, id 1), each a 16-byte
                         // table plus one 8-byte entry; bit 31 marks a subdirectory.
                         const uint32_t ids[2] = {16, 1};
                         const char* names[2] = {"rsrc.root", "rsrc.name"};
                         for (int level = 0; level < 2; ++level) {
                           const uint64_t t = w.zeros(16);
                           w.set16(t + 14, 1);  // NumberOfIdEntries
                           w.u32(ids[level]);
                           // The entry's second word points just past itself, where the next table
                           // begins. The first table sits at 0 and its entry at 16, so the word at
                           // 20 holds 0x80000018 and the second table starts at 24.
                           const uint64_t next = w.size() + 4;
                           w.u32(0x80000000u | u32(next));
                           out.at[names[level]] = t;
                         }
                         // The languages: the others first, then the one of this data.
                         const uint64_t langs = w.zeros(16);
                         const uint64_t count = 1 + v.otherLanguages.size();
                         w.set16(langs + 14, static_cast<uint16_t>(count));
                         out.at["rsrc.lang"] = langs;
                         // Data entries follow the language table. With two other languages the
                         // table at 48 has three entries, so this is 48 + 16 + 24 = 88, and the
                         // others' data entries are at 104 and 120.
                         const uint64_t firstData = langs + 16 + 8 * count;
                         for (size_t k = 0; k < v.otherLanguages.size(); ++k) {
                           w.u32(v.otherLanguages[k]);
                           w.u32(u32(firstData + 16 * (k + 1)));
                         }
                         // Last in the table but first among the data entries, so a reader that
                         // simply takes the first language lands on one whose data is outside the
                         // image.
                         w.u32(v.language);
                         w.u32(u32(firstData));
                         const uint64_t dataEntry = w.zeros(16);
                         out.at["rsrc.dataentry"] = dataEntry;
                         for (size_t k = 0; k < v.otherLanguages.size(); ++k) {
                           const uint64_t elsewhere = w.zeros(16);
                           w.set32(elsewhere, 0x7FFF0000);  // OffsetToData outside the image
                           w.set32(elsewhere + 4, 16);
                         }

                         // VS_VERSIONINFO is written on its own, aligned from its own start, and
                         // then placed `v.offset` bytes behind the directory.
                         const uint64_t vi = w.zeros(v.offset) + v.offset;
                         std::map<std::string, uint64_t> at;
                         Buf b;
                         // The value length is in bytes here because the value is binary: 13
                         // DWORDs make 52. This block starts at 0, which the matching endBlock
                         // passes directly.
                         beginBlock(b, 52, 0, "VS_VERSION_INFO");
                         at["rsrc.fixed"] = b.size();
                         const uint32_t ffi[13] = {0xFEEF04BD,
                                                   0x00010000,
                                                   v.fileMS,
                                                   v.fileLS,
                                                   v.productMS,
                                                   v.productLS,
                                                   0x3F,
                                                   0,
                                                   0x00040004 /* NT, Windows32 */,
                                                   dll ? 2u : 1u,
                                                   0,
                                                   0,
                                                   0};
                         for (uint32_t x : ffi) b.u32(x);
                         // With no string tables the whole StringFileInfo block is left out, not
                         // written empty.
                         if (!v.stringTables.empty()) {
                           const uint64_t sfi = beginBlock(b, 0, 1, "StringFileInfo");
                           at["rsrc.stringfileinfo"] = sfi;
                           for (size_t t = 0; t < v.stringTables.size(); ++t) {
                             const uint64_t st = beginBlock(b, 0, 1, v.stringTables[t].key);
                             at["rsrc.stringtable." + std::to_string(t)] = st;
                             for (const VersionString& s : v.stringTables[t].strings) {
                               // wValueLength of a text value counts UTF-16 units including the NUL.
                               const uint64_t sb = beginBlock(b, s.value.size() + 1, 1, s.key);
                               at["rsrc.stringblock." + std::to_string(t) + "." + s.key] = sb;
                               // "rsrc.string" names the text itself, "rsrc.stringblock" the
                               // header of the block around it.
                               at["rsrc.string." + std::to_string(t) + "." + s.key] = b.wstr(s.value);
                               endBlock(b, sb);
                             }
                             endBlock(b, st);
                           }
                           endBlock(b, sfi);
                         }
                         if (v.translation) {
                           const uint64_t vfi = beginBlock(b, 0, 1, "VarFileInfo");
                           // Each language and code page pair is two words, hence 4 bytes. A
                           // translation that is set but empty still gets its block, with value
                           // length 0.
                           const uint64_t var = beginBlock(b, 4 * v.translation->size(), 0, "Translation");
                           at["rsrc.varfileinfo"] = vfi;
                           at["rsrc.var"] = var;
                           at["rsrc.translation"] = b.size();
                           for (auto [lang, cp] : *v.translation) {
                             b.u16(lang);
                             b.u16(cp);
                           }
                           endBlock(b, var);
                           endBlock(b, vfi);
                         }
                         endBlock(b, 0);
                         w.b.insert(w.b.end(), b.b.begin(), b.b.end());
                         // Moves the names from offsets in the version data to offsets in the
                         // section; build() then adds the section's place in the file.
                         for (const auto& [k, o] : at) out.at[k] = vi + o;

                         w.set32(dataEntry, rva + vi);  // OffsetToData is an RVA, unlike directory offsets
                         w.set32(dataEntry + 4, b.size());
                         out.at["rsrc.versioninfo"] = vi;
                         out.dirs[2] = {rva, u32(w.size())};
                         out.data = std::move(w.b);
                         return out;
                       }});
  return *this;
}

// Groups the items into the three levels type, name and language. Items that share type and name
// become languages of one entry.
PeBuilder& PeBuilder::resources(std::vector<ResourceItem> items) {
  sections_.push_back(
      {".rsrc", 0x40000040, [=](uint32_t rva) {
         detail::Blob out;
         // Two keys without an id compare equal in the first test, so their names decide; with
         // equal ids the names are ignored.
         const auto same = [](const ResourceKey& a, const ResourceKey& b) {
           return a.id == b.id && (a.id || a.name == b.name);
         };
         // The tree: types, their names, the items of each name.
         struct Name {
           ResourceKey key;
           std::vector<size_t> items;
         };
         struct Type {
           ResourceKey key;
           std::vector<Name> names;
         };
         std::vector<Type> types;
         for (size_t i = 0; i < items.size(); ++i) {
           auto t = std::find_if(types.begin(), types.end(), [&](const Type& x) { return same(x.key, items[i].type); });
           // insert may move the vector's elements, so `t` is taken anew from its result.
           if (t == types.end()) t = types.insert(types.end(), Type{items[i].type, {}});
           auto n = std::find_if(t->names.begin(), t->names.end(),
                                 [&](const Name& x) { return same(x.key, items[i].name); });
           if (n == t->names.end()) n = t->names.insert(t->names.end(), Name{items[i].name, {}});
           n->items.push_back(i);
         }
         // The format puts named entries ahead of ids in a table. The sort is stable and compares
         // nothing else, so within each group the entries keep the order in which the items first
         // used them; ids are not put in ascending order.
         const auto namedFirst = [](const auto& a, const auto& b) {
           return !a.key.id.has_value() && b.key.id.has_value();
         };
         std::stable_sort(types.begin(), types.end(), namedFirst);
         for (Type& t : types) std::stable_sort(t.names.begin(), t.names.end(), namedFirst);

         Buf w;
         // Directory tables first, their entries filled in once
         // everything has its offset.
         const auto table = [&w](size_t named, size_t ids) {
           const uint64_t at = w.zeros(16);
           w.set16(at + 12, named);
           w.set16(at + 14, ids);
           w.zeros(8 * (named + ids));
           return at;
         };
         const auto counts = [](const auto& list) {
           size_t named = 0;
           for (const auto& x : list) named += x.key.id ? 0u : 1u;
           return std::pair<size_t, size_t>{named, list.size() - named};
         };
         auto [rn, ri] = counts(types);
         const uint64_t root = table(rn, ri);
         out.at["rsrc.root"] = root;
         std::vector<uint64_t> typeDirs;
         std::vector<std::vector<uint64_t>> langDirs(types.size());
         for (size_t t = 0; t < types.size(); ++t) {
           auto [nn, ni] = counts(types[t].names);
           typeDirs.push_back(table(nn, ni));
           out.at["rsrc.dir." + std::to_string(t)] = typeDirs.back();
         }
         for (size_t t = 0; t < types.size(); ++t)
           for (size_t n = 0; n < types[t].names.size(); ++n) {
             // Languages are always ids, so these tables have no named entries.
             langDirs[t].push_back(table(0, types[t].names[n].items.size()));
             out.at["rsrc.dir." + std::to_string(t) + "." + std::to_string(n)] = langDirs[t].back();
           }
         size_t names = 0;
         // Gives the first word of an entry: the id, or the offset of a name string with bit 31
         // set. The string is appended on the spot as a count of UTF-16 units and the units, with
         // no NUL. The "rsrc.name" numbers run through types and names together, in the order of
         // these calls.
         const auto key = [&](const ResourceKey& k) -> uint32_t {
           if (k.id) return *k.id;
           w.align(2);
           const uint64_t at = w.u16(static_cast<uint16_t>(k.name.size()));
           for (char16_t c : k.name) w.u16(static_cast<uint16_t>(c));
           out.at["rsrc.name." + std::to_string(names++)] = at;
           return 0x80000000u | u32(at);
         };
         const auto entry = [&](const std::string& name, uint64_t at, uint32_t id, uint32_t target) {
           w.set32(at, id);
           w.set32(at + 4, target);
           out.at[name] = at;
         };
         for (size_t t = 0; t < types.size(); ++t) {
           const std::string ts = std::to_string(t);
           // The key is an argument, so its string is appended before entry() fills in the
           // reserved slot.
           entry("rsrc.entry." + ts, root + 16 + 8 * t, key(types[t].key), 0x80000000u | u32(typeDirs[t]));
           for (size_t n = 0; n < types[t].names.size(); ++n) {
             const std::string ns = ts + "." + std::to_string(n);
             entry("rsrc.entry." + ns, typeDirs[t] + 16 + 8 * n, key(types[t].names[n].key),
                   0x80000000u | u32(langDirs[t][n]));
           }
         }
         // A name string can end on an odd word, and data entries consist of DWORDs.
         w.align(4);
         std::vector<uint64_t> dataEntries(items.size());
         for (size_t i = 0; i < items.size(); ++i) {
           dataEntries[i] = w.zeros(16);
           // Numbered by the caller's item order, as is "rsrc.data", whereas "rsrc.dir" and
           // "rsrc.entry" follow positions in the sorted tree.
           out.at["rsrc.dataentry." + std::to_string(i)] = dataEntries[i];
         }
         for (size_t t = 0; t < types.size(); ++t)
           for (size_t n = 0; n < types[t].names.size(); ++n)
             for (size_t l = 0; l < types[t].names[n].items.size(); ++l) {
               const size_t i = types[t].names[n].items[l];
               // Without bit 31 the target is a data entry and not another table, which ends the
               // tree at this level.
               entry("rsrc.entry." + std::to_string(t) + "." + std::to_string(n) + "." + std::to_string(l),
                     langDirs[t][n] + 16 + 8 * l, items[i].language, u32(dataEntries[i]));
             }
         for (size_t i = 0; i < items.size(); ++i) {
           w.align(8);
           const uint64_t data = w.size();
           w.b.insert(w.b.end(), items[i].data.begin(), items[i].data.end());
           out.at["rsrc.data." + std::to_string(i)] = data;
           w.set32(dataEntries[i], rva + data);  // an RVA, unlike the tree's offsets
           w.set32(dataEntries[i] + 4, items[i].data.size());
           w.set32(dataEntries[i] + 8, items[i].codePage);
         }
         out.dirs[2] = {rva, u32(w.size())};
         out.data = std::move(w.b);
         return out;
       }});
  return *this;
}

// ---- PeBuilder: layout -----------------------------------------------------

PeBuilder& PeBuilder::trailingHole(uint64_t rawSize) {
  // Zero means no hole. Any other size adds one last section in build(), rounded up to the file
  // alignment.
  holeSize_ = rawSize;
  return *this;
}

// Sections come first, because their sizes fix the later addresses and the totals in the optional
// header, and the headers are written into the room left for them. The builder's own state is not
// changed.
Image PeBuilder::build() const {
  Image img;
  const uint16_t stdOpt =
      static_cast<uint16_t>(pe32plus_ ? ostrin::pe::kOptionalHeader64Size : ostrin::pe::kOptionalHeader32Size);
  const uint16_t optSize = sizeOfOptionalHeader_.value_or(stdOpt);
  const size_t sectionCount = sections_.size() + (holeSize_ != 0 ? 1 : 0);
  const uint64_t nt = lfanew_, opt = nt + ostrin::pe::kOptionalHeader, sectab = opt + optSize;
  // At least 0x400 bytes, and more when a far e_lfanew, a long optional header or many sections
  // need it.
  const uint64_t headers = std::max<uint64_t>(0x400, alignUp(sectab + sh::kSize * sectionCount, kFileAlign));

  // A large e_lfanew can push the headers past 0x1000; sections then start
  // at the next free page so they never overlap the headers.
  uint64_t va = std::max<uint64_t>(kSectionAlign, alignUp(headers, kSectionAlign));
  uint64_t raw = headers;
  uint64_t sizeOfCode = 0, sizeOfData = 0, baseOfCode = 0;
  auto dirs = std::map<unsigned, std::pair<uint32_t, uint32_t>>{};
  // The header area exists from the start, so the section loop can fill in section headers while
  // it appends raw data behind them.
  img.bytes.assign(headers, 0);

  for (size_t i = 0; i < sections_.size(); ++i) {
    const detail::PendingSection& s = sections_[i];
    // An address is known only once the sections before it have been made, so the callbacks have
    // to run in file order.
    const detail::Blob blob = s.make(u32(va));
    const uint64_t size = blob.data.size();
    const uint64_t rawSize = alignUp(size, kFileAlign);
    // A section without data takes no room in the file and gets a raw pointer of 0.
    const uint64_t rawPtr = rawSize ? raw : 0;
    const uint64_t hdr = sectab + sh::kSize * i;

    // Cut or NUL-padded to the field's width; a name that fills it has no terminator. The
    // "section." key below keeps the uncut name.
    std::string name8 = s.name.substr(0, sh::kNameSize);
    name8.resize(sh::kNameSize, '\0');
    img.putBytes(hdr + sh::Name, name8);
    // The exact size, while the raw size is rounded: 0x201 bytes of data give 0x201 here and 0x400
    // there.
    img.put32(hdr + sh::VirtualSize, u32(size));
    img.put32(hdr + sh::VirtualAddress, u32(va));
    img.put32(hdr + sh::SizeOfRawData, u32(rawSize));
    img.put32(hdr + sh::PointerToRawData, u32(rawPtr));
    img.put32(hdr + sh::Characteristics, s.characteristics);
    if (rawSize) {
      img.bytes.resize(rawPtr + rawSize, 0);
      std::copy(blob.data.begin(), blob.data.end(), img.bytes.begin() + static_cast<std::ptrdiff_t>(rawPtr));
    }

    img.at["sechdr." + std::to_string(i)] = hdr;
    img.at.emplace("section." + s.name, rawPtr);  // first section of a name wins
    // Here a later section replaces an earlier one's names, as it does for directories, so with
    // two export sections the names and the directory both describe the second.
    for (const auto& [k, off] : blob.at) img.at[k] = rawPtr + off;
    for (const auto& [k, d] : blob.dirs) dirs[k] = d;

    // Code is tested first, so a section marked as both code (0x20) and initialized data (0x40)
    // counts only as code.
    if (s.characteristics & 0x20) {
      sizeOfCode += rawSize;
      if (!baseOfCode) baseOfCode = va;
    } else if (s.characteristics & 0x40) {
      sizeOfData += rawSize;
    }
    raw += rawSize;
    // An empty section still takes a page, which keeps every section's address distinct.
    va += alignUp(std::max<uint64_t>(size, 1), kSectionAlign);
  }
  if (holeSize_ != 0) {
    // The hole: raw data declared, none of it in the bytes.
    const uint64_t hdr = sectab + sh::kSize * sections_.size();
    const uint64_t rawSize = alignUp(holeSize_, kFileAlign);
    // The length is explicit because a plain C string would end at the first NUL.
    img.putBytes(hdr + sh::Name, std::string_view(".data\0\0\0", 8));
    img.put32(hdr + sh::VirtualSize, u32(rawSize));
    img.put32(hdr + sh::VirtualAddress, u32(va));
    img.put32(hdr + sh::SizeOfRawData, u32(rawSize));
    img.put32(hdr + sh::PointerToRawData, u32(raw));
    img.put32(hdr + sh::Characteristics, 0xC0000040u);
    img.at["sechdr." + std::to_string(sections_.size())] = hdr;
    // Only this field tells writeTo how long the file is to be; the bytes end where the hole
    // begins.
    img.fileSize = raw + rawSize;
    sizeOfData += rawSize;
    va += alignUp(rawSize, kSectionAlign);
  }
  for (const auto& [k, d] : directories_) dirs[k] = d;

  // Optional header is composed at full size (enough for every directory we
  // know about) and then cut or padded to SizeOfOptionalHeader.
  const uint64_t dirStart = pe32plus_ ? oh::DataDirectory64 : oh::DataDirectory32;
  uint64_t fullOpt = std::max<uint64_t>(stdOpt, optSize);
  // The map is ordered, so its last key is the highest directory. Index 20 in PE32+ needs 112 + 8
  // * 21 = 280 bytes, more than the usual 240.
  if (!dirs.empty()) fullOpt = std::max<uint64_t>(fullOpt, dirStart + 8 * (dirs.rbegin()->first + 1ull));
  Buf o;
  o.zeros(fullOpt);
  o.set16(oh::Magic, pe32plus_ ? oh::kMagicPe32Plus : oh::kMagicPe32);
  o.b[2] = 14;  // linker version, cosmetic
  o.set32(4, sizeOfCode);
  o.set32(8, sizeOfData);
  o.set32(20, baseOfCode ? baseOfCode : kSectionAlign);
  if (pe32plus_) {
    o.setN(oh::ImageBase64, imageBase_, 8);
  } else {
    o.set32(24, 0);  // BaseOfData
    o.set32(oh::ImageBase32, u32(imageBase_));
  }
  o.set32(oh::SectionAlignment, kSectionAlign);
  o.set32(oh::FileAlignment, kFileAlign);
  o.set16(40, 6);                // OS version
  o.set16(48, 6);                // subsystem version
  o.set32(oh::SizeOfImage, va);  // end of the last section, page aligned
  o.set32(oh::SizeOfHeaders, headers);
  o.set16(oh::Subsystem, 3);  // console
  // The stack and heap sizes, reserve then commit, are pointer-sized: offsets 72, 80, 88 and 96 in
  // PE32+, but 72, 76, 80 and 84 in PE32.
  const unsigned w = pe32plus_ ? 8 : 4;
  o.setN(72, 0x100000, w);
  o.setN(72 + w, 0x1000, w);
  o.setN(72 + 2 * w, 0x100000, w);
  o.setN(72 + 3 * w, 0x1000, w);
  o.set32(pe32plus_ ? oh::NumberOfRvaAndSizes64 : oh::NumberOfRvaAndSizes32, numberOfRvaAndSizes_);
  for (const auto& [k, d] : dirs) {
    o.set32(dirStart + 8ull * k, d.first);
    o.set32(dirStart + 8ull * k + 4, d.second);
  }
  // Copies exactly SizeOfOptionalHeader bytes. Directories beyond that are dropped here, which
  // keeps them from overwriting the section table that starts right behind.
  std::copy(o.b.begin(), o.b.begin() + optSize, img.bytes.begin() + static_cast<std::ptrdiff_t>(opt));

  img.putBytes(nt, std::string_view("PE\0\0", 4));
  const uint64_t coff = nt + ostrin::pe::kFileHeader;
  img.put16(coff + fh::Machine, machine_);
  img.put16(coff + fh::NumberOfSections, static_cast<uint16_t>(sectionCount));
  img.put16(coff + fh::SizeOfOptionalHeader, optSize);
  img.put16(coff + fh::Characteristics, characteristics_);
  // DOS fields go in last so they survive even a tiny e_lfanew.
  img.putBytes(0, "MZ");
  // With an e_lfanew of 4 this field, at 0x3C, falls on SectionAlignment, at offset 32 of an
  // optional header that starts at 28; that field then reads 4.
  img.put32(ostrin::pe::kLfanew, lfanew_);

  img.at["dos"] = 0;
  img.at["nt"] = nt;
  img.at["coff"] = nt + 4;
  img.at["opt"] = opt;
  img.at["datadir"] = opt + dirStart;
  img.at["sectab"] = sectab;
  return img;
}

}  // namespace petest

namespace petest {
// Looks the offset up in the section headers as they now stand in the bytes, so patches to those
// fields change the result. With raw data at 0x400 and address 0x1000, offset 0x410 gives 0x1010.
// An offset in the headers normally matches no section and throws.
uint32_t Image::rvaOf(uint64_t off) const {
  for (int i = 0; at.count("sechdr." + std::to_string(i)) != 0; ++i) {
    const uint64_t hdr = where("sechdr." + std::to_string(i));
    const uint32_t va = get32(hdr + sh::VirtualAddress), size = get32(hdr + sh::SizeOfRawData),
                   raw = get32(hdr + sh::PointerToRawData);
    // The sum is made in 64 bits, as a patched pointer and size could wrap in 32. A section with
    // raw size 0 never matches.
    if (off >= raw && off < uint64_t{raw} + size) return static_cast<uint32_t>(va + (off - raw));
  }
  throw std::runtime_error("offset " + std::to_string(off) + " is in no section");
}
}  // namespace petest
