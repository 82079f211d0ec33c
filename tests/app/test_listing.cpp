// What the folder and file lists read from the file system: the wildcard
// rule, the order of names, which entries count as files and folders, and
// the start folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/Listing.h"
#include "support/test_files.h"

using namespace ostrin;
using ostrintest::TempDir;
namespace fs = std::filesystem;

namespace {

struct PatternCase {
  const char* name;
  const char* pattern;
  bool matches;
};

class MatchesPatternTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(MatchesPatternTest, Matches) {
  const PatternCase& c = GetParam();
  EXPECT_EQ(MatchesPattern(c.name, c.pattern), c.matches) << c.name << " vs " << c.pattern;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MatchesPatternTest,
    ::testing::Values(
        // Letters match without case, both ways.
        PatternCase{"KERNEL32.DLL", "*.dll", true}, PatternCase{"kernel32.dll", "*.DLL", true},
        PatternCase{"Mixed.DlL", "*.dll", true},
        // The extension must match whole.
        PatternCase{"a.dllx", "*.dll", false}, PatternCase{"a.dl", "*.dll", false}, PatternCase{"dll", "*.dll", false},
        PatternCase{"a.exe", "*.dll", false},
        // A name without a dot matches as if it ended in one: "*.*" is everything.
        PatternCase{"README", "*.*", true}, PatternCase{"a.b.c", "*.*", true}, PatternCase{"noext", "*.", true},
        PatternCase{"README", "*.txt", false}, PatternCase{"a.txt", "*.", false},
        // '?' is exactly one byte; '*' any run, also empty, backtracking.
        PatternCase{"x.dll", "?.dll", true}, PatternCase{"xy.dll", "?.dll", false}, PatternCase{"abc", "a*c", true},
        PatternCase{"ac", "a*c", true}, PatternCase{"abd", "a*c", false}, PatternCase{"aXbXbXc", "a*b*c", true},
        PatternCase{"aXbXbX", "a*b*c", false},
        // Bytes above ASCII compare exactly.
        PatternCase{"\xC3\xA9.dll", "\xC3\xA9.*", true}, PatternCase{"\xC3\x89.dll", "\xC3\xA9.*", false}));

TEST(NameLess, FoldsAsciiCaseOnly) {
  EXPECT_TRUE(NameLess("a.dll", "B.dll"));
  EXPECT_TRUE(NameLess("A.dll", "b.dll"));
  EXPECT_FALSE(NameLess("b.dll", "A.dll"));
  // Equal without case: neither is less, so a stable sort keeps their order.
  EXPECT_FALSE(NameLess("ABC", "abc"));
  EXPECT_FALSE(NameLess("abc", "ABC"));
  // '_' (0x5F) sits between the upper and lower case letters in bytes.
  EXPECT_TRUE(NameLess("_init", "abort"));
  EXPECT_FALSE(NameLess("Zeta", "_init"));
  EXPECT_TRUE(NameLess("ab", "abc"));
}

// A folder holding every kind of entry the lists must tell apart.
class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path d = dir_.path();
    for (const char* f : {"a.dll", "B.DLL", "c.Dll", "notes.txt", "README", ".hidden.dll", "zz.DLL", "ZZ.dll"})
      std::ofstream(d / f) << "x";
    fs::create_directory(d / "sub.dll");
    fs::create_directory(d / "Folder");
    fs::create_directory(d / ".git");
    fs::create_symlink("a.dll", d / "link.dll");
    fs::create_symlink("missing.dll", d / "dead.dll");
    fs::create_symlink("sub.dll", d / "dirlink");
    fs::create_symlink("/dev/null", d / "null.dll");
    ASSERT_EQ(::mkfifo((d / "pipe.dll").c_str(), 0600), 0);
    const int s = ostrintest::BoundUnixSocket((d / "sock.dll").string());
    ASSERT_GE(s, 0);
    ::close(s);
  }

  std::string Folder() const { return dir_.path().string(); }
  TempDir dir_;
};

TEST_F(ListingTest, FilesAreRegularMatchingAndSortedWithoutCase) {
  std::vector<std::string> names;
  ASSERT_EQ(ListFiles(Folder(), "*.dll", names), 0);
  // Links count as what they name; ZZ/zz differ only in case and fall back
  // to byte order, so the order never depends on the directory.
  EXPECT_EQ(names, (std::vector<std::string>{"a.dll", "B.DLL", "c.Dll", "link.dll", "ZZ.dll", "zz.DLL"}));

  ASSERT_EQ(ListFiles(Folder(), "*.*", names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"a.dll", "B.DLL", "c.Dll", "link.dll", "notes.txt", "README", "ZZ.dll",
                                             "zz.DLL"}));
}

TEST_F(ListingTest, SubfoldersIncludeDotFoldersInNameOrderAndFollowLinks) {
  fs::create_directory(dir_.path() / ".Wine");
  fs::create_directory(dir_.path() / "..odd");
  fs::create_directory(dir_.path() / "_under");
  std::vector<std::string> names;
  ASSERT_EQ(ListSubfolders(Folder(), names), 0);
  // '.' (0x2E) sorts before digits and letters, '_' between them; "." and
  // ".." are never listed.
  EXPECT_EQ(names, (std::vector<std::string>{"..odd", ".git", ".Wine", "_under", "dirlink", "Folder", "sub.dll"}));
}

TEST_F(ListingTest, AFolderThatCannotBeReadGivesItsErrnoAndNoNames) {
  std::vector<std::string> names{"stale"};
  EXPECT_EQ(ListFiles(Folder() + "/gone", "*.*", names), ENOENT);
  EXPECT_TRUE(names.empty());
  names = {"stale"};
  EXPECT_EQ(ListSubfolders(Folder() + "/notes.txt", names), ENOTDIR);
  EXPECT_TRUE(names.empty());
  if (::geteuid() != 0) {
    // Root reads every folder, so the permission case only runs as a user.
    ::chmod((dir_.path() / "Folder").c_str(), 0);
    EXPECT_EQ(ListFiles(Folder() + "/Folder", "*.*", names), EACCES);
    ::chmod((dir_.path() / "Folder").c_str(), 0700);
  }
}

TEST(ListFiles, TenThousandFilesAreListedWholeAndSorted) {
  TempDir dir;
  std::vector<std::string> made;
  for (int i = 0; i < 10000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%05d.%s", i % 2 ? "Lib" : "lib", 9999 - i, i % 3 ? "dll" : "txt");
    made.emplace_back(name);
    std::ofstream(dir.path() / name);
  }
  std::vector<std::string> names;
  ASSERT_EQ(ListFiles(dir.path().string(), "*.*", names), 0);
  EXPECT_EQ(names.size(), made.size());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(),
                             [](const std::string& a, const std::string& b) { return NameLess(a, b); }));
  std::sort(made.begin(), made.end());
  std::vector<std::string> listed = names;
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, made);
}

TEST(StartFolder, WineSystem32WhenItIsAFolderElseHome) {
  TempDir home;
  const std::string h = home.path().string();
  EXPECT_EQ(StartFolder(h), h);
  fs::create_directories(home.path() / ".wine/drive_c/windows");
  std::ofstream(home.path() / ".wine/drive_c/windows/system32") << "not a folder";
  EXPECT_EQ(StartFolder(h), h);
  fs::remove(home.path() / ".wine/drive_c/windows/system32");
  fs::create_directory(home.path() / ".wine/drive_c/windows/system32");
  EXPECT_EQ(StartFolder(h), h + "/.wine/drive_c/windows/system32");
  EXPECT_EQ(StartFolder(h + "/"), h + "/.wine/drive_c/windows/system32");
}

}  // namespace
