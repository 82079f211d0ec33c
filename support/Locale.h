// The user's language as the resource functions of the platform know it: a
// language identifier (LANGID) made from the POSIX locale.
#pragma once

#include <cstdint>
#include <string_view>

namespace ostrin {

// The LANGID of a POSIX locale name such as "de_DE.UTF-8" or "pt_BR": the
// primary language of its language code, with the sublanguage of its
// territory where the platform has one of its own, else the default one
// (SUBLANG_DEFAULT). English (United States) for "C", "POSIX", an empty
// name and a language the table does not know.
uint16_t LanguageIdOfLocale(std::string_view locale);

// The LANGID of the locale that names the language of messages: LC_ALL,
// else LC_MESSAGES, else LANG, the first that is set and not empty.
uint16_t UserLanguageId();

}  // namespace ostrin
