// The version resource: the resource tree walk, the VS_VERSIONINFO blocks
// and the four-line summary built from them.
#include <cstdint>
#include <string>

#include "fuzz/FuzzInput.h"
#include "inspect/GetVersionInfo.h"
#include "model/MemoryWindow.h"
#include "pe/Reader.h"
#include "pe/Version.h"
#include "support/basQuandel.h"

using namespace ostrinfuzz;

namespace {

// Values the summary looks up, and paths that walk into every kind of block.
constexpr const char* kQueries[] = {
    "\\",
    "\\VarFileInfo\\Translation",
    "\\StringFileInfo\\040904B0\\CompanyName",
    "\\StringFileInfo\\040904E4\\CompanyName",
    "\\StringFileInfo\\000004B0\\FileVersion",
    "\\StringFileInfo\\040904B0",
    "\\StringFileInfo",
};

// FindVersionResource and VerQueryValue directly, on the bytes in memory:
// whatever they return lies inside the file and inside the VS_VERSIONINFO
// block.
void CheckQueries(const uint8_t* data, size_t size) {
  ostrin::pe::Reader reader;
  if (reader.Open(data, size) != 0) return;
  const ostrin::pe::VersionResource found = ostrin::pe::FindVersionResource(reader, ostrin::pe::kLanguageEnglishUs);
  if (!found.data) return;
  const ostrin::pe::ByteView& vd = *found.data;
  if (vd.size() < ostrin::pe::version_block::kHeaderSize || vd.InSource(0) > size || vd.size() > size - vd.InSource(0))
    Fail("the VS_VERSIONINFO block lies in the file", std::to_string(vd.InSource(0)) + "+" + std::to_string(vd.size()));
  for (const char* q : kQueries) {
    const auto v = ostrin::pe::VerQueryValue(vd, q);
    if (!v) continue;
    if (v->offset > vd.size() || v->size > vd.size() - v->offset)
      Fail("a value lies inside its VS_VERSIONINFO block", q);
    if (!IsUtf8(ostrin::pe::ReadVersionText(vd, *v))) Fail("version text is UTF-8", q);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const InputFile& in = WriteInput(data, size);
  ostrin::MemoryWindow frm;
  ostrin::GetVersionInfo(frm, in.path);
  CheckTextsAreUtf8(frm);

  const std::string& status = frm.VersionText();
  const std::string& details = frm.DetailsText();
  if (details.empty()) {
    if (!status.empty() && !status.starts_with("Error: "))
      Fail("without a summary the status line is empty or an error text", status);
  } else {
    if (!status.empty()) Fail("a summary comes with an empty status line", status);
    if (!details.starts_with("File Version ") || details.find("\r\nProduct Version ") == std::string::npos ||
        details.find("\r\nFile Date: ") == std::string::npos || details.find("\r\nCompany: ") == std::string::npos)
      Fail("the summary has its four lines", details);
  }
  CheckQueries(data, size);
  return 0;
}
