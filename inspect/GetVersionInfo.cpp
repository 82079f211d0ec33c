#include "inspect/GetVersionInfo.h"

#include <locale.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "inspect/PeImage.h"
#include "inspect/VersionResource.h"
#include "support/basQuandel.h"

namespace ostrin {

namespace {

// Language 1033 (English, United States) with code page 1200 (Unicode): the
// string table looked up when the version resource has no translation table.
constexpr uint16_t kDefaultLanguage = 0x0409;
constexpr uint16_t kDefaultCodePage = 0x04B0;

// VS_FIXEDFILEINFO byte offsets.
constexpr size_t kFileVersionMS = 8;
constexpr size_t kFileVersionLS = 12;
constexpr size_t kProductVersionMS = 16;
constexpr size_t kProductVersionLS = 20;

// Releases the image on every way out of GetVersionInfo; the version
// summary reports no failure to close a file it only read.
struct ImageRelease {
  LoadedImage& image;
  ~ImageRelease() {
    int ignored = 0;
    UnMapAndLoad(image, ignored);
  }
};

uint32_t FieldAt(const std::array<unsigned char, res::kFixedFileInfoSize>& rec, size_t off) {
  return uint32_t{rec[off]} | uint32_t{rec[off + 1]} << 8 | uint32_t{rec[off + 2]} << 16 | uint32_t{rec[off + 3]} << 24;
}

// "a.b.c.d": the halves of MS, then of LS, each unsigned 16 bits.
std::string VersionNumber(uint32_t ms, uint32_t ls) {
  return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) + "." +
         std::to_string(ls & 0xFFFF);
}

std::string Hex4(uint16_t v) {
  std::string digits = HexUpper(v);
  return std::string(4 - digits.size(), '0') + digits;
}

// The modification time in local time, in the short date and time format of
// the locale the environment names (LC_ALL, LC_TIME, LANG). That locale is
// opened here rather than taken from the process, so the window and the
// command line, which never calls setlocale, show the same text; with no
// locale set (C/POSIX) it reads MM/DD/YY HH:MM:SS.
std::string FileDate(const struct timespec& mtime) {
  tzset();  // take up a changed TZ: localtime_r alone need not
  struct tm local {};
  if (localtime_r(&mtime.tv_sec, &local) == nullptr) return {};
  locale_t loc = newlocale(LC_TIME_MASK, "", nullptr);
  if (loc == nullptr) loc = newlocale(LC_TIME_MASK, "C", nullptr);
  if (loc == nullptr) return {};
  char buf[256];
  const size_t n = strftime_l(buf, sizeof buf, "%x %X", &local, loc);
  freelocale(loc);
  // Locales outside UTF-8 write their own byte encoding.
  return DecodeAnsi(std::string_view(buf, n));
}

}  // namespace

// The version data is read from the file itself. Its failures show as the
// system error text of:
//   - open's own errno when the file cannot be opened (ENOENT, EACCES,
//     EISDIR), or ENOEXEC "Exec format error" when it has no "PE\0\0";
//   - kErrorNoVersionResource when there is no resource directory or no
//     version resource in it;
//   - kErrorDamagedVersionResource when the resource tree or the
//     VS_VERSIONINFO header is damaged or cut short by the end of the file.
void GetVersionInfo(QuandelWindow& frm, const std::string& sFQName) {
  // Size and read: find the version data, or say why there is none.
  LoadedImage image;
  int lastError = 0;
  if (!MapAndLoad(sFQName, image, lastError)) {
    frm.SetVersionText(GetAPIErrorText(lastError));
    return;
  }
  ImageRelease release{image};
  VersionData data;
  lastError = FindVersionResource(image, data);
  if (lastError != 0) {
    frm.SetVersionText(GetAPIErrorText(lastError));
    return;
  }
  const FileBytes& file = image.file;

  // Root record: a value shorter than VS_FIXEDFILEINFO leaves the fields it
  // does not reach at zero.
  const auto root = VerQueryValue(file, data, "\\");
  if (!root) return;
  std::array<unsigned char, res::kFixedFileInfoSize> rec{};
  file.Read(root->offset, rec.data(), static_cast<size_t>(std::min<uint64_t>(root->size, rec.size())));

  std::string text = "File Version ";
  text += VersionNumber(FieldAt(rec, kFileVersionMS), FieldAt(rec, kFileVersionLS));
  text += kCrLf;
  text += "Product Version ";
  text += VersionNumber(FieldAt(rec, kProductVersionMS), FieldAt(rec, kProductVersionLS));
  text += kCrLf;
  text += "File Date: ";
  text += FileDate(file.ModifiedTime());

  // Translation: the first pair with language 1033, else the last pair; a
  // table without a whole pair leaves 0 / 0.
  uint16_t language = kDefaultLanguage;
  uint16_t codePage = kDefaultCodePage;
  if (const auto table = VerQueryValue(file, data, "\\VarFileInfo\\Translation")) {
    language = 0;
    codePage = 0;
    for (uint64_t i = 0; i < table->size / 4; ++i) {
      language = file.U16Padded(table->offset + 4 * i);
      codePage = file.U16Padded(table->offset + 4 * i + 2);
      if (language == kDefaultLanguage) break;
    }
  }

  // A resource without CompanyName under the chosen key still shows its
  // version and date lines, with an empty company.
  const std::string key = "\\StringFileInfo\\" + Hex4(language) + Hex4(codePage) + "\\CompanyName";
  std::string company;
  if (const auto value = VerQueryValue(file, data, key))
    company = EscapeControls(ReadVersionText(file, *value));
  else
    frm.SetVersionText("");

  text += kCrLf;
  text += "Company: ";
  text += company;
  frm.SetDetailsText(text);
}

}  // namespace ostrin
