// A pick in the file list: the full path, the title, the emptied window and
// the routines in order; and the report read back from the window.
#include <gtest/gtest.h>

#include <algorithm>

#include "inspect/Pipeline.h"
#include "model/MemoryWindow.h"
#include "report/Report.h"
#include "support/pe_builder.h"
#include "support/test_files.h"

using namespace ostrin;
using ostrintest::Pick;
using ostrintest::SplitCrLf;
using ostrintest::TempDir;
using petest::PeBuilder;
using petest::VersionInfo;

// Checks a pick from file name to finished report. FullPath joins folder and name, File1_Click
// fills a MemoryWindow with title, details and the two lists, and ReportText turns that window
// into lines ending in CRLF. The window is the state the routines share, so the tests pick first
// and then read it back, or set its texts by hand and run ReportText alone. A second pick on the
// same window must leave none of the first one's rows or counts, and control characters from the
// picked file must come out as visible escapes.
TEST(FullPath, ExactlyOneSlashBetweenFolderAndName) {
  EXPECT_EQ(FullPath("/usr/lib", "a.dll"), "/usr/lib/a.dll");
  EXPECT_EQ(FullPath("/usr/lib/", "a.dll"), "/usr/lib/a.dll");
  EXPECT_EQ(FullPath("/", "a.dll"), "/a.dll");
  EXPECT_EQ(FullPath("", "a.dll"), "/a.dll");
}

TEST(File1_Click, APePickFillsTheWindow) {
  TempDir dir;
  const std::string path = dir.Write("two.dll", PeBuilder()
                                                    .characteristics(0x2102)
                                                    .section(".text", {1})
                                                    .exports({"Alpha", "Beta"})
                                                    .imports({{"KERNEL32.dll", {{"Sleep"}, {"ExitProcess"}}}})
                                                    .build()
                                                    .bytes);
  const MemoryWindow frm = Pick(path);
  EXPECT_EQ(frm.Caption(), "vokOstrin: " + path);
  // No version resource: the summary is appended to an empty text, so the
  // details start with an empty line.
  EXPECT_TRUE(frm.DetailsText().starts_with("\r\nFILE CHARACTERISTICS:\r\n   EXECUTABLE_IMAGE\r\n"));
  EXPECT_EQ(frm.ExportsCaption(), "Exports: 2");
  EXPECT_EQ(frm.Exports(), (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(frm.ImportsCaption(), "Imports: 2");
  // Stops the test here on a wrong count, because the next checks index row 1.
  ASSERT_EQ(frm.ImportCount(), 2u);
  // Rows keep the order of the import list: Sleep is row 0 and ExitProcess row 1, and the row
  // carries its own DLL name.
  EXPECT_EQ(frm.ImportAt(1).function, "ExitProcess");
  EXPECT_EQ(frm.ImportAt(1).dll, "KERNEL32.dll");
}

TEST(File1_Click, ANonPePickEmptiesWhatTheLastPickShowed) {
  TempDir dir;
  const std::string pe = dir.Write(
      "a.dll", PeBuilder().section(".text", {1}).exports({"Alpha"}).imports({{"K.dll", {{"F"}}}}).build().bytes);
  const std::string text = dir.Write("notes.txt", std::string("just text\n"));
  MemoryWindow frm(dir.path().string(), "a.dll");
  File1_Click(frm);
  // Proves the first pick listed something; otherwise the zero counts below would hold even if
  // nothing were ever emptied.
  ASSERT_EQ(frm.ExportCount(), 1u);
  // The folder now ends in a slash, unlike the one given to the constructor, yet the expected
  // caption has a single slash before the name.
  frm.SelectFile(dir.path().string() + "/", "notes.txt");
  // A file that is not a PE image is no error: the result is 0 and the details text says what was
  // found.
  EXPECT_EQ(File1_Click(frm), 0);
  EXPECT_EQ(frm.Caption(), "vokOstrin: " + text);
  EXPECT_TRUE(frm.DetailsText().ends_with("\r\nFILE CHARACTERISTICS:\r\n   No PE signature"));
  EXPECT_EQ(frm.ExportCount(), 0u);
  EXPECT_EQ(frm.ImportCount(), 0u);
  // The captions go back with the lists: they never count another file's rows.
  EXPECT_EQ(frm.ExportsCaption(), "Exports");
  EXPECT_EQ(frm.ImportsCaption(), "Imports");
}

TEST(File1_Click, AFileThatCannotBeOpenedLeavesTheWindowUsable) {
  TempDir dir;
  MemoryWindow frm(dir.path().string(), "gone.dll");
  // The result is the errno value of the failed open. ENOENT is 2, the number shown in the details
  // text.
  EXPECT_EQ(File1_Click(frm), ENOENT);
  EXPECT_EQ(frm.DetailsText(), "Error 2: No such file or directory");
  EXPECT_EQ(frm.ExportCount(), 0u);
  EXPECT_EQ(frm.ImportCount(), 0u);
  // The title names the picked path even though nothing could be read from it.
  EXPECT_EQ(frm.Caption(), "vokOstrin: " + dir.path().string() + "/gone.dll");
}

TEST(ReportText, ANewWindowGivesSevenLines) {
  const MemoryWindow frm;
  // The seven lines are the title, a rule, the empty details, a rule, the exports caption, a rule
  // and the imports caption. Empty details still take a line of their own.
  EXPECT_EQ(ReportText(frm), "vokOstrin\r\n**********\r\n\r\n**********\r\nExports\r\n**********\r\nImports\r\n");
}

TEST(ReportText, CopiesTitleDetailsAndBothListsInOrder) {
  MemoryWindow frm;
  frm.SetCaption("vokOstrin: /x/a.dll");
  frm.SetDetailsText("line 1\r\nline 2");
  frm.SetVersionText("No export directory.");  // the status line is never copied
  frm.SetExportsCaption("Exports: 2");
  frm.AddExports(ostrintest::NamesOf({"Alpha", "Beta"}));
  frm.SetImportsCaption("Imports: 3");
  frm.AddImports(ostrintest::ImportRowsOf({{"Sleep", "KERNEL32.dll"}, {"printf", "msvcrt.dll"}, {"Orphan", ""}}));
  // The CRLF inside the details text makes two lines, an import without a DLL keeps its empty
  // parentheses, and the last empty string is what follows the final CRLF.
  EXPECT_EQ(SplitCrLf(ReportText(frm)),
            (std::vector<std::string>{"vokOstrin: /x/a.dll", "**********", "line 1", "line 2", "**********",
                                      "Exports: 2", "Alpha", "Beta", "**********", "Imports: 3", "Sleep (KERNEL32.dll)",
                                      "printf (msvcrt.dll)", "Orphan ()", ""}));
}

TEST(Report, NoTextFromTheFileOrItsNameCanBreakOrForgeALine) {
  // Export, import, DLL and section names, a version string and the file's
  // own name, each with control characters; an export name that would
  // otherwise add a second import list to the report.
  const std::string forged = "Real\r\n**********\r\nImports: 1\r\nForgedFunction (forged.dll)";
  VersionInfo v;
  v.stringTables = {{"040904b0", {{"CompanyName", u"Evil\r\nCorp"}}}};
  v.translation = {{{0x409, 0x4B0}}};
  TempDir dir;
  const std::string path = dir.Write("two\nlines.dll", PeBuilder()
                                                           .section(std::string(".t\x01x\x7F", 5), {1})
                                                           .exports({forged})
                                                           .imports({{"evil\x1B.dll", {{"Get\tIt"}}}})
                                                           .version(v)
                                                           .build()
                                                           .bytes);
  const MemoryWindow frm = Pick(path);
  const std::vector<std::string> lines = SplitCrLf(ReportText(frm));
  // The doubled backslash makes four visible characters, \x0A, in place of the one newline byte in
  // the name on disk.
  const std::string shownPath = dir.path().string() + "/two\\x0Alines.dll";
  EXPECT_EQ(frm.Caption(), "vokOstrin: " + shownPath);
  const std::vector<std::string> expectedEnd = {
      "**********", "Exports: 1", "Real\\x0D\\x0A**********\\x0D\\x0AImports: 1\\x0D\\x0AForgedFunction (forged.dll)",
      "**********", "Imports: 1", "Get\\x09It (evil\\x1B.dll)",
      "",
  };
  // Keeps the subtraction from end() below within the vector.
  ASSERT_GT(lines.size(), expectedEnd.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(expectedEnd.size()), lines.end()),
            expectedEnd);
  EXPECT_EQ(lines[0], "vokOstrin: " + shownPath);
  EXPECT_EQ(lines[1], "**********");
  EXPECT_EQ(lines[5], "Company: Evil\\x0D\\x0ACorp");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "   .t\\x01x\\x7F"), lines.end());
  // Three rules belong to the report itself. A line break let through from the forged export name
  // would put a fourth on a line of its own.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "**********"), 3);
}
