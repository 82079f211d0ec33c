/*
 * Turns a POSIX locale name into a LANGID, which holds the primary language in its low 10 bits and
 * the sublanguage above them. UserLanguageId takes the name from the environment and hands it to
 * LanguageIdOfLocale, which tries the whole language_TERRITORY first, then the language code
 * alone, and falls back to English (United States).
 */
#include "support/Locale.h"

#include <cstdlib>
#include <string>

namespace ostrin {

namespace {

constexpr uint16_t kEnglishUs = 0x0409;
constexpr uint16_t kSublangDefault = 1;

struct Primary {
  std::string_view code;  // ISO 639-1
  uint16_t id;            // the primary language of the LANGID
};
// The primary languages of the LANGIDs, by ISO 639 code.
constexpr Primary kPrimaries[] = {
    {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06}, {"de", 0x07}, {"el", 0x08},
    {"en", 0x09}, {"es", 0x0A}, {"fi", 0x0B}, {"fr", 0x0C}, {"he", 0x0D}, {"hu", 0x0E}, {"is", 0x0F}, {"it", 0x10},
    {"ja", 0x11}, {"ko", 0x12}, {"nl", 0x13}, {"nb", 0x14}, {"no", 0x14}, {"pl", 0x15}, {"pt", 0x16}, {"rm", 0x17},
    {"ro", 0x18}, {"ru", 0x19}, {"hr", 0x1A}, {"sk", 0x1B}, {"sq", 0x1C}, {"sv", 0x1D}, {"th", 0x1E}, {"tr", 0x1F},
    {"ur", 0x20}, {"id", 0x21}, {"uk", 0x22}, {"be", 0x23}, {"sl", 0x24}, {"et", 0x25}, {"lv", 0x26}, {"lt", 0x27},
    {"fa", 0x29}, {"vi", 0x2A}, {"hy", 0x2B}, {"az", 0x2C}, {"eu", 0x2D}, {"mk", 0x2F}, {"af", 0x36}, {"ka", 0x37},
    {"fo", 0x38}, {"hi", 0x39}, {"ms", 0x3E}, {"kk", 0x3F}, {"sw", 0x41}, {"uz", 0x43}, {"bn", 0x45}, {"ta", 0x49},
    {"gl", 0x56}, {"cy", 0x52}, {"ga", 0x3C}, {"nn", 0x14}, {"sr", 0x1A}, {"bs", 0x1A},
};

struct Territory {
  std::string_view locale;  // language_TERRITORY
  uint16_t id;              // the whole LANGID
};
// Territories whose sublanguage is not the default one of their language.
constexpr Territory kTerritories[] = {
    {"ar_IQ", 0x0801}, {"ar_EG", 0x0C01}, {"ar_LY", 0x1001}, {"ar_DZ", 0x1401}, {"ar_MA", 0x1801}, {"ar_TN", 0x1C01},
    {"ar_OM", 0x2001}, {"ar_YE", 0x2401}, {"ar_SY", 0x2801}, {"ar_JO", 0x2C01}, {"ar_LB", 0x3001}, {"ar_KW", 0x3401},
    {"ar_AE", 0x3801}, {"ar_BH", 0x3C01}, {"ar_QA", 0x4001}, {"zh_TW", 0x0404}, {"zh_CN", 0x0804}, {"zh_HK", 0x0C04},
    {"zh_SG", 0x1004}, {"zh_MO", 0x1404}, {"de_CH", 0x0807}, {"de_AT", 0x0C07}, {"de_LU", 0x1007}, {"de_LI", 0x1407},
    {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009}, {"en_NZ", 0x1409}, {"en_IE", 0x1809}, {"en_ZA", 0x1C09},
    {"en_IN", 0x4009}, {"es_MX", 0x080A}, {"es_ES", 0x0C0A}, {"es_AR", 0x2C0A}, {"es_CL", 0x340A}, {"es_CO", 0x240A},
    {"fr_BE", 0x080C}, {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C}, {"fr_LU", 0x140C}, {"it_CH", 0x0810}, {"nl_BE", 0x0813},
    {"nn_NO", 0x0814}, {"pt_BR", 0x0416}, {"pt_PT", 0x0816}, {"sv_FI", 0x081D}, {"sr_RS", 0x241A}, {"bs_BA", 0x141A},
    {"ms_BN", 0x083E},
};

}  // namespace

uint16_t LanguageIdOfLocale(std::string_view locale) {
  // language[_TERRITORY][.codeset][@modifier]
  const size_t end = locale.find_first_of(".@");
  // Cuts at whichever mark comes first: "sr_RS@latin" and "sr_RS.UTF-8@latin" both become "sr_RS".
  if (end != std::string_view::npos) locale = locale.substr(0, end);
  // Must come before the look-up by code, which would give these locales the default sublanguage.
  // "de_AT" ends here with 0x0C07; "de_DE" is not in the table and goes on.
  for (const Territory& t : kTerritories)
    if (t.locale == locale) return t.id;
  // Without an underscore find gives npos and substr keeps the whole name, so "fr" ends as "fr_FR"
  // does.
  const std::string_view code = locale.substr(0, locale.find('_'));
  // For "de" this gives 1 << 10 | 0x07 = 0x0407. "C" and "POSIX" match no code and fall through.
  for (const Primary& p : kPrimaries)
    if (p.code == code) return static_cast<uint16_t>(kSublangDefault << 10 | p.id);
  return kEnglishUs;
}

uint16_t UserLanguageId() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so the next name in the list decides.
    if (value != nullptr && *value != '\0') return LanguageIdOfLocale(value);
  }
  return kEnglishUs;
}

}  // namespace ostrin
