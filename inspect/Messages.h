// The words for what can be wrong with a picked file: a table that is
// damaged, a file that is no PE image, a file that cannot be opened. The
// window's notes of damage, ostrin-report's standard error and the JSON
// diagnostics all take their text from here, so the same fault reads the
// same wherever it is named.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pe/Exports.h"
#include "pe/Image.h"

namespace ostrin {

// "<what> (at 0x<offset>).": `at` is where the damage lies, the file offset
// or, when the RVA maps nowhere, the RVA.
std::string DamageAt(std::string_view what, uint64_t at);

// A damaged part of the export directory.
std::string ExportDamage(pe::ExportTable::Part part, uint64_t at);
// A damaged import table, or delay-load import table.
std::string ImportDamage(bool delayed, uint64_t at);
// A damaged version resource: where, when the reader knows it.
std::string VersionDamage(std::optional<uint64_t> at = std::nullopt);

// Why a file is no PE image, in a few words ("no MZ header", "no PE
// signature"); empty for SignatureFault::None.
std::string NotPeReason(pe::SignatureFault fault);

// What to tell a person about a file that could not be opened: "not a
// regular file" when Open refused it for its type, else the system's text
// for `err`.
std::string OpenErrorText(int err);

}  // namespace ostrin
