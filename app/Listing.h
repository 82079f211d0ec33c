// What the folder list and the file list read from the file system: the
// subfolders and the matching files of one folder. Qt-free, so the rules
// can be tested without a window. Names are the bytes the file system
// gives; they are only decoded for display.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrin {

// True when `name` matches the wildcard `pattern` ('*' any run, '?' one
// byte), ASCII letters compared without case, so "*.dll" matches
// "KERNEL32.DLL". As on Windows, a name without a dot also matches as if it
// ended in one, so "*.*" matches every name.
bool MatchesPattern(std::string_view name, std::string_view pattern);

// Less-than for names as the lists order them: ASCII case folded, bytes
// compared otherwise. Names equal under it keep their order in a stable sort.
bool NameLess(std::string_view a, std::string_view b);

// Fills `names` with the regular files of `folder` that match `pattern`,
// sorted by NameLess. Dot-files, folders, FIFOs, sockets and devices are
// left out; a symbolic link counts as what it points to. Only names that
// match are stat'ed, and only when the directory entry does not tell the
// type. Returns 0, or the errno value when the folder cannot be read
// (`names` is then empty).
int ListFiles(const std::string& folder, std::string_view pattern, std::vector<std::string>& names);

// Fills `names` with every subfolder of `folder`, sorted by NameLess. On
// Linux a leading dot is a naming habit, not an attribute: dot-folders are
// listed among the others (Wine's prefix is one), only "." and ".." are
// not. A symbolic link to a folder counts as a folder. Returns 0 or the
// errno value, as ListFiles does.
int ListSubfolders(const std::string& folder, std::vector<std::string>& names);

// The folder the browser starts in: Wine's system32 folder under `home`
// when it exists (that is where Windows DLLs live on Linux), else `home`.
std::string StartFolder(const std::string& home);

}  // namespace ostrin
