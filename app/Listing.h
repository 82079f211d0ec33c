// What the folder list and the file list read from the file system: the
// subfolders and the matching files of one folder. Qt-free, so the rules
// can be tested without a window. Names are the bytes the file system
// gives; they are only decoded for display.
#pragma once

#include <future>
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

// A listing of one folder, as ListFiles (with `pattern`) or ListSubfolders
// (`pattern` empty) makes it; `folder` is the path listed, made canonical
// as the folder list shows it.
struct FolderListing {
  std::string folder;
  std::string pattern;
  int err = 0;
  std::vector<std::string> names;
};

// ListFiles and ListSubfolders of `folder`, started on another thread so
// that a window can build its controls meanwhile: a system folder holds
// thousands of DLLs.
std::future<FolderListing> ListFilesAhead(std::string folder, std::string pattern);
std::future<FolderListing> ListSubfoldersAhead(std::string folder);

// The names of `folder` from the listing made ahead when it is of that
// folder and pattern, else from `list` (ListFiles or ListSubfolders, called
// with `names`); the listing ahead is used up either way. Returns 0 or the
// errno value, as the listing does.
template <typename List>
int TakeOrList(std::future<FolderListing>& ahead, const std::string& folder, const std::string& pattern,
               std::vector<std::string>& names, List list) {
  if (ahead.valid()) {
    FolderListing made = ahead.get();
    if (made.folder == folder && made.pattern == pattern) {
      names = std::move(made.names);
      return made.err;
    }
  }
  return list(names);
}

// Fills `names` with the subfolders of `folder` without dot names, sorted
// by NameLess; a symbolic link to a folder counts as a folder. Returns 0 or
// the errno value, as ListFiles does.
int ListSubfolders(const std::string& folder, std::vector<std::string>& names);

// The folder the browser starts in: Wine's system32 folder under `home`
// when it exists (that is where Windows DLLs live on Linux), else `home`.
std::string StartFolder(const std::string& home);

}  // namespace ostrin
