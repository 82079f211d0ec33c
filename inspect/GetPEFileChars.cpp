#include "inspect/GetPEFileChars.h"

#include <cstring>

#include "inspect/Messages.h"
#include "inspect/Pipeline.h"
#include "pe/Image.h"
#include "support/basQuandel.h"

namespace ostrin {

namespace {
// VB's Trim: spaces only, both ends.
std::string TrimSpaces(const std::string& s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}
}  // namespace

bool GetPEFileChars(QuandelWindow& frm, int* openError) {
  frm.SetDetailsText(frm.DetailsText() + std::string(kCrLf) + "FILE CHARACTERISTICS:");
  const std::string path = FullPath(frm.FileFolder(), frm.FileName());

  pe::ByteSource file;
  if (int err = file.Open(path); err != 0) {
    if (openError != nullptr) *openError = err;
    frm.SetDetailsText("Error " + std::to_string(err) + ": " + std::strerror(err));
    return false;
  }
  // Short files and offsets past the end read as zero bytes: an empty file
  // or a wild e_lfanew simply has no signature.
  const pe::NtHeaders h = pe::ReadNtHeaders(file);
  if (!h.hasSignature) {
    file.Close();
    frm.SetDetailsText(frm.DetailsText() + std::string(kCrLf) + "   No PE signature");
    frm.NoteNotPe(NotPeReason(h.signatureFault));
    return false;
  }

  std::string s = GetFileCharsText(h.Characteristics);
  s += kCrLf;
  s += "Base Address: &H";
  s += HexUpper(h.ImageBase);
  // The section names are listed whenever the image declares any data
  // directory; blank names are not listed.
  if (static_cast<int32_t>(h.NumberOfRvaAndSizes) > 0) {
    s += kCrLf;
    s += "SECTION NAMES:";
    for (const auto& raw : pe::SummarySectionNames(file, h)) {
      std::string name = DecodeAnsi(std::string_view(raw.data(), raw.size()));
      for (char& c : name)
        if (c == '\0') c = ' ';
      name = EscapeControls(TrimSpaces(name));
      if (name.empty()) continue;
      s += kCrLf;
      s += "   ";
      s += name;
    }
  }
  file.Close();
  frm.SetDetailsText(frm.DetailsText() + std::string(kCrLf) + s);
  return true;
}

}  // namespace ostrin
