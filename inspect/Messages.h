// The words for what can be wrong with a picked file: a table that is
// damaged, a file that is no PE image, a file that cannot be opened. The
// window's notes of damage, ostrin-report's standard error and the JSON
// diagnostics all take their text from here, so the same fault reads the
// same wherever it is named.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pe/Damage.h"
#include "pe/Image.h"

namespace ostrin {

// The words for a damaged table: what is wrong, then where, as
// "<what> (at 0x<address>)." for a damage that says where (a file offset,
// an RVA or an offset in the version data: the table's reader says which),
// and for damage met more than once, how often: "<what> (at 0x...), 3 times.".
std::string DamageText(const pe::Damage& damage);

// Why a file is no PE image, in a few words ("no MZ header", "no PE
// signature"); empty for SignatureFault::None.
std::string NotPeReason(pe::SignatureFault fault);

// What to tell a person about a file that could not be opened: "not a
// regular file" when Open refused it for its type, else the system's text
// for `err`.
std::string OpenErrorText(int err);

}  // namespace ostrin
