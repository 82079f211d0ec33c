#include "inspect/GetPEFileChars.h"

#include <cstring>

#include "inspect/Pipeline.h"
#include "inspect/FileBytes.h"
#include "inspect/PeImage.h"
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

  FileBytes file;
  if (int err = file.Open(path); err != 0) {
    if (openError != nullptr) *openError = err;
    frm.SetDetailsText("Error " + std::to_string(err) + ": " + std::strerror(err));
    return false;
  }
  // Short files and offsets past the end read as zero bytes: an empty file
  // or a wild e_lfanew simply has no signature.
  const PeHeaders h = ReadPeHeaders(file);
  if (!h.hasSignature) {
    file.Close();
    frm.SetDetailsText(frm.DetailsText() + std::string(kCrLf) + "   No PE signature");
    return false;
  }

  std::string s = GetFileCharsText(h.Characteristics);
  s += kCrLf;
  s += "Base Address: &H";
  s += HexUpper(h.ImageBase);
  // The section names are listed whenever the image declares any data
  // directory. The table is taken to follow the last declared directory,
  // and as many entries are read as the file header says it has.
  if (static_cast<int32_t>(h.NumberOfRvaAndSizes) > 0) {
    s += kCrLf;
    s += "SECTION NAMES:";
    const uint64_t table = h.dataDirectories + 8 * uint64_t{h.NumberOfRvaAndSizes};
    for (uint64_t i = 0; i < h.NumberOfSections; ++i) {
      // Entries past the end of the file would read as blank names, which
      // are not listed: a 100-byte file declaring 65535 sections stops here.
      const uint64_t entry = table + pe::kSectionHeaderSize * i;
      if (entry >= file.size()) break;
      char raw[8];
      file.ReadPadded(entry, raw, sizeof raw);
      std::string name = DecodeAnsi(std::string_view(raw, sizeof raw));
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
