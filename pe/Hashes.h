// The texts that the import hash and the export hash are taken of, built
// the way python3-pefile builds them (get_imphash, get_exphash), which is
// the reference the analysts' databases key on: same names, same order,
// same entries left out, byte for byte. Only the text is built here; the
// digest of it is the caller's.
#pragma once

#include <optional>
#include <string>

#include "pe/Exports.h"
#include "pe/Imports.h"

namespace ostrin::pe {

// "dll.function" for every function the import table (data directory 1;
// the delay-load table does not count) imports, in table order, joined by
// commas: the DLL name in lower case without a ".dll", ".ocx" or ".sys"
// extension, the function's name in lower case, or for an import by
// ordinal the name pefile's ordinal tables give it ("ord123" otherwise).
// As pefile reads the table: names are cut at 512 bytes; a DLL name with a
// byte outside the letters, digits and !#$%&'()-@^_`{}~+,.;=[]\/ is
// "*invalid*", an empty one drops its descriptor; a function name with a
// byte outside the letters, digits and ._?@$()<> is left out, as are empty
// names and ordinal 0; after six DLLs without an entry the table ends; and
// no more than 8192 lookup table entries are read, each one counted twice
// (the lookup table and the import address table). Nothing when no entry
// counts.
std::optional<std::string> ImportHashText(const ImportTable& imports);

// The export names in name pointer table order, in lower case, joined by
// commas, as pefile lists them: names whose export address table slot is
// empty are left out; a name whose ordinal lies past the export address
// table makes the whole list empty; names are cut at 512 bytes and the list
// ends at the first name with a byte outside the letters, digits and
// !"#$%&'()*+,-./:<>?[\]^_`{|}~@, at the eleventh time one name names one
// address, and after 8192 different names. Nothing when no name counts.
std::optional<std::string> ExportHashText(const ExportTable& exports);

}  // namespace ostrin::pe
