#include "report/Json.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "inspect/Messages.h"
#include "pe/Clr.h"
#include "pe/Debug.h"
#include "pe/Dependencies.h"
#include "pe/Exports.h"
#include "pe/Hashes.h"
#include "pe/Image.h"
#include "pe/Imports.h"
#include "pe/LoadConfig.h"
#include "pe/Names.h"
#include "pe/RawData.h"
#include "pe/Reader.h"
#include "pe/Resources.h"
#include "pe/RichHeader.h"
#include "pe/Sections.h"
#include "pe/Signature.h"
#include "pe/Tls.h"
#include "pe/Version.h"
#include "report/Demangle.h"
#include "report/Dependencies.h"
#include "support/Digest.h"
#include "support/Locale.h"
#include "support/basQuandel.h"

namespace ostrin {

// Appends the text in quotes, copying unescaped runs in one go and stopping only at a character
// JSON wants escaped. Bytes from 0x80 up go out unchanged, so the text must already be valid UTF-8
// for the result to be valid JSON.
void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\"", 1);
  size_t plain = 0;  // where the run of characters that go out as they are began
  for (size_t i = 0; i < text.size(); ++i) {
    // Taken as unsigned, or on a platform with signed char a UTF-8 byte such as 0xC3 would be
    // negative and count as a control character.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    size_t length = 2;
    switch (c) {
      case '"':
      case '\\':
        escape[1] = static_cast<char>(c);
        break;
      case '\b':
        escape[1] = 'b';
        break;
      case '\f':
        escape[1] = 'f';
        break;
      case '\n':
        escape[1] = 'n';
        break;
      case '\r':
        escape[1] = 'r';
        break;
      case '\t':
        escape[1] = 't';
        break;
      default:
        length = sizeof escape;
    }
    out.append(escape, length);
  }
  // The run after the last escaped character, or the whole text when nothing needed escaping.
  out.append(text.data() + plain, text.size() - plain);
  out.append("\"", 1);
}

namespace {

// True when the plain prefix covers the whole string, so an empty string is plain too.
bool IsJsonPlain(std::string_view s) { return PlainPrefix(s, Plain::JsonString) == s.size(); }

// The line is written as it goes, into a buffer of 64 KiB that goes out
// whenever the next piece would not fit: lists of 100,000 names go out one
// value at a time. Strings that need no escaping (nearly every name) are
// copied as they are; every other string goes through AppendJsonString.
class Writer {
 public:
  // The sink is held by reference and must outlive the writer. The buffer starts uninitialized,
  // and only its first size_ bytes are ever handed out.
  explicit Writer(const JsonSink& sink) : sink_(sink), buf_(std::make_unique_for_overwrite<char[]>(kCapacity)) {}
  // The last part of the line leaves here, so the sink has the complete line only once the writer
  // is gone.
  ~Writer() { Flush(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // An empty buffer does not call the sink, so the sink never receives an empty piece.
  void Flush() {
    if (size_ != 0) sink_(std::string_view(buf_.get(), size_));
    size_ = 0;
  }
  // `"name":`, after a comma unless it is the first member. Only the
  // names this file writes itself come here, all short plain ASCII, so
  // they go out as they are; names read from the file go through
  // FileObject, which escapes them and writes each of them once.
  Writer& Key(std::string_view name) {
    // Four bytes beyond the name: a possible comma, two quotes and the colon. The whole key is
    // reserved at once, so it can be written through the pointer without further checks. The name
    // must be short enough to fit the buffer with them.
    char* p = Room(name.size() + 4);
    if (!first_) *p++ = ',';
    *p++ = '"';
    p = std::copy(name.begin(), name.end(), p);
    *p++ = '"';
    *p++ = ':';
    Used(p);
    first_ = true;  // the value follows without a comma
    return *this;
  }
  // An object whose member names are read from the file: `names` in file
  // order. Every name is written once, where it first appears, and
  // `values` writes the value for it from the indexes into `names` of all
  // its appearances, in file order. A name the file repeats is thus never a
  // member twice, which JSON readers would keep only one of.
  void FileObject(const std::vector<std::string_view>& names,
                  const std::function<void(const std::vector<size_t>&)>& values) {
    // The indexes are grouped first and written afterwards, because a repeated name may come much
    // later in the list. Names A, B, A give the groups {0, 2} and {1}: `values` is called once for
    // A with both indexes and once for B. The map's keys are views, so the text behind `names`
    // must stay alive during the call.
    std::vector<std::vector<size_t>> members;
    std::unordered_map<std::string_view, size_t> memberOf;
    memberOf.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      // The next free group number is offered with each name. It is stored only when the name is
      // new, and a known name gives back its own group.
      const auto [it, fresh] = memberOf.try_emplace(names[i], members.size());
      if (fresh) members.emplace_back();
      members[it->second].push_back(i);
    }
    Open('{');
    for (const std::vector<size_t>& member : members) {
      MemberName(names[member.front()]);
      // `values` must write exactly one value, since the member's name and colon are already out.
      values(member);
    }
    Close('}');
  }
  // Only escapes and does not repair: text that may hold invalid UTF-8 has to be cleaned before it
  // comes here, or go through Name.
  void String(std::string_view text) {
    if (IsJsonPlain(text))
      Plain(text);
    else
      Escaped(text);
  }
  // A name as the file holds it, decoded as the text report decodes it but
  // with its control characters kept for the escaping to show.
  void Name(std::string_view bytes) {
    // Plain bytes need neither decoding nor escaping, so the common case skips both scratch
    // strings.
    if (IsJsonPlain(bytes)) {
      Plain(bytes);
    } else {
      decoded_.clear();
      AppendDecodedAnsi(decoded_, bytes);
      Escaped(decoded_);
    }
  }
  void Number(uint64_t n) {
    // digits10 is 19 for a 64-bit number, but the largest, 18446744073709551615, has 20 digits.
    // The sum is thus one byte for the comma and 20 for the digits.
    char* p = Room(1 + std::numeric_limits<uint64_t>::digits10 + 1);
    if (!first_) *p++ = ',';
    first_ = false;
    Used(std::to_chars(p, p + std::numeric_limits<uint64_t>::digits10 + 1, n).ptr);
  }
  // A fraction as the shortest text that reads back as the same double.
  void Real(double d) {
    Separate();
    // Enough for any double: the shortest form that reads back takes at most 24 characters.
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, d).ptr;
    Put(std::string_view(digits, static_cast<size_t>(end - digits)));
  }
  void Bool(bool b) {
    Separate();
    Put(b ? std::string_view("true") : std::string_view("false"));
  }
  void Null() {
    Separate();
    Put(std::string_view("null"));
  }
  // A container is itself a value, so it takes a comma like any other. After the bracket the state
  // is reset, so that its first member takes none.
  void Open(char c) {
    Separate();
    Put(c);
    first_ = true;
  }
  // The closed container counts as a value of the one around it, so whatever follows gets a comma.
  // The entry function also uses this to end the line, since it puts a character without a comma
  // before it.
  void Close(char c) {
    Put(c);
    first_ = false;
  }

 private:
  static constexpr size_t kCapacity = 64 * 1024;
  // Goes through String, unlike Key, because these names come from the file and may need escaping.
  // String also places the comma before the member.
  void MemberName(std::string_view name) {
    String(name);
    Put(':');
    first_ = true;  // the value follows without a comma
  }
  // Must run once before each value, as it both writes the comma and records that a value now
  // stands there.
  void Separate() {
    if (!first_) Put(',');
    first_ = false;
  }
  // A string that needs no escaping.
  void Plain(std::string_view text) {
    // Room for the comma and the opening quote only. The text goes through Put, which accepts any
    // length.
    char* p = Room(2);
    if (!first_) *p++ = ',';
    *p++ = '"';
    Used(p);
    Put(text);
    Put('"');
    first_ = false;
  }
  void Escaped(std::string_view text) {
    Separate();
    escaped_.clear();
    // Escaped into a scratch string first, because the escaped length is not known beforehand and
    // may exceed the buffer.
    AppendJsonString(escaped_, text);
    Put(escaped_);
  }
  // Where `n` more bytes go, n <= kCapacity; Used then says where they ended.
  char* Room(size_t n) {
    // The pointer is good only until the next call that may flush, so write through it and call
    // Used before anything else is put. When the rest of the buffer is exactly n bytes, nothing is
    // flushed.
    if (n > kCapacity - size_) Flush();
    return buf_.get() + size_;
  }
  void Used(const char* end) { size_ = static_cast<size_t>(end - buf_.get()); }
  void Put(char c) {
    *Room(1) = c;
    ++size_;
  }
  void Put(std::string_view text) {
    // Text longer than the free space is cut where the buffer ends. The sink may therefore get a
    // string, or even one UTF-8 character, in two pieces, and must simply join them.
    while (!text.empty()) {
      if (size_ == kCapacity) Flush();
      const size_t n = std::min(text.size(), kCapacity - size_);
      std::memcpy(buf_.get() + size_, text.data(), n);
      size_ += n;
      text.remove_prefix(n);
    }
  }
  const JsonSink& sink_;
  std::unique_ptr<char[]> buf_;
  size_t size_ = 0;
  // Scratch strings for Name and Escaped, kept as members so that their memory is reused from one
  // string to the next. They are separate because Name passes decoded_ to Escaped, which clears
  // escaped_ before it reads its argument.
  std::string decoded_;
  std::string escaped_;
  // True when the next piece takes no comma. For {"a":1,"b":2}: Open sets it, Key writes "a"
  // without a comma and sets it again for the value, Number clears it, and so the key "b" starts
  // with a comma.
  bool first_ = true;
};

std::string Hex(uint64_t v) { return "0x" + HexUpper(v); }

// The modification time in local time, ISO 8601 with its offset from UTC.
std::string FileDate(const struct timespec& mtime) {
  struct tm local {};
  // A time that cannot be converted gives an empty string, which the report shows as "" and not as
  // null.
  if (!LocalTime(mtime, local)) return {};
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
  // strftime returns 0 when the text does not fit, which makes this string empty. The length test
  // below then keeps the insert from reaching before its start.
  std::string s(buf, n);
  // "+0100" -> "+01:00"
  if (s.size() >= 5) s.insert(s.size() - 2, 1, ':');
  return s;
}

// {"value", "name"}: a field with the name of its value, or null.
void Named(Writer& w, uint16_t value, std::string_view name) {
  w.Open('{');
  w.Key("value").Number(value);
  w.Key("name");
  if (name.empty())
    w.Null();
  else
    w.String(name);
  w.Close('}');
}

// {"value", "flags"}: a field of flags with the names of the bits it sets.
void Flags(Writer& w, uint16_t value, const std::vector<std::string_view>& flags) {
  w.Open('{');
  w.Key("value").Number(value);
  w.Key("flags").Open('[');
  for (std::string_view f : flags) w.String(f);
  w.Close(']');
  w.Close('}');
}

// Where a table's damage is reported: the member of the object that holds it.
const char* WhereOf(pe::Table table) {
  switch (table) {
    case pe::Table::Headers:
      return "headers";
    case pe::Table::Sections:
      return "sections";
    case pe::Table::Exports:
      return "exports";
    case pe::Table::Imports:
      return "imports";
    case pe::Table::DelayImports:
      return "delay_imports";
    case pe::Table::Version:
      return "version";
    case pe::Table::RichHeader:
      return "rich_header";
    case pe::Table::Debug:
      return "debug";
    case pe::Table::Tls:
      return "tls";
    case pe::Table::LoadConfig:
      return "load_config";
    case pe::Table::Resources:
      return "resources";
    case pe::Table::Manifest:
      return "manifest";
    case pe::Table::Certificates:
      return "signature";
    case pe::Table::Clr:
      return "clr";
    // Only the dependency walk's modules carry these.
    case pe::Table::ApiSetSchema:
    case pe::Table::Dependencies:
    case pe::Table::WineStubs:
      return "dependencies";
  }
  return "";
}

// Holds references only, so the writer, the diagnostics and the demangler must outlive it. Passing
// it on shares one demangling budget between exports and imports: names written earlier use it up
// first.
struct Context {
  Writer& w;
  std::vector<JsonDiagnostic>& diagnostics;
  Demangler& demangler;
  void Damaged(const pe::Damages& damage) {
    for (const pe::Damage& d : damage) diagnostics.push_back({WhereOf(d.table), DamageText(d)});
  }
};

// The name, and beside it what it stands for when it is a C++ name that
// the report's demangling budget still pays for.
void NameFields(Context& c, std::string_view name) {
  c.w.Key("name").Name(name);
  if (name.starts_with("_Z") || name.starts_with("?")) {
    const std::string plain = c.demangler.Demangle(name);
    if (!plain.empty()) c.w.Key("demangled").Name(plain);
  }
}

void WriteVersion(Context& c, pe::Reader& reader) {
  const pe::VersionResource found = pe::FindVersionResource(reader, UserLanguageId());
  c.w.Key("version");
  if (!found.data) {
    c.w.Null();
    c.Damaged(found.damage);
    return;
  }
  const pe::ByteView& data = *found.data;
  // A version resource whose fixed part cannot be read still gets both version members, from a
  // default FixedFileInfo, and its strings are still shown.
  const pe::FixedFileInfo fixed = pe::ReadFixedFileInfo(data).value_or(pe::FixedFileInfo{});
  const pe::VersionStrings strings = pe::ReadVersionStrings(data);
  Writer& w = c.w;
  w.Open('{');
  w.Key("file_version").String(DottedVersion(fixed.dwFileVersionMS, fixed.dwFileVersionLS));
  w.Key("product_version").String(DottedVersion(fixed.dwProductVersionMS, fixed.dwProductVersionLS));
  // Tables of the same key are one object, and a name that one object
  // holds more than once has all its values, in file order.
  w.Key("strings");
  // These views point into `strings`, which lives to the end of the function and so through both
  // nested FileObject calls.
  std::vector<std::string_view> keys;
  for (const auto& table : strings.tables) keys.push_back(table.key);
  // Gets the indexes of all tables with one key and joins their strings into two parallel lists,
  // where names[i] belongs to values[i]. Two tables with the same key thus become one object with
  // the strings of both.
  w.FileObject(keys, [&](const std::vector<size_t>& tables) {
    std::vector<std::string_view> names, values;
    for (const size_t t : tables) {
      for (const auto& [name, value] : strings.tables[t].strings) {
        names.push_back(name);
        values.push_back(value);
      }
    }
    w.FileObject(names, [&](const std::vector<size_t>& same) {
      // A name that appears once has a plain string as its value, and a repeated one has an array.
      // Readers must expect both forms.
      if (same.size() == 1) {
        w.String(values[same.front()]);
        return;
      }
      w.Open('[');
      for (const size_t i : same) w.String(values[i]);
      w.Close(']');
    });
  });
  w.Key("translations").Open('[');
  // Language in the upper half, code page in the lower: 0x0409 and 0x04B0 give the eight digits of
  // 0x040904B0. The language is widened to 32 bits before the shift, so its top bit cannot run
  // into the sign of an int.
  for (const auto& [language, codePage] : strings.translations)
    w.String(HexDigits(uint32_t{language} << 16 | codePage, 8));
  w.Close(']');
  w.Close('}');
  c.Damaged(strings.damage);
}

// With --digests: the entropy and the SHA-256 of a section's raw data.
void SectionDigests(Writer& w, const pe::Reader& reader, const pe::SectionHeader& s) {
  pe::ByteCounts counts;
  Digest sha256(Digest::Kind::Sha256);
  // Both results come from a single pass over the raw data, piece by piece, so a large section
  // need not be held in memory.
  pe::ForEachPiece(reader.bytes(), pe::SectionRawData(reader, s), [&](const unsigned char* p, size_t n) {
    counts.Add(p, n);
    sha256.Update(p, n);
  });
  w.Key("entropy").Real(counts.Entropy());
  w.Key("sha256").String(sha256.Hex());
}

void WriteSections(Context& c, pe::Reader& reader, const pe::SectionHeaders& headers, const JsonOptions& options) {
  Writer& w = c.w;
  w.Key("sections").Open('[');
  for (const pe::SectionHeader& s : headers.sections) {
    w.Open('{');
    w.Key("name").Name(s.name);
    w.Key("raw_name").Name(s.rawName);
    w.Key("virtual_address").Number(s.VirtualAddress);
    w.Key("virtual_size").Number(s.VirtualSize);
    w.Key("raw_offset").Number(s.PointerToRawData);
    w.Key("raw_size").Number(s.SizeOfRawData);
    w.Key("characteristics").Number(s.Characteristics);
    if (options.digests) SectionDigests(w, reader, s);
    w.Close('}');
  }
  w.Close(']');
  c.Damaged(headers.damage);
}

void WriteExports(Context& c, const pe::ExportTable& t) {
  Writer& w = c.w;
  w.Key("exports");
  if (!t.present) {
    w.Null();
    return;
  }
  w.Open('{');
  w.Key("dll_name").Name(t.dllName);
  w.Key("ordinal_base").Number(t.Base);
  w.Key("entries").Open('[');
  // Goes by rows and not by entries: a row pairs an entry with a name, so an entry referred to by
  // several rows appears once for each.
  for (const pe::ExportTable::Row& row : t.rows) {
    const pe::ExportTable::Entry& e = t.entries[row.entry];
    w.Open('{');
    // Added in 64 bits, since a base of 0xFFFFFFFF plus index 1 would wrap to 0 in 32 bits.
    w.Key("ordinal").Number(uint64_t{t.Base} + e.index);
    if (row.name != pe::ExportTable::kNone)
      NameFields(c, t.names[row.name]);
    else
      w.Key("name").Null();
    // Exactly one of "rva" and "forwarder" has a value. The other is null, but both members are
    // there in each entry.
    if (e.forwarder == pe::ExportTable::kNone) {
      w.Key("rva").Number(e.rva);
      w.Key("forwarder").Null();
    } else {
      w.Key("rva").Null();
      w.Key("forwarder").Name(t.forwarders[e.forwarder]);
    }
    w.Close('}');
  }
  w.Close(']');
  w.Close('}');
  c.Damaged(t.damage);
}

// Writes only the elements of the "imports" array, which the caller opens and closes. It is called
// twice, for the normal and the delay-load table, and "delayed" tells the two apart.
void WriteImports(Context& c, const pe::ImportTable& t) {
  Writer& w = c.w;
  for (uint32_t d = 0; d < t.dlls.size(); ++d) {
    const pe::ImportTable::Dll& dll = t.dlls[d];
    w.Open('{');
    w.Key("dll").Name(t.dllNames[d]);
    w.Key("delayed").Bool(t.delayed);
    w.Key("entries").Open('[');
    // The entries of all DLLs lie in one list, and each DLL owns a run of it: first 10 and count 3
    // are entries 10, 11 and 12.
    for (uint32_t i = dll.first; i < dll.first + dll.count; ++i) {
      const pe::ImportTable::Entry& e = t.entries[i];
      w.Open('{');
      if (e.byOrdinal()) {
        // For an import by ordinal the hint field holds the ordinal, and the entry has neither
        // "name" nor "hint".
        w.Key("ordinal").Number(e.hint);
      } else {
        NameFields(c, t.functions[e.name]);
        w.Key("hint").Number(e.hint);
      }
      w.Close('}');
    }
    w.Close(']');
    w.Close('}');
  }
  c.Damaged(t.damage);
}

// ---- The Rich header, the debug directory, TLS and the load configuration.

// {"value", "flags"} for a 32-bit field whose flag names the reader gives.
void Flags32(Writer& w, uint32_t value, const std::vector<std::string>& flags) {
  w.Open('{');
  w.Key("value").Number(value);
  w.Key("flags").Open('[');
  for (const std::string& f : flags) w.String(f);
  w.Close(']');
  w.Close('}');
}

// Null means that the field has no value, while a field that holds zero is written as a hex
// string. Hex strings also keep 64-bit addresses exact in JSON readers that store numbers as
// doubles, which are exact only up to 2^53.
void HexOrNull(Writer& w, const std::optional<uint64_t>& v) {
  if (v)
    w.String(Hex(*v));
  else
    w.Null();
}

void NumberOrNull(Writer& w, const std::optional<uint64_t>& v) {
  if (v)
    w.Number(*v);
  else
    w.Null();
}

void WriteRichHeader(Context& c, pe::Reader& reader) {
  const pe::RichHeader rich = pe::ReadRichHeader(reader);
  Writer& w = c.w;
  w.Key("rich_header");
  if (!rich.present) {
    w.Null();
    c.Damaged(rich.damage);
    return;
  }
  w.Open('{');
  w.Key("key").String("0x" + HexDigits(rich.key, 8));
  w.Key("entries").Open('[');
  for (const pe::RichHeader::Entry& e : rich.entries) {
    w.Open('{');
    w.Key("product_id").Number(e.productId);
    w.Key("build").Number(e.build);
    w.Key("count").Number(e.count);
    w.Close('}');
  }
  w.Close(']');
  w.Key("hash").String(rich.md5);
  // Compares the stored key with the one computed for this header, so a header with a wrong key is
  // still listed in full and only marked.
  w.Key("key_valid").Bool(rich.computedKey == rich.key);
  w.Close('}');
  c.Damaged(rich.damage);
}

// Returns the extended DLL characteristics, which the load configuration shows.
std::optional<uint32_t> WriteDebug(Context& c, pe::Reader& reader) {
  const pe::DebugDirectory debug = pe::ReadDebugDirectory(reader);
  Writer& w = c.w;
  w.Key("debug").Open('[');
  for (const pe::DebugEntry& e : debug.entries) {
    w.Open('{');
    w.Key("type").Open('{');
    w.Key("value").Number(e.Type);
    w.Key("name");
    if (const std::string_view name = pe::DebugTypeName(e.Type); name.empty())
      w.Null();
    else
      w.String(name);
    w.Close('}');
    w.Key("timestamp").Number(e.TimeDateStamp);
    w.Key("size").Number(e.SizeOfData);
    w.Key("rva").Number(e.AddressOfRawData);
    w.Key("offset").Number(e.PointerToRawData);
    w.Key("codeview");
    if (!e.codeView) {
      w.Null();
    } else {
      const pe::CodeViewRecord& cv = *e.codeView;
      // Only the RSDS form is identified by a GUID, so for NB10 the "guid" member is null, while
      // age, path and symbol key are written for both.
      const bool rsds = cv.format == pe::CodeViewRecord::Format::Rsds;
      w.Open('{');
      w.Key("format").String(rsds ? "RSDS" : "NB10");
      w.Key("guid");
      if (rsds)
        w.String(pe::GuidText(cv.guid));
      else
        w.Null();
      w.Key("age").Number(cv.age);
      w.Key("pdb").Name(cv.pdbFileName);
      w.Key("symbol_key").String(pe::SymbolKey(cv));
      w.Close('}');
    }
    w.Close('}');
  }
  w.Close(']');
  c.Damaged(debug.damage);
  // Passed back because the value sits in the debug directory but is shown inside "load_config".
  // WriteDebug must therefore run before WriteLoadConfig.
  return debug.exDllCharacteristics;
}

void WriteTls(Context& c, pe::Reader& reader) {
  const pe::TlsDirectory tls = pe::ReadTls(reader);
  Writer& w = c.w;
  w.Key("tls");
  if (!tls.read) {
    w.Null();
    c.Damaged(tls.damage);
    return;
  }
  w.Open('{');
  w.Key("start_address_of_raw_data").String(Hex(tls.StartAddressOfRawData));
  w.Key("end_address_of_raw_data").String(Hex(tls.EndAddressOfRawData));
  w.Key("address_of_index").String(Hex(tls.AddressOfIndex));
  w.Key("address_of_callbacks").String(Hex(tls.AddressOfCallBacks));
  w.Key("size_of_zero_fill").Number(tls.SizeOfZeroFill);
  w.Key("characteristics").Number(tls.Characteristics);
  w.Key("callbacks").Open('[');
  // Callbacks keep the order in which they were read, as addresses in hex strings.
  for (const uint64_t va : tls.callbacks) w.String(Hex(va));
  w.Close(']');
  w.Close('}');
  c.Damaged(tls.damage);
}

void WriteLoadConfig(Context& c, pe::Reader& reader, const std::optional<uint32_t>& exDllCharacteristics) {
  const pe::LoadConfig lc = pe::ReadLoadConfig(reader);
  Writer& w = c.w;
  w.Key("load_config");
  // Without a load configuration the whole member is null, and the extended DLL characteristics
  // handed in are then not shown here.
  if (!lc.read) {
    w.Null();
    c.Damaged(lc.damage);
    return;
  }
  w.Open('{');
  w.Key("size").Number(lc.Size);
  // The key is written while the arguments are evaluated and the helper then writes the value.
  // Each helper must write one value, null included, or the key would stand alone.
  HexOrNull(w.Key("security_cookie"), lc.SecurityCookie);
  HexOrNull(w.Key("se_handler_table"), lc.SEHandlerTable);
  NumberOrNull(w.Key("se_handler_count"), lc.SEHandlerCount);
  HexOrNull(w.Key("guard_cf_check_function_pointer"), lc.GuardCFCheckFunctionPointer);
  HexOrNull(w.Key("guard_cf_function_table"), lc.GuardCFFunctionTable);
  NumberOrNull(w.Key("guard_cf_function_count"), lc.GuardCFFunctionCount);
  w.Key("guard_flags");
  if (lc.GuardFlags)
    Flags32(w, *lc.GuardFlags, pe::GuardFlagNames(*lc.GuardFlags));
  else
    w.Null();
  w.Key("ex_dll_characteristics");
  if (exDllCharacteristics)
    Flags32(w, *exDllCharacteristics, pe::ExDllCharacteristicsFlags(*exDllCharacteristics));
  else
    w.Null();
  w.Close('}');
  c.Damaged(lc.damage);
}

// The import and export hashes of the texts pe/Hashes.h builds.
void WriteHashes(Context& c, const pe::ImportTable& imports, const pe::ExportTable& exports) {
  // Only the normal import table is hashed, not the delay-load one. When no text could be built
  // the hash is null, not the digest of an empty string.
  const std::optional<std::string> imported = pe::ImportHashText(imports);
  const std::optional<std::string> exported = pe::ExportHashText(exports);
  c.w.Key("imphash");
  if (imported)
    c.w.String(HexDigest(Digest::Kind::Md5, *imported));
  else
    c.w.Null();
  c.w.Key("exphash");
  if (exported)
    c.w.String(HexDigest(Digest::Kind::Sha256, *exported));
  else
    c.w.Null();
}

void WriteChecksum(Context& c, pe::Reader& reader) {
  const pe::Checksum sum = pe::ReadChecksum(reader);
  c.w.Key("checksum").Open('{');
  c.w.Key("stored").Number(sum.stored);
  c.w.Key("computed").Number(sum.computed);
  c.w.Close('}');
}

void WriteOverlay(Context& c, pe::Reader& reader, const pe::SectionHeaders& sections) {
  const std::optional<pe::FileRange> overlay = pe::ReadOverlay(reader, sections);
  c.w.Key("overlay");
  if (!overlay) {
    c.w.Null();
    return;
  }
  c.w.Open('{');
  c.w.Key("offset").Number(overlay->offset);
  c.w.Key("size").Number(overlay->size);
  c.w.Close('}');
}

// The digests of the whole file, or null when they were not asked for.
void WriteDigests(Context& c, pe::Reader& reader, const JsonOptions& options) {
  c.w.Key("digests");
  // The member is always written, as null when no digests were asked for, so readers can rely on
  // finding it.
  if (!options.digests) {
    c.w.Null();
    return;
  }
  // All three digests are fed from one pass over the file, from offset 0 to its size.
  Digest md5(Digest::Kind::Md5), sha1(Digest::Kind::Sha1), sha256(Digest::Kind::Sha256);
  pe::ForEachPiece(reader.bytes(), {0, reader.bytes().size()}, [&](const unsigned char* p, size_t n) {
    md5.Update(p, n);
    sha1.Update(p, n);
    sha256.Update(p, n);
  });
  c.w.Open('{');
  c.w.Key("md5").String(md5.Hex());
  c.w.Key("sha1").String(sha1.Hex());
  c.w.Key("sha256").String(sha256.Hex());
  c.w.Close('}');
}

// A resource entry's Name: its ID, or its name.
void ResourceIdValue(Writer& w, const pe::ResourceTable& t, const pe::ResourceId& id) {
  if (id.named)
    w.String(t.Name(id));
  else
    w.Number(id.value);
}

// {"value", "name"} of a type ID, the name null where the ID is no standard
// type. IDs take 31 bits, more than the header fields Named writes.
void ResourceType(Writer& w, uint32_t id) {
  // Named takes 16 bits and would cut a larger ID: 0x10010 would become 0x0010 and be shown as
  // another type.
  const std::string_view name = pe::ResourceTypeName(id);
  w.Open('{');
  w.Key("value").Number(id);
  w.Key("name");
  if (name.empty())
    w.Null();
  else
    w.String(name);
  w.Close('}');
}

// The text goes through Name and not String, so its bytes are decoded when they are not plain. An
// absent value is null, an empty one "".
void OptionalName(Writer& w, const std::optional<std::string>& text) {
  if (text)
    w.Name(*text);
  else
    w.Null();
}

void WriteManifest(Context& c, pe::Reader& reader, const pe::ResourceTable& t) {
  const pe::ManifestResource found = pe::ReadManifest(reader, t);
  Writer& w = c.w;
  w.Key("manifest");
  if (!found.manifest) {
    w.Null();
    c.Damaged(found.damage);
    return;
  }
  const pe::Manifest& m = *found.manifest;
  w.Open('{');
  OptionalName(w.Key("requested_execution_level"), m.requestedExecutionLevel);
  w.Key("ui_access");
  // Three outcomes: true, false, or null when the manifest gives no value.
  if (m.uiAccess)
    w.Bool(*m.uiAccess);
  else
    w.Null();
  OptionalName(w.Key("dpi_aware"), m.dpiAware);
  w.Key("dependencies").Open('[');
  for (const pe::Manifest::Dependency& d : m.dependencies) {
    w.Open('{');
    OptionalName(w.Key("name"), d.name);
    OptionalName(w.Key("version"), d.version);
    OptionalName(w.Key("processor_architecture"), d.processorArchitecture);
    OptionalName(w.Key("public_key_token"), d.publicKeyToken);
    OptionalName(w.Key("language"), d.language);
    OptionalName(w.Key("type"), d.type);
    w.Close('}');
  }
  w.Close(']');
  w.Close('}');
  c.Damaged(found.damage);
}

void WriteResources(Context& c, pe::Reader& reader) {
  const pe::ResourceTable t = pe::ReadResources(reader);
  Writer& w = c.w;
  w.Key("resources").Open('[');
  for (const pe::ResourceLeaf& leaf : t.leaves) {
    w.Open('{');
    w.Key("type");
    // A type given by name is a plain string, one given by ID an object with value and name, so
    // readers must check which they have.
    if (leaf.type.named)
      w.String(t.Name(leaf.type));
    else
      ResourceType(w, leaf.type.value);
    ResourceIdValue(w.Key("name"), t, leaf.name);
    ResourceIdValue(w.Key("language"), t, leaf.language);
    w.Key("code_page").Number(leaf.CodePage);
    w.Key("offset");
    // Null when the leaf has no offset in the file. The size is written all the same.
    if (leaf.offset)
      w.Number(*leaf.offset);
    else
      w.Null();
    w.Key("size").Number(leaf.Size);
    w.Close('}');
  }
  w.Close(']');
  c.Damaged(t.damage);
  // The manifest is found through the resource table just read, so it is written from here while
  // that table is alive.
  WriteManifest(c, reader, t);
}

// The dependency walk of the file: the folders searched and every module of
// its tree once, or null when no walk was asked for.
void WriteDependencies(Context& c, const std::string& path, const JsonOptions& options, JsonReport& report) {
  c.w.Key("dependencies");
  if (options.dependencies == nullptr) {
    c.w.Null();
    return;
  }
  const pe::DependencyWalk walk = options.dependencies->Walk(path);
  Writer& w = c.w;
  w.Open('{');
  w.Key("search_folders").Open('[');
  for (const std::string& f : walk.folders) w.String(ShownName(f));
  w.Close(']');
  w.Key("modules").Open('[');
  for (const pe::DependencyWalk::Module& m : walk.modules) {
    w.Open('{');
    w.Key("name").Name(m.name);
    w.Key("path");
    if (m.path.empty())
      w.Null();
    else
      w.String(ReplaceInvalidUtf8(m.path));
    w.Key("status").String(ModuleStateWord(m.state));
    w.Key("machine");
    if (m.state == pe::ModuleState::Found || m.state == pe::ModuleState::Damaged)
      Named(w, m.machine, pe::MachineName(m.machine));
    else
      w.Null();
    w.Key("delayed").Bool(m.delayedOnly);
    w.Key("api_set").Bool(m.apiSet);
    w.Key("api_set_host");
    if (m.apiSetHost.empty())
      w.Null();
    else
      w.Name(m.apiSetHost);
    w.Key("imported_by").Open('[');
    for (uint32_t i : m.importers) w.Name(walk.modules[i].name);
    w.Close(']');
    w.Key("missing_functions").Open('[');
    for (const pe::DependencyWalk::MissingFunction& f : m.missing) {
      w.Open('{');
      w.Key("name");
      if (f.byOrdinal)
        w.Null();
      else
        w.Name(f.name);
      w.Key("ordinal");
      if (f.byOrdinal)
        w.Number(f.ordinal);
      else
        w.Null();
      w.Key("imported_by").Name(walk.modules[f.importer].name);
      w.Key("forwarder");
      if (f.detail.empty())
        w.Null();
      else
        w.Name(f.detail);
      w.Key("fault").String(FunctionFaultWord(f.fault));
      w.Key("reason").String(FunctionFaultText(f));
      w.Close('}');
    }
    w.Close(']');
    w.Key("damage").Open('[');
    for (const pe::Damage& d : m.damage) {
      const std::string text = DamageText(d);
      w.String(text);
      // The program's own tables were read for the report too, and their
      // damage is among its diagnostics already; the rest of its damage is
      // the walk's, named as the text mode names it.
      const bool root = &m == &walk.modules.front();
      if (root &&
          (d.table == pe::Table::Exports || d.table == pe::Table::Imports || d.table == pe::Table::DelayImports))
        continue;
      report.damagedDependencies.push_back(root ? text : ShownName(m.name) + ": " + text);
    }
    w.Close(']');
    w.Close('}');
  }
  w.Close(']');
  w.Key("missing_dlls").Number(walk.missingDlls);
  w.Key("missing_functions").Number(walk.missingFunctions);
  w.Key("delayed_missing_dlls").Number(walk.delayedMissingDlls);
  w.Key("delayed_missing_functions").Number(walk.delayedMissingFunctions);
  w.Close('}');
  report.missingDependencies = walk.missingDlls + walk.missingFunctions;
}

void TextOrNull(Writer& w, const std::optional<std::string>& s) {
  if (s)
    w.String(*s);
  else
    w.Null();
}

// The certificate table and its Authenticode signatures, null when the file
// has none.
void WriteSignature(Context& c, pe::Reader& reader) {
  const pe::CertificateTable t = pe::ReadCertificateTable(reader);
  Writer& w = c.w;
  w.Key("signature");
  // Damage is handed on even when there is no table to show, so a broken one can be told from none
  // at all.
  if (!t.present) {
    w.Null();
    c.Damaged(t.damage);
    return;
  }
  w.Open('{');
  w.Key("offset").Number(t.offset);
  w.Key("size").Number(t.size);
  w.Key("certificates").Open('[');
  for (const pe::WinCertificate& e : t.certificates) {
    w.Open('{');
    w.Key("offset").Number(e.offset);
    w.Key("length").Number(e.dwLength);
    w.Key("revision").Number(e.wRevision);
    w.Key("type").Number(e.wCertificateType);
    w.Close('}');
  }
  w.Close(']');
  w.Key("signatures").Open('[');
  // Signatures form one flat list. "depth" and "nested_in" carry the nesting, so the array itself
  // stays one level deep.
  for (const pe::AuthenticodeSignature& s : t.signatures) {
    w.Open('{');
    w.Key("certificate").Number(s.certificate);
    w.Key("depth").Number(s.depth);
    w.Key("nested_in");
    if (s.nestedIn)
      w.Number(*s.nestedIn);
    else
      w.Null();
    w.Key("signers").Open('[');
    for (const pe::AuthenticodeSigner& signer : s.signers) {
      w.Open('{');
      TextOrNull(w.Key("subject"), signer.subject);
      w.Key("issuer").String(signer.issuer);
      w.Key("serial").String(signer.serialNumber);
      w.Close('}');
    }
    w.Close(']');
    w.Key("digest_algorithm").String(s.digestAlgorithm);
    w.Key("signed_digest").String(s.signedDigest);
    TextOrNull(w.Key("file_digest"), s.fileDigest);
    w.Key("digest_matches");
    // False means that the digests were compared and differ, null that there is no result. Readers
    // must not take null for a match, and the same holds for "signature_verifies".
    if (s.digestsMatch)
      w.Bool(*s.digestsMatch);
    else
      w.Null();
    w.Key("signature_verifies");
    if (s.signatureVerifies)
      w.Bool(*s.signatureVerifies);
    else
      w.Null();
    TextOrNull(w.Key("program_name"), s.programName);
    TextOrNull(w.Key("program_url"), s.moreInfo);
    TextOrNull(w.Key("signing_time"), s.signingTime);
    w.Key("timestamp");
    // Each case writes one value after the key. A new kind of timestamp needs its own case, or the
    // key would be left without a value.
    switch (s.timestamp) {
      case pe::AuthenticodeSignature::Timestamp::None:
        w.Null();
        break;
      case pe::AuthenticodeSignature::Timestamp::Countersignature:
        w.String("countersignature");
        break;
      case pe::AuthenticodeSignature::Timestamp::Rfc3161:
        w.String("rfc3161");
        break;
    }
    w.Close('}');
  }
  w.Close(']');
  w.Close('}');
  c.Damaged(t.damage);
}

// ---- The CLR header and the assemblies its metadata names. Written with
// the writer's own calls rather than through OptionalName and Flags32: with
// one more caller of those, g++ inlined the writer less into the lists of
// names, and --json on 200,000 names took 5% more instructions than without
// this table, where it takes 3% more written this way.

void WriteClrAssembly(Writer& w, const pe::ClrAssembly& a) {
  w.Open('{');
  w.Key("name").Name(a.Name);
  w.Key("version").String(pe::VersionText(a));
  w.Key("culture");
  if (a.Culture.empty())
    w.Null();
  else
    w.Name(a.Culture);
  w.Key("public_key_token");
  if (a.publicKeyToken)
    w.String(pe::PublicKeyTokenText(*a.publicKeyToken));
  else
    w.Null();
  w.Close('}');
}

void WriteClr(Context& c, pe::Reader& reader) {
  const pe::ClrHeader clr = pe::ReadClrHeader(reader);
  Writer& w = c.w;
  w.Key("clr");
  if (!clr.read) {
    w.Null();
    c.Damaged(clr.damage);
    return;
  }
  w.Open('{');
  w.Key("runtime_version");
  if (clr.runtimeVersion)
    w.Name(*clr.runtimeVersion);
  else
    w.Null();
  w.Key("header_version").String(pe::HeaderVersionText(clr));
  w.Key("flags").Open('{');
  w.Key("value").Number(clr.Flags);
  w.Key("flags").Open('[');
  for (const std::string& f : pe::ClrFlags(clr.Flags)) w.String(f);
  w.Close(']');
  w.Close('}');
  w.Key("entry_point_token").String(Hex(clr.EntryPointToken));
  w.Key("assembly");
  if (clr.assembly)
    WriteClrAssembly(w, *clr.assembly);
  else
    w.Null();
  w.Key("assembly_refs").Open('[');
  for (const pe::ClrAssembly& a : clr.assemblyRefs) WriteClrAssembly(w, a);
  w.Close(']');
  w.Close('}');
  c.Damaged(clr.damage);
}

}  // namespace

JsonReport WriteJsonReport(const std::string& path, const std::string& shownPath, const JsonSink& sink,
                           const JsonOptions& options) {
  JsonReport report;
  Writer w(sink);
  w.Open('{');
  w.Key("path").String(shownPath);

  pe::Reader reader;
  const int err = reader.Open(path);
  Demangler demangler(reader.bytes().stored());
  Context c{w, report.diagnostics, demangler};
  if (err != 0 && err != ENOEXEC) {
    report.openError = err;
    w.Key("error").Open('{');
    w.Key("errno").Number(static_cast<uint64_t>(err));
    w.Key("message").String(OpenErrorText(err));
    w.Close('}');
    w.Close('}');
    w.Close('\n');
    return report;
  }
  w.Key("error").Null();
  if (err == ENOEXEC) {
    // No PE signature: the file was opened and closed again.
    report.notPe = NotPeReason(reader.headers().signatureFault);
    struct stat st {};
    w.Key("format").Null();
    w.Key("version").Null();
    w.Key("file_date");
    if (::stat(path.c_str(), &st) == 0)
      w.String(FileDate(st.st_mtim));
    else
      w.Null();
  } else {
    const pe::NtHeaders& h = reader.headers();
    w.Key("format").String(h.pe32plus ? "PE32+" : "PE32");
    Named(w.Key("machine"), h.Machine, pe::MachineName(h.Machine));
    w.Key("timestamp").Number(h.TimeDateStamp);
    Flags(w.Key("characteristics"), h.Characteristics, pe::CharacteristicsFlags(h.Characteristics));
    Named(w.Key("subsystem"), h.Subsystem, pe::SubsystemName(h.Subsystem));
    Flags(w.Key("dll_characteristics"), h.DllCharacteristics, pe::DllCharacteristicsFlags(h.DllCharacteristics));
    w.Key("image_base").String(Hex(h.ImageBase));
    w.Key("entry_point").String(Hex(h.AddressOfEntryPoint));
    c.Damaged(pe::CheckHeaders(reader.image()));
    const pe::SectionHeaders sections = pe::ReadSectionHeaders(reader);
    WriteSections(c, reader, sections, options);
    WriteVersion(c, reader);
    w.Key("file_date").String(FileDate(reader.bytes().ModifiedTime()));
    const pe::ExportTable exports = pe::ReadExports(reader);
    WriteExports(c, exports);
    const pe::ImportTable imports = pe::ReadImports(reader);
    w.Key("imports").Open('[');
    WriteImports(c, imports);
    WriteImports(c, pe::ReadDelayImports(reader));
    w.Close(']');
    WriteHashes(c, imports, exports);
    WriteRichHeader(c, reader);
    const std::optional<uint32_t> exDllCharacteristics = WriteDebug(c, reader);
    WriteTls(c, reader);
    WriteLoadConfig(c, reader, exDllCharacteristics);
    WriteChecksum(c, reader);
    WriteOverlay(c, reader, sections);
    WriteResources(c, reader);
    WriteDigests(c, reader, options);
    WriteSignature(c, reader);
    WriteClr(c, reader);
    reader.Close();
    WriteDependencies(c, path, options, report);
  }
  w.Key("diagnostics").Open('[');
  for (const JsonDiagnostic& d : report.diagnostics) {
    w.Open('{');
    w.Key("where").String(d.where);
    w.Key("message").String(d.message);
    w.Close('}');
  }
  w.Close(']');
  w.Close('}');
  w.Close('\n');
  return report;
}

}  // namespace ostrin
