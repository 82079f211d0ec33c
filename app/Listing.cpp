#include "app/Listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <numeric>

namespace ostrin {

namespace {

unsigned char Fold(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

// Classic backtracking match: remember the last '*' and how much of the
// name it has taken, widen it by one byte on a mismatch. Linear in practice.
bool WildMatch(std::string_view name, std::string_view pattern) {
  size_t n = 0, p = 0;
  size_t star = std::string_view::npos, starName = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      starName = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || Fold(pattern[p]) == Fold(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

enum class Kind { kFile, kFolder, kOther };

// The kind of entry `e`, from d_type when the file system fills it in; a
// link or an unknown type costs one stat of what it names.
Kind KindOf(DIR* dir, const dirent* e) {
  switch (e->d_type) {
    case DT_REG:
      return Kind::kFile;
    case DT_DIR:
      return Kind::kFolder;
    case DT_LNK:
    case DT_UNKNOWN: {
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0) return Kind::kOther;
      if (S_ISREG(st.st_mode)) return Kind::kFile;
      if (S_ISDIR(st.st_mode)) return Kind::kFolder;
      return Kind::kOther;
    }
    default:
      return Kind::kOther;
  }
}

// True for the names that stand for the folder itself and its parent.
bool IsSelfOrParent(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Walks `folder`, handing every entry but "." and ".." to `take`.
template <typename Take>
int ForEachEntry(const std::string& folder, Take take) {
  DirHandle dir(::opendir(folder.c_str()));
  if (!dir) return errno;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) return errno;
    if (IsSelfOrParent(e->d_name)) continue;
    take(dir.get(), e);
  }
}

// Names that differ only in case ("a.dll", "A.dll") are ordered by their
// bytes, so the order never depends on the order of the directory entries.
// Each name is folded once, not on every comparison: a system folder holds
// thousands of DLLs.
void SortNames(std::vector<std::string>& names) {
  // All folded keys in one buffer; the sort moves indices, not strings.
  size_t total = 0;
  for (const std::string& n : names) total += n.size();
  std::string folded(total, '\0');
  auto out = folded.begin();
  for (const std::string& n : names)
    out = std::transform(n.begin(), n.end(), out, [](char c) { return static_cast<char>(Fold(c)); });
  std::vector<std::string_view> keys(names.size());
  for (size_t i = 0, at = 0; i < names.size(); at += names[i].size(), ++i)
    keys[i] = std::string_view(folded).substr(at, names[i].size());
  std::vector<size_t> order(names.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // string_view compares as unsigned char, as NameLess does.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const int c = keys[a].compare(keys[b]);
    return c != 0 ? c < 0 : names[a] < names[b];
  });
  std::vector<std::string> sorted;
  sorted.reserve(names.size());
  for (size_t i : order) sorted.push_back(std::move(names[i]));
  names = std::move(sorted);
}

template <typename Take>
int Collect(const std::string& folder, std::vector<std::string>& names, Take take) {
  names.clear();
  const int err = ForEachEntry(folder, take);
  if (err != 0) {
    names.clear();
    return err;
  }
  SortNames(names);
  return 0;
}

}  // namespace

bool MatchesPattern(std::string_view name, std::string_view pattern) {
  if (WildMatch(name, pattern)) return true;
  if (name.find('.') != std::string_view::npos) return false;
  std::string dotted(name);
  dotted += '.';
  return WildMatch(dotted, pattern);
}

bool NameLess(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return Fold(x) < Fold(y); });
}

int ListFiles(const std::string& folder, std::string_view pattern, std::vector<std::string>& names) {
  return Collect(folder, names, [&](DIR* dir, const dirent* e) {
    // Dot-files stay hidden. Match first: a folder of thousands of files is
    // listed without a stat for the names that the pattern rules out.
    if (e->d_name[0] == '.' || !MatchesPattern(e->d_name, pattern)) return;
    if (KindOf(dir, e) == Kind::kFile) names.emplace_back(e->d_name);
  });
}

int ListSubfolders(const std::string& folder, std::vector<std::string>& names) {
  return Collect(folder, names, [&](DIR* dir, const dirent* e) {
    if (KindOf(dir, e) == Kind::kFolder) names.emplace_back(e->d_name);
  });
}

std::string StartFolder(const std::string& home) {
  std::string wine = home;
  if (wine.empty() || wine.back() != '/') wine += '/';
  wine += ".wine/drive_c/windows/system32";
  struct stat st {};
  if (::stat(wine.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return wine;
  return home;
}

}  // namespace ostrin
