#include "report/Json.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "inspect/Messages.h"
#include "pe/Exports.h"
#include "pe/Image.h"
#include "pe/Imports.h"
#include "pe/Names.h"
#include "pe/Sections.h"
#include "pe/Version.h"
#include "report/Demangle.h"
#include "support/Locale.h"
#include "support/basQuandel.h"

namespace ostrin {

namespace {

using Json = nlohmann::ordered_json;

// Whether `s` can stand in a JSON string as it is: printable ASCII without
// a quotation mark or a backslash. Eight bytes at a time, as IsPlainAscii.
bool IsJsonPlain(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighBits = 0x8080808080808080u;
  const auto hasByte = [](uint64_t w, uint8_t b) {
    const uint64_t x = w ^ (kOnes * b);
    return ((x - kOnes) & ~x & kHighBits) != 0;
  };
  size_t i = 0;
  for (; s.size() - i >= 8; i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    if (((w | (w - 0x20 * kOnes) | (w + kOnes)) & kHighBits) != 0 || hasByte(w, '"') || hasByte(w, '\\')) return false;
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

// The line is written as it goes, into a buffer that goes out whenever it
// holds 64 KiB: lists of 100,000 names go out one value at a time, and
// small objects are built as values and dumped whole. Strings that need no
// escaping (nearly every name) are copied as they are; every other string
// is escaped by the JSON library.
class Writer {
 public:
  explicit Writer(const JsonSink& sink) : sink_(sink) { out_.reserve(kFlushAt + 4096); }
  ~Writer() { Flush(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Flush() {
    if (!out_.empty()) sink_(out_);
    out_.clear();
  }
  // `"name":`, after a comma unless it is the first member. Only the
  // names this file writes itself come here; names read from the file go
  // through FileObject, which writes each of them once.
  Writer& Key(const char* name) {
    MemberName(name);
    return *this;
  }
  // An object whose member names are read from the file: `names` in file
  // order. Every name is written once, where it first appears, and
  // `values` writes the value for it from the indexes into `names` of all
  // its appearances, in file order. A name the file repeats is thus never a
  // member twice, which JSON readers would keep only one of.
  void FileObject(const std::vector<std::string_view>& names,
                  const std::function<void(const std::vector<size_t>&)>& values) {
    std::vector<std::vector<size_t>> members;
    std::unordered_map<std::string_view, size_t> memberOf;
    memberOf.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      const auto [it, fresh] = memberOf.try_emplace(names[i], members.size());
      if (fresh) members.emplace_back();
      members[it->second].push_back(i);
    }
    Open('{');
    for (const std::vector<size_t>& member : members) {
      MemberName(names[member.front()]);
      values(member);
    }
    Close('}');
  }
  void String(std::string_view text) {
    Separate();
    if (IsJsonPlain(text)) {
      out_ += '"';
      out_.append(text);
      out_ += '"';
    } else {
      out_ += Json(text).dump();
    }
    Spill();
  }
  // A name as the file holds it, decoded as the text report decodes it but
  // with its control characters kept for the escaping to show.
  void Name(std::string_view bytes) {
    if (IsJsonPlain(bytes)) {
      String(bytes);
    } else {
      scratch_.clear();
      AppendDecodedAnsi(scratch_, bytes);
      String(scratch_);
    }
  }
  void Number(uint64_t n) {
    Separate();
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out_.append(digits, static_cast<size_t>(end - digits));
  }
  void Bool(bool b) {
    Separate();
    out_.append(b ? "true" : "false");
  }
  void Null() {
    Separate();
    out_.append("null", 4);
  }
  void Value(const Json& j) {
    Separate();
    out_ += j.dump();
    Spill();
  }
  void Open(char c) {
    Separate();
    out_ += c;
    first_ = true;
  }
  void Close(char c) {
    out_ += c;
    first_ = false;
  }

 private:
  static constexpr size_t kFlushAt = 64 * 1024;
  void MemberName(std::string_view name) {
    String(name);
    out_ += ':';
    first_ = true;  // the value follows without a comma
  }
  void Separate() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  void Spill() {
    if (out_.size() >= kFlushAt) Flush();
  }
  const JsonSink& sink_;
  std::string out_;
  std::string scratch_;
  bool first_ = true;
};

std::string Hex(uint64_t v) { return "0x" + HexUpper(v); }
std::string Hex8(uint32_t v) {
  std::string digits = HexUpper(v);
  return std::string(digits.size() < 8 ? 8 - digits.size() : 0, '0').append(digits);
}

// The modification time in local time, ISO 8601 with its offset from UTC.
std::string FileDate(const struct timespec& mtime) {
  tzset();
  struct tm local {};
  if (localtime_r(&mtime.tv_sec, &local) == nullptr) return {};
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string s(buf, n);
  // "+0100" -> "+01:00"
  if (s.size() >= 5) s.insert(s.size() - 2, 1, ':');
  return s;
}

Json Named(uint16_t value, std::string_view name) {
  Json j;
  j["value"] = value;
  j["name"] = name.empty() ? Json(nullptr) : Json(name);
  return j;
}

Json Flags(uint16_t value, const std::vector<std::string_view>& flags) {
  Json j;
  j["value"] = value;
  j["flags"] = Json::array();
  for (std::string_view f : flags) j["flags"].push_back(f);
  return j;
}

struct Context {
  Writer& w;
  std::vector<JsonDiagnostic>& diagnostics;
  Demangler& demangler;
  void Damaged(const char* where, std::string message) { diagnostics.push_back({where, std::move(message)}); }
};

// The name, and beside it what it stands for when it is a C++ name that
// the report's demangling budget still pays for.
void NameFields(Context& c, std::string_view name) {
  c.w.Key("name").Name(name);
  if (name.starts_with("_Z")) {
    const std::string plain = c.demangler.Demangle(name);
    if (!plain.empty()) c.w.Key("demangled").Name(plain);
  }
}

void WriteVersion(Context& c, const pe::Image& image) {
  namespace ffi = pe::fixed_file_info;
  std::optional<pe::ByteView> found;
  const pe::VersionFault fault = pe::FindVersionResource(image, UserLanguageId(), found);
  c.w.Key("version");
  if (fault != pe::VersionFault::None) {
    c.w.Null();
    if (fault == pe::VersionFault::Damaged) c.Damaged("version", VersionDamage());
    return;
  }
  const pe::ByteView& data = *found;
  uint32_t fields[4] = {};
  if (const auto root = pe::VerQueryValue(data, "\\")) {
    const uint64_t at[4] = {ffi::dwFileVersionMS, ffi::dwFileVersionLS, ffi::dwProductVersionMS,
                            ffi::dwProductVersionLS};
    // A value shorter than VS_FIXEDFILEINFO leaves the fields it does not reach at zero.
    for (int i = 0; i < 4; ++i)
      if (at[i] + 4 <= root->size) fields[i] = data.U32(root->offset + at[i]).value_or(0);
  }
  const auto number = [](uint32_t ms, uint32_t ls) {
    return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) + "." +
           std::to_string(ls & 0xFFFF);
  };
  const pe::VersionStrings strings = pe::ReadVersionStrings(data);
  Writer& w = c.w;
  w.Open('{');
  w.Key("file_version").String(number(fields[0], fields[1]));
  w.Key("product_version").String(number(fields[2], fields[3]));
  // Tables of the same key are one object, and a name that one object
  // holds more than once has all its values, in file order.
  w.Key("strings");
  std::vector<std::string_view> keys;
  for (const auto& table : strings.tables) keys.push_back(table.key);
  w.FileObject(keys, [&](const std::vector<size_t>& tables) {
    std::vector<std::string_view> names, values;
    for (const size_t t : tables) {
      for (const auto& [name, value] : strings.tables[t].strings) {
        names.push_back(name);
        values.push_back(value);
      }
    }
    w.FileObject(names, [&](const std::vector<size_t>& same) {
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
  for (const auto& [language, codePage] : strings.translations) w.String(Hex8(uint32_t{language} << 16 | codePage));
  w.Close(']');
  w.Close('}');
  if (strings.damaged) c.Damaged("version", VersionDamage(strings.faultAt));
}

void WriteSections(Context& c, const pe::Image& image) {
  const pe::SectionHeaders headers = pe::ReadSectionHeaders(image);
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
    w.Close('}');
  }
  w.Close(']');
  switch (headers.fault) {
    case pe::SectionHeaders::Fault::None:
      break;
    case pe::SectionHeaders::Fault::Table:
      c.Damaged("sections", DamageAt("Section table is cut short", headers.faultAt));
      break;
    case pe::SectionHeaders::Fault::StringName:
      c.Damaged("sections", DamageAt("Section name is not in the string table", headers.faultAt));
      break;
  }
}

void WriteExports(Context& c, const pe::Image& image) {
  const pe::ExportTable t = pe::ReadExportTable(image);
  Writer& w = c.w;
  w.Key("exports");
  if (!t.present) {
    w.Null();
    return;
  }
  // The names of each table index, in name table order within each.
  std::vector<std::pair<uint32_t, uint32_t>> named;  // index, name
  named.reserve(t.nameIndexes.size());
  for (size_t i = 0; i < t.nameIndexes.size(); ++i) named.emplace_back(t.nameIndexes[i], static_cast<uint32_t>(i));
  std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  w.Open('{');
  w.Key("dll_name").Name(t.dllName);
  w.Key("ordinal_base").Number(t.Base);
  w.Key("entries").Open('[');
  size_t n = 0;
  size_t unmatched = 0;
  for (const pe::ExportTable::Entry& e : t.entries) {
    for (; n < named.size() && named[n].first < e.index; ++n) ++unmatched;
    const auto entry = [&](const uint32_t* name) {
      w.Open('{');
      w.Key("ordinal").Number(uint64_t{t.Base} + e.index);
      if (name != nullptr)
        NameFields(c, t.names[*name]);
      else
        w.Key("name").Null();
      if (e.forwarder == UINT32_MAX) {
        w.Key("rva").Number(e.rva);
        w.Key("forwarder").Null();
      } else {
        w.Key("rva").Null();
        w.Key("forwarder").Name(t.forwarders[e.forwarder]);
      }
      w.Close('}');
    };
    if (n == named.size() || named[n].first != e.index) entry(nullptr);
    for (; n < named.size() && named[n].first == e.index; ++n) entry(&named[n].second);
  }
  unmatched += named.size() - n;
  w.Close(']');
  w.Close('}');

  for (const pe::ExportTable::Damage& d : t.damage) c.Damaged("exports", ExportDamage(d.part, d.at));
  if (unmatched > 0)
    c.Damaged("exports", std::to_string(unmatched) + " export name(s) name no entry of the export address table.");
}

void WriteImports(Context& c, const pe::ImportTable& t, bool delayed) {
  Writer& w = c.w;
  const ImportRows& rows = t.byName;
  size_t r = 0;
  size_t o = 0;
  for (uint32_t d = 0; d < rows.dlls.size(); ++d) {
    w.Open('{');
    w.Key("dll").Name(rows.dlls[d]);
    w.Key("delayed").Bool(delayed);
    w.Key("entries").Open('[');
    for (;;) {
      const bool ordinalHere = o < t.byOrdinal.size() && t.byOrdinal[o].dll == d;
      const bool nameHere = r < rows.size() && rows.dllOf[r] == d;
      if (ordinalHere && (!nameHere || t.byOrdinal[o].before <= r)) {
        w.Open('{');
        w.Key("ordinal").Number(t.byOrdinal[o].ordinal);
        w.Close('}');
        ++o;
      } else if (nameHere) {
        w.Open('{');
        NameFields(c, rows.function(r));
        w.Key("hint").Number(t.hints[r]);
        w.Close('}');
        ++r;
      } else {
        break;
      }
    }
    w.Close(']');
    w.Close('}');
  }
  if (t.fault == pe::ImportTable::Fault::Damaged)
    c.Damaged(delayed ? "delay_imports" : "imports", ImportDamage(delayed, t.faultAt));
}

}  // namespace

JsonReport WriteJsonReport(const std::string& path, const std::string& shownPath, const JsonSink& sink) {
  JsonReport report;
  Writer w(sink);
  w.Open('{');
  w.Key("path").String(shownPath);

  pe::Image image;
  const int err = pe::OpenImage(path, image);
  Demangler demangler(image.bytes.stored());
  Context c{w, report.diagnostics, demangler};
  if (err != 0 && err != ENOEXEC) {
    report.openError = err;
    w.Key("error").Value(Json{{"errno", err}, {"message", OpenErrorText(err)}});
    w.Close('}');
    w.Close('\n');
    return report;
  }
  w.Key("error").Null();
  if (err == ENOEXEC) {
    // No PE signature: the file was opened and closed again.
    report.notPe = NotPeReason(image.headers.signatureFault);
    struct stat st {};
    w.Key("format").Null();
    w.Key("version").Null();
    w.Key("file_date");
    if (::stat(path.c_str(), &st) == 0)
      w.String(FileDate(st.st_mtim));
    else
      w.Null();
  } else {
    const pe::NtHeaders& h = image.headers;
    w.Key("format").String(h.pe32plus ? "PE32+" : "PE32");
    w.Key("machine").Value(Named(h.Machine, pe::MachineName(h.Machine)));
    w.Key("timestamp").Number(h.TimeDateStamp);
    w.Key("characteristics").Value(Flags(h.Characteristics, pe::CharacteristicsFlags(h.Characteristics)));
    w.Key("subsystem").Value(Named(h.Subsystem, pe::SubsystemName(h.Subsystem)));
    w.Key("dll_characteristics").Value(Flags(h.DllCharacteristics, pe::DllCharacteristicsFlags(h.DllCharacteristics)));
    w.Key("image_base").String(Hex(h.ImageBase));
    w.Key("entry_point").String(Hex(h.AddressOfEntryPoint));
    if (h.Magic != pe::optional_header::kMagicPe32 && h.Magic != pe::optional_header::kMagicPe32Plus)
      c.Damaged("headers", "Optional header magic 0x" + HexUpper(h.Magic) + " is neither PE32 nor PE32+.");
    // A flat image's headers may run on into the zeros that follow the file.
    if (!image.flat && h.SectionTable() > image.bytes.size())
      c.Damaged("headers", "The headers end past the end of the file.");
    WriteSections(c, image);
    WriteVersion(c, image);
    w.Key("file_date").String(FileDate(image.bytes.ModifiedTime()));
    WriteExports(c, image);
    w.Key("imports").Open('[');
    WriteImports(c, pe::ReadImportTable(image), false);
    WriteImports(c, pe::ReadDelayImportTable(image), true);
    w.Close(']');
    pe::CloseImage(image);
  }
  w.Key("diagnostics").Open('[');
  for (const JsonDiagnostic& d : report.diagnostics) w.Value(Json{{"where", d.where}, {"message", d.message}});
  w.Close(']');
  w.Close('}');
  w.Close('\n');
  return report;
}

}  // namespace ostrin
