#include "inspect/GetVersionInfo.h"

#include <locale.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "inspect/Messages.h"
#include "pe/Image.h"
#include "pe/Layout.h"
#include "pe/Version.h"
#include "support/Locale.h"
#include "support/basQuandel.h"

namespace ostrin {

namespace {

// Language 1033 (English, United States) with code page 1200 (Unicode): the
// string table looked up when the version resource has no translation table.
constexpr uint16_t kDefaultLanguage = 0x0409;
constexpr uint16_t kDefaultCodePage = 0x04B0;

// The modification time in local time, in the short date and time format of
// the locale the environment names (LC_ALL, LC_TIME, LANG). That locale is
// opened here rather than taken from the process, so the window and the
// command line, which never calls setlocale, show the same text; with no
// locale set (C/POSIX) it reads MM/DD/YY HH:MM:SS.
std::string FileDate(const struct timespec& mtime) {
  struct tm local {};
  if (!LocalTime(mtime, local)) return {};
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
  // Size and read: find the version data, or say why there is none. The
  // version summary reports no failure to close a file it only read.
  pe::Reader reader;
  if (const int err = reader.Open(sFQName); err != 0) {
    frm.SetVersionText(GetAPIErrorText(err));
    return;
  }
  const pe::VersionResource found = pe::FindVersionResource(reader, UserLanguageId());
  if (!found.damage.empty()) {
    frm.SetVersionText(GetAPIErrorText(kErrorDamagedVersionResource));
    frm.NoteDamage(DamageText(found.damage.front()));
    return;
  }
  if (!found.data) {
    frm.SetVersionText(GetAPIErrorText(kErrorNoVersionResource));
    return;
  }
  const pe::ByteView& data = *found.data;

  const auto fixed = pe::ReadFixedFileInfo(data);
  if (!fixed) return;
  std::string text = "File Version ";
  text += DottedVersion(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
  text += kCrLf;
  text += "Product Version ";
  text += DottedVersion(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
  text += kCrLf;
  text += "File Date: ";
  text += FileDate(reader.bytes().ModifiedTime());

  // Translation: the first pair with language 1033, else the last pair; a
  // table without a whole pair leaves 0 / 0.
  uint16_t language = kDefaultLanguage;
  uint16_t codePage = kDefaultCodePage;
  if (const auto table = pe::VerQueryValue(data, "\\VarFileInfo\\Translation")) {
    language = 0;
    codePage = 0;
    for (uint64_t i = 0; i < table->size / 4; ++i) {
      language = data.U16Padded(table->offset + 4 * i);
      codePage = data.U16Padded(table->offset + 4 * i + 2);
      if (language == kDefaultLanguage) break;
    }
  }

  // A resource without CompanyName under the chosen key still shows its
  // version and date lines, with an empty company.
  const std::string key = "\\StringFileInfo\\" + HexDigits(language, 4) + HexDigits(codePage, 4) + "\\CompanyName";
  std::string company;
  if (const auto value = pe::VerQueryValue(data, key))
    company = EscapeControls(pe::ReadVersionText(data, *value));
  else
    frm.SetVersionText("");

  text += kCrLf;
  text += "Company: ";
  text += company;
  frm.SetDetailsText(text);
}

}  // namespace ostrin
