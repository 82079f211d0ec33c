// The whole pick: the four routines and the report, on the input as a file,
// and the same file as ostrin-report --json writes it (the C++ names of its
// tables through the demangler). Besides the sanitizers, it checks what
// must hold for any bytes at all.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "inspect/Pipeline.h"
#include "model/MemoryWindow.h"
#include "pe/ByteSource.h"
#include "pe/Reader.h"
#include "report/Json.h"
#include "report/Report.h"

using namespace ostrinfuzz;

namespace {

constexpr std::string_view kHeading = "\r\nFILE CHARACTERISTICS:\r\n";

bool IsVersionNumber(std::string_view s) {
  // a.b.c.d, each part an unsigned 16-bit number in decimal
  int parts = 0;
  while (true) {
    size_t n = 0;
    unsigned long v = 0;
    while (n < s.size() && n < 6 && s[n] >= '0' && s[n] <= '9') v = v * 10 + static_cast<unsigned long>(s[n++] - '0');
    if (n == 0 || v > 0xFFFF) return false;
    s.remove_prefix(n);
    if (++parts == 4) return s.empty();
    if (s.empty() || s.front() != '.') return false;
    s.remove_prefix(1);
  }
}

// The version summary: empty, or its four lines (the company may hold line
// breaks of its own, so it runs to the end).
void CheckVersionSummary(std::string_view summary) {
  if (summary.empty()) return;
  const auto line = [&](std::string_view label) {
    if (!summary.starts_with(label)) Fail("the version summary has its four lines", summary);
    summary.remove_prefix(label.size());
    const size_t end = summary.find("\r\n");
    if (end == std::string_view::npos) Fail("the version summary has its four lines", summary);
    const std::string_view value = summary.substr(0, end);
    summary.remove_prefix(end + 2);
    return value;
  };
  if (!IsVersionNumber(line("File Version "))) Fail("the file version is a.b.c.d", summary);
  if (!IsVersionNumber(line("Product Version "))) Fail("the product version is a.b.c.d", summary);
  line("File Date: ");
  if (!summary.starts_with("Company: ")) Fail("the version summary ends with the company", summary);
}

// The header summary of a PE: the heading, flag lines, the image base in
// upper-case hex, then the section names if any directory is declared.
void CheckHeaderSummary(std::string_view s) {
  s.remove_prefix(kHeading.size());
  // Flag lines, each ended by CR LF; with no flag set, a bare CR LF.
  const size_t base = s.find("\r\nBase Address: &H");
  if (base == std::string_view::npos) Fail("the header summary names the image base", s);
  for (std::string_view flags = s.substr(0, base); !flags.empty();) {
    if (!flags.starts_with("   ")) Fail("only flag names come before the image base", s);
    const size_t end = flags.find("\r\n");
    flags.remove_prefix(end == std::string_view::npos ? flags.size() : end + 2);
  }
  std::string_view rest = s.substr(base + 18);
  size_t digits = rest.find_first_not_of("0123456789ABCDEF");
  if (digits == std::string_view::npos) digits = rest.size();
  if (digits == 0 || digits > 16) Fail("the image base is 1 to 16 upper-case hex digits", rest);
  rest.remove_prefix(digits);
  if (!rest.empty() && !rest.starts_with("\r\nSECTION NAMES:")) Fail("section names follow the image base", rest);
}

// The --json line, read as a stream of parse events (a tree of a large
// file's line would take hundreds of megabytes under the sanitizer): one
// line of JSON, no object naming a member twice, and a "demangled" only in
// an export or import entry whose "name" is an Itanium name ("_Z...").
class LineCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string fault;  // the first rule broken, empty when none is

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool string(string_t& value) override {
    if (InEntry() && key_ == "name") open_.back().entryName = value;
    return true;
  }
  bool start_object(std::size_t) override {
    open_.push_back({false, Named(), {}, {}});
    return true;
  }
  bool start_array(std::size_t) override {
    open_.push_back({true, Named(), {}, {}});
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool key(string_t& name) override {
    if (!open_.back().members.insert(name).second && fault.empty()) fault = "no object names a member twice: " + name;
    if (name == "demangled" && InEntry() && !open_.back().entryName.starts_with("_Z") && fault.empty())
      fault = "only an Itanium name is demangled: " + open_.back().entryName;
    key_ = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    fault = std::string("--json writes JSON: ") + e.what();
    return false;
  }

 private:
  struct Open {
    bool array;
    std::string name;  // the member that holds it; empty for an array element
    std::set<std::string> members;
    std::string entryName;
  };
  std::string Named() const { return open_.empty() || open_.back().array ? std::string() : key_; }
  // An object in an "entries" array: an export or an import.
  bool InEntry() const {
    return open_.size() >= 2 && !open_.back().array && open_[open_.size() - 2].array &&
           open_[open_.size() - 2].name == "entries";
  }
  std::vector<Open> open_;
  std::string key_;
};

void CheckJson(const InputFile& in, bool digests) {
  std::string line;
  ostrin::WriteJsonReport(
      in.path, in.path, [&line](std::string_view piece) { line.append(piece); }, ostrin::JsonOptions{digests});
  if (line.empty() || line.find('\n') != line.size() - 1) Fail("--json writes one line", line.substr(0, 300));
  LineCheck check;
  nlohmann::json::sax_parse(line, &check);
  if (!check.fault.empty()) Fail(check.fault, line.substr(0, 300));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const InputFile& in = WriteInput(data, size);
  // Inputs of odd size with --digests.
  CheckJson(in, (size & 1) != 0);
  ostrin::MemoryWindow frm(in.folder, in.name);
  const int rc = ostrin::File1_Click(frm);
  if (rc != 0) Fail("a readable regular file opens", std::to_string(rc));

  const std::string report = ostrin::ReportText(frm);
  if (!report.starts_with("vokOstrin: " + in.path + "\r\n**********\r\n"))
    Fail("the report starts with the title line", report.substr(0, 300));
  CheckTextsAreUtf8(frm);
  if (frm.VersionText().starts_with("Error in ")) Fail("no routine lets an exception escape", frm.VersionText());

  const std::string details = frm.DetailsText();
  if (details == std::string(kHeading) + "   No PE signature") {
    if (frm.ExportCount() != 0 || frm.ImportCount() != 0 || frm.ExportsCaption() != ostrin::kExportsCaption ||
        frm.ImportsCaption() != ostrin::kImportsCaption)
      Fail("a file without PE signature lists nothing", report.substr(0, 300));
    return 0;
  }
  // Section names are at most 8 bytes, so the last heading is the real one
  // even when a company name holds the same text.
  const size_t heading = details.rfind(kHeading);
  if (heading == std::string::npos) Fail("the details hold the header summary", details);
  CheckVersionSummary(std::string_view(details).substr(0, heading));
  CheckHeaderSummary(std::string_view(details).substr(heading));

  // The row budgets the readers work under, from the same file.
  ostrin::pe::ByteSource file;
  file.OpenMemory(data, size);
  const uint64_t budget = ostrin::pe::WalkBudget(file).left();
  const uint64_t maxRows = size / 4 + 1;

  const long long declared = CaptionCount(frm.ExportsCaption(), "Exports");
  if (declared < 0 ? frm.ExportsCaption() != ostrin::kExportsCaption || frm.ExportCount() != 0
                   : frm.ExportCount() > static_cast<unsigned long long>(declared))
    Fail("no more export names than the directory declares", frm.ExportsCaption());
  if (frm.ExportCount() > maxRows) Fail("export names are bounded by the file", std::to_string(frm.ExportCount()));
  uint64_t exportBytes = 0;
  for (size_t i = 0; i < frm.ExportCount(); ++i) exportBytes += frm.ExportText(i).size();
  // Decoding may turn one byte into three, showing a control character into four.
  if (exportBytes > 4 * budget) Fail("export names stay within the row budget", std::to_string(exportBytes));

  const long long rows = CaptionCount(frm.ImportsCaption(), "Imports");
  if (rows < 0 ? frm.ImportsCaption() != ostrin::kImportsCaption || frm.ImportCount() != 0
               : frm.ImportCount() != static_cast<unsigned long long>(rows))
    Fail("the imports caption counts the rows listed", frm.ImportsCaption());
  if (frm.ImportCount() > maxRows) Fail("import rows are bounded by the file", std::to_string(frm.ImportCount()));
  // Function names are kept once per row, DLL names once per descriptor.
  uint64_t importBytes = 0;
  for (size_t i = 0; i < frm.ImportCount(); ++i) importBytes += frm.ImportAt(i).function.size();
  if (importBytes > budget) Fail("import rows stay within the row budget", std::to_string(importBytes));
  return 0;
}
