// Using the window through its controls: browsing drives, folders and the
// check box; picking files with the mouse and the keyboard; dropping files
// and folders on the window; the file list following the disk; column
// clicks; the report and "Copy To Clipboard".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/Browser.h"
#include "app/ListView.h"
#include "app/frmQuandel.h"
#include "model/MemoryWindow.h"
#include "report/Report.h"
#include "window_support.h"

using namespace ostrin;
using apptest::AnswerMessageBox;
using apptest::Control;
using apptest::Eventually;
using apptest::Names;
using apptest::Read;
using apptest::Shown;
using apptest::SortedStably;
using apptest::TempHome;
namespace fs = std::filesystem;

namespace {

// Reads the model, not the painted rows, so entries scrolled out of sight are included. Positions
// in the result are model rows, which OpenFolder relies on to find the entry to click.
std::vector<std::string> Entries(const FolderList& list) {
  std::vector<std::string> texts;
  for (int i = 0; i < list.model()->rowCount(); ++i)
    texts.push_back(list.model()->index(i, 0).data().toString().toStdString());
  return texts;
}

// Rows in the order the window gives them now, so a list taken before a header click and one taken
// after it show what the sort did.
std::vector<ImportRow> ImportsOf(const QuandelWindow& frm) {
  std::vector<ImportRow> rows;
  for (size_t i = 0; i < frm.ImportCount(); ++i) rows.push_back(frm.ImportAt(i));
  return rows;
}

// Puts the export names into ImportRow with an empty DLL part, so that SortedStably and Functions
// serve both lists.
std::vector<ImportRow> ExportsOf(const QuandelWindow& frm) {
  std::vector<ImportRow> rows;
  for (size_t i = 0; i < frm.ExportCount(); ++i) rows.push_back({frm.ExportName(i), {}});
  return rows;
}

// Leaves the DLL part out, so that two lists compare by their names and the order of these alone.
std::vector<std::string> Functions(const std::vector<ImportRow>& rows) {
  std::vector<std::string> names;
  for (const ImportRow& r : rows) names.push_back(std::string(r.function));
  return names;
}

// The selection pipeline run on the same file without a window.
MemoryWindow Expected(const std::string& path) { return ostrintest::Pick(path); }

// Drives a real frmQuandel through its child controls, with a temporary home whose system32 is the
// folder listed at start. home_ is declared before frm_, so the window is destroyed first, while
// the folders it shows still exist.
class BrowseTest : public ::testing::Test {
 protected:
  // The files must be there before the window is made, because it lists system32 at once.
  // notes.txt and README show only with the box unticked; sub and .cache give Dir1 its subfolders.
  // A failed assertion here keeps the test body from running.
  void SetUp() override {
    home_.Write(".wine/drive_c/windows/system32/notes.txt", "plain text\n");
    home_.Write(".wine/drive_c/windows/system32/README", "no extension\n");
    home_.Write(".wine/drive_c/windows/system32/sub/inner.dll", "MZ");
    home_.Write(".wine/drive_c/windows/system32/.cache/x.dll", "MZ");
    frm_ = std::make_unique<frmQuandel>();
    frm_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm_.get()));
  }

  template <typename T>
  T& C(const char* name) {
    return Control<T>(*frm_, name);
  }

  // A click on `name` in File1, as the user makes it.
  void ClickFile(const std::string& name) {
    FileList& files = C<FileList>("File1");
    const std::vector<std::string> names = Names(files);
    const auto it = std::find(names.begin(), names.end(), name);
    // The assertion leaves this helper, not the calling test: a missing name is recorded as a
    // failure and the test goes on.
    ASSERT_NE(it, names.end()) << name << " is not listed";
    const QModelIndex index = files.model()->index(static_cast<int>(it - names.begin()), 0);
    // A row outside the viewport has no visible place to click, so it is scrolled into view before
    // its rectangle is asked for.
    files.scrollTo(index);
    QTest::mouseClick(files.viewport(), Qt::LeftButton, {}, files.visualRect(index).center());
  }

  // A double-click on the entry of Dir1 whose text is `text`.
  void OpenFolder(const std::string& text) {
    FolderList& folders = C<FolderList>("Dir1");
    const std::vector<std::string> entries = Entries(folders);
    const auto it = std::find(entries.begin(), entries.end(), text);
    ASSERT_NE(it, entries.end()) << text << " is not listed";
    const QModelIndex index = folders.model()->index(static_cast<int>(it - entries.begin()), 0);
    folders.scrollTo(index);
    const QPoint at = folders.visualRect(index).center();
    // A user's double-click begins with a plain click. The point was taken once before it, so both
    // events go to the same place.
    QTest::mouseClick(folders.viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(folders.viewport(), Qt::LeftButton, {}, at);
  }

  // A click on header `column` (from 0) of list `name`.
  void ClickHeader(const char* name, int column) {
    QHeaderView& header = *C<ListView>(name).header();
    // The middle of the section: one that starts at 100 and is 60 wide is clicked at x = 130. Near
    // a section's edge a press could start a resize instead of a sort.
    const QPoint at(header.sectionViewportPosition(column) + header.sectionSize(column) / 2, header.height() / 2);
    QTest::mouseClick(header.viewport(), Qt::LeftButton, {}, at);
  }

  std::string Sys(const std::string& name) const { return home_.System32() + "/" + name; }

  // The expected listings below are built from these names: the three DLLs show while the box is
  // ticked, the two .exe files only when it is not.
  TempHome home_{{"ostrintest32.dll", "ostrintest64.dll", "noversion32.dll", "hello32.exe", "hello64.exe"}};
  std::unique_ptr<frmQuandel> frm_;
};

// The pick comes first, so that the two new listings have something in the window they could
// wrongly change.
TEST_F(BrowseTest, UntickingListsAllFilesAndTickingListsDllsAgainWithoutTouchingThePick) {
  ClickFile("ostrintest32.dll");
  const Shown picked = Read(*frm_);
  FileList& files = C<FileList>("File1");
  QCheckBox& check = C<QCheckBox>("chkDLLsOnly");

  QTest::mouseClick(&check, Qt::LeftButton);
  EXPECT_FALSE(check.isChecked());
  EXPECT_EQ(files.Pattern(), "*.*");
  // The order ignores case: README comes last, though by bytes "R" would stand before "h". The
  // folders sub and .cache are not in it, as File1 lists files.
  EXPECT_EQ(Names(files), (std::vector<std::string>{"hello32.exe", "hello64.exe", "notes.txt", "noversion32.dll",
                                                    "ostrintest32.dll", "ostrintest64.dll", "README"}));
  EXPECT_EQ(Read(*frm_), picked);

  QTest::mouseClick(&check, Qt::LeftButton);
  EXPECT_TRUE(check.isChecked());
  EXPECT_EQ(files.Pattern(), "*.dll");
  EXPECT_EQ(Names(files), (std::vector<std::string>{"noversion32.dll", "ostrintest32.dll", "ostrintest64.dll"}));
  EXPECT_EQ(Read(*frm_), picked);
  EXPECT_EQ(files.FileName(), "");  // a new listing selects nothing
}

TEST_F(BrowseTest, AClickOnAFileFillsTheWindowAsThePipelineDoes) {
  ClickFile("ostrintest32.dll");
  EXPECT_EQ(frm_->windowTitle().toStdString(), "vokOstrin: " + Sys("ostrintest32.dll"));
  EXPECT_EQ(Read(*frm_), Read(Expected(Sys("ostrintest32.dll"))));
  // Two empty windows would also be equal; the counts show that the pick filled both lists.
  EXPECT_GT(frm_->ExportCount(), 0u);
  EXPECT_GT(frm_->ImportCount(), 0u);
  // A non-PE pick empties what the last one showed.
  QTest::mouseClick(&C<QCheckBox>("chkDLLsOnly"), Qt::LeftButton);
  // Works only after the click on the check box, since "*.dll" keeps notes.txt out of the list
  // that ClickFile searches.
  ClickFile("notes.txt");
  EXPECT_EQ(Read(*frm_), Read(Expected(Sys("notes.txt"))));
  EXPECT_EQ(frm_->ExportCount(), 0u);
}

TEST_F(BrowseTest, MovingTheSelectionWithTheKeyboardPicksEachFile) {
  FileList& files = C<FileList>("File1");
  files.setFocus();
  // Home goes to the first row, Down to the second and End to the last. Nothing waits between a
  // key and the comparison, so the pick has to be complete when keyClick returns.
  QTest::keyClick(&files, Qt::Key_Home);
  EXPECT_EQ(files.FileName(), "noversion32.dll");
  EXPECT_EQ(Read(*frm_), Read(Expected(Sys("noversion32.dll"))));
  QTest::keyClick(&files, Qt::Key_Down);
  EXPECT_EQ(files.FileName(), "ostrintest32.dll");
  EXPECT_EQ(Read(*frm_), Read(Expected(Sys("ostrintest32.dll"))));
  QTest::keyClick(&files, Qt::Key_End);
  EXPECT_EQ(Read(*frm_), Read(Expected(Sys("ostrintest64.dll"))));
}

TEST_F(BrowseTest, FoldersListAncestorsThenSubfoldersAndOpenOnDoubleClickOrEnter) {
  FolderList& folders = C<FolderList>("Dir1");
  const DriveList& drives = C<DriveList>("Drive1");
  // From the volume's root down to system32, then its subfolders, the
  // dot-folder among them.
  std::vector<std::string> expected{drives.Drive()};
  // Cuts the volume's root off the path, so that the loop below adds folder names alone. For the
  // root "/" one character goes; for "/mnt/x" seven go, the six of the root and the slash after
  // it, and "/mnt/x/a/b" leaves "a/b".
  const std::string below = home_.System32().substr(drives.Drive() == "/" ? 1 : drives.Drive().size() + 1);
  for (const auto& part : fs::path(below)) expected.push_back(part.string());
  // The row of the shown folder, taken before the subfolders are added. A root and five folder
  // names make six entries, so the row is 5.
  const int current = static_cast<int>(expected.size()) - 1;
  expected.push_back(".cache");
  expected.push_back("sub");
  EXPECT_EQ(Entries(folders), expected);
  // Ancestors and the shown folder are drawn open, subfolders closed.
  const auto picture = [&](int row) {
    // QIcon has no comparison of its own, so the icons are drawn at 16 by 16 pixels and compared
    // as images.
    const QIcon icon = folders.model()->index(row, 0).data(Qt::DecorationRole).value<QIcon>();
    return icon.pixmap(16, 16).toImage();
  };
  const int last = folders.model()->rowCount() - 1;
  // Two null images are equal, so without these checks subfolders that have no icon at all would
  // get through the comparisons below.
  ASSERT_FALSE(picture(0).isNull());
  ASSERT_FALSE(picture(last).isNull());
  EXPECT_EQ(picture(0), picture(current));
  EXPECT_NE(picture(current), picture(current + 1));
  EXPECT_EQ(picture(current + 1), picture(last));
  // A 16-pixel icon: the rows are as tall as a line of text, or the icon.
  EXPECT_LE(folders.visualRect(folders.model()->index(0, 0)).height(),
            std::max(folders.fontMetrics().height(), 16) + 4);

  OpenFolder("sub");
  EXPECT_EQ(folders.Path(), Sys("sub"));
  EXPECT_EQ(C<FileList>("File1").Folder(), Sys("sub"));
  EXPECT_EQ(Names(C<FileList>("File1")), std::vector<std::string>{"inner.dll"});
  // sub holds no folders, so the shown folder itself ends the list.
  EXPECT_EQ(Entries(folders).back(), "sub");

  // Enter on a highlighted ancestor goes up to it.
  const std::vector<std::string> entries = Entries(folders);
  const int windows = static_cast<int>(std::find(entries.begin(), entries.end(), "windows") - entries.begin());
  folders.setFocus();
  // Makes the row current without a mouse event, so that it is the Enter key alone that opens the
  // folder.
  folders.setCurrentIndex(folders.model()->index(windows, 0));
  QTest::keyClick(&folders, Qt::Key_Return);
  EXPECT_EQ(folders.Path(), fs::path(home_.System32()).parent_path().string());
  // Seen from windows, system32 is a subfolder again and stands after the ancestors.
  EXPECT_EQ(Entries(folders).back(), "system32");
  EXPECT_EQ(C<FileList>("File1").Folder(), folders.Path());
  EXPECT_EQ(C<FileList>("File1").Count(), 0u);
}

// Leaving the start folder for the home folder, the dot-folders on the way
// lead back to it; the file list keeps hiding dot-files.
TEST_F(BrowseTest, DotFoldersAreListedSoTheStartFolderCanBeReachedAgain) {
  // Both files lie in the home folder and match "*.dll"; the leading dot alone decides which of
  // them File1 shows.
  home_.Write(".profile.dll", "MZ");
  home_.Write("visible.dll", "MZ");
  fs::create_directory(fs::path(home_.Home()) / "Desktop");
  // Dir1 lists the ancestors of system32 by name, so the home folder is one double-click away.
  OpenFolder(fs::path(home_.Home()).filename().string());
  FolderList& folders = C<FolderList>("Dir1");
  ASSERT_EQ(folders.Path(), home_.Home());
  std::vector<std::string> entries = Entries(folders);
  // Only the last two entries are compared. Those before them are the ancestors, which depend on
  // where the temporary home lies.
  EXPECT_EQ(std::vector<std::string>(entries.end() - 2, entries.end()), (std::vector<std::string>{".wine", "Desktop"}));
  EXPECT_EQ(Names(C<FileList>("File1")), std::vector<std::string>{"visible.dll"});

  // OpenFolder needs its entry to be listed, so each step also proves that the folder opened
  // before it shows the way on.
  for (const char* step : {".wine", "drive_c", "windows", "system32"}) OpenFolder(step);
  EXPECT_EQ(folders.Path(), home_.System32());
  EXPECT_EQ(C<FileList>("File1").Folder(), home_.System32());
  EXPECT_EQ(Names(C<FileList>("File1")),
            (std::vector<std::string>{"noversion32.dll", "ostrintest32.dll", "ostrintest64.dll"}));
}

TEST_F(BrowseTest, BrowsingElsewhereAfterAPickLeavesTheWindowAsItWas) {
  ClickFile("ostrintest64.dll");
  const Shown picked = Read(*frm_);
  // First down into a subfolder, then up through an ancestor's entry, so both directions are
  // covered before the drive changes.
  OpenFolder("sub");
  EXPECT_EQ(Read(*frm_), picked);
  OpenFolder("windows");
  EXPECT_EQ(Read(*frm_), picked);
  DriveList& drives = C<DriveList>("Drive1");
  // Volumes of the test's own take the place of the machine's. "/" stays chosen, so one Down
  // reaches the home folder, which stands in for a second drive.
  drives.SetVolumes({{"/", ""}, {home_.Home(), "HOME"}});
  QTest::keyClick(&drives, Qt::Key_Down);
  EXPECT_EQ(C<FolderList>("Dir1").Path(), home_.Home());
  EXPECT_EQ(Read(*frm_), picked);
  EXPECT_EQ(frm_->windowTitle().toStdString(), "vokOstrin: " + Sys("ostrintest64.dll"));
}

TEST_F(BrowseTest, ChoosingADriveMovesTheFolderAndFileListsToItsRoot) {
  // An ordinary folder plays the mounted volume. tool.dll lies in its root and must show in File1;
  // docs is there so that Dir1 has a subfolder to list.
  home_.Write("stick/tool.dll", "MZ");
  home_.Write("stick/docs/readme.txt", "x");
  const std::string stick = home_.Home() + "/stick";
  DriveList& drives = C<DriveList>("Drive1");
  drives.SetVolumes({{"/", ""}, {stick, "STICK"}});
  ASSERT_EQ(drives.currentIndex(), 0);  // system32 still lies on "/"
  QTest::keyClick(&drives, Qt::Key_Down);
  EXPECT_EQ(drives.Drive(), stick);
  // The text shown is the root with the volume's label in brackets, while Drive() gives the root
  // alone.
  EXPECT_EQ(drives.currentText().toStdString(), stick + " [STICK]");
  EXPECT_EQ(C<FolderList>("Dir1").Path(), stick);
  // The list begins at the volume's root: the folders above it on "/" are not shown.
  EXPECT_EQ(Entries(C<FolderList>("Dir1")), (std::vector<std::string>{stick, "docs"}));
  EXPECT_EQ(C<FileList>("File1").Folder(), stick);
  EXPECT_EQ(Names(C<FileList>("File1")), std::vector<std::string>{"tool.dll"});
}

TEST_F(BrowseTest, ADriveThatCannotBeOpenedSaysSoAndTheListsKeepWhatTheyShowed) {
  // Never created, so opening it fails with ENOENT, the number the message is checked for.
  const std::string gone = home_.Home() + "/unplugged";
  DriveList& drives = C<DriveList>("Drive1");
  drives.SetVolumes({{"/", ""}, {gone, "GONE"}});
  // Taken after SetVolumes, so that the comparisons at the end cover the failed change of drive
  // and nothing before it.
  const std::vector<std::string> folders = Entries(C<FolderList>("Dir1"));
  const std::vector<std::string> files = Names(C<FileList>("File1"));

  QString text, title;
  // Set to something other than the NoIcon expected below, so that the check fails if the box was
  // never looked at.
  QMessageBox::Icon icon = QMessageBox::Warning;
  QList<QAbstractButton*> buttons;
  // The first function brings the box up, the second looks at it. What the later checks need is
  // copied out of the box there.
  AnswerMessageBox([&] { QTest::keyClick(&drives, Qt::Key_Down); },
                   [&](QMessageBox& box) {
                     text = box.text();
                     title = box.windowTitle();
                     icon = box.icon();
                     buttons = box.buttons();
                     EXPECT_EQ(box.standardButtons(), QMessageBox::Ok);
                   });
  // Built from ENOENT and strerror, so the expected text follows the wording of the platform's C
  // library.
  EXPECT_EQ(text.toStdString(), "Error in Drive1_Change. " + std::to_string(ENOENT) + ": " + std::strerror(ENOENT));
  EXPECT_EQ(title, QStringLiteral("Ostrin"));
  EXPECT_EQ(icon, QMessageBox::NoIcon);
  // The list still holds the box's own buttons by pointer, so after the box has been answered only
  // their number is used.
  EXPECT_EQ(buttons.size(), 1);
  // The drive list shows the chosen drive; the others did not move.
  EXPECT_EQ(drives.Drive(), gone);
  EXPECT_EQ(Entries(C<FolderList>("Dir1")), folders);
  EXPECT_EQ(C<FolderList>("Dir1").Path(), home_.System32());
  EXPECT_EQ(Names(C<FileList>("File1")), files);
  EXPECT_EQ(C<FileList>("File1").Folder(), home_.System32());
}

TEST_F(BrowseTest, AFolderThatCannotBeReadShowsEmptyListsAndTheWindowGoesOn) {
  home_.Write(".wine/drive_c/windows/system32/vanishing/a.dll", "MZ");
  home_.Write(".wine/drive_c/windows/system32/locked/a.dll", "MZ");
  // A fresh listing shows the new folders.
  OpenFolder("windows");
  OpenFolder("system32");
  // Mode 0 does not keep root from reading a folder, so the locked case is left out when the tests
  // run as root. vanishing has to come first: going back to system32 lists it anew, without the
  // removed folder.
  const std::vector<std::string> cases =
      ::geteuid() == 0 ? std::vector<std::string>{"vanishing"} : std::vector<std::string>{"vanishing", "locked"};
  // Removed after Dir1 has listed it, so the entry is still there to double-click. locked gets its
  // rights back at the end, since its file cannot be deleted without them by a user other than
  // root.
  fs::remove_all(Sys("vanishing"));
  ::chmod(Sys("locked").c_str(), 0);
  for (const std::string& name : cases) {
    OpenFolder(name);
    // The folder list does move to the folder and shows it as its last entry, although nothing can
    // be read from it.
    EXPECT_EQ(C<FolderList>("Dir1").Path(), Sys(name)) << name;
    EXPECT_EQ(Entries(C<FolderList>("Dir1")).back(), name);
    EXPECT_EQ(C<FileList>("File1").Count(), 0u) << name;
    // Back to a good folder and a real pick in each round: the failure must not have left the
    // window unable to go on.
    OpenFolder("system32");
    ClickFile("noversion32.dll");
    EXPECT_EQ(Read(*frm_), Read(Expected(Sys("noversion32.dll")))) << name;
  }
  ::chmod(Sys("locked").c_str(), 0700);
}

TEST_F(BrowseTest, ColumnClicksSortByThatColumnAndTheKeyHoldsForLaterPicks) {
  // The imports come from the .exe fixtures, which File1 lists only with the box unticked.
  QTest::mouseClick(&C<QCheckBox>("chkDLLsOnly"), Qt::LeftButton);
  ClickFile("hello32.exe");
  // The rows as the pick added them, before a column was clicked: the order against which the
  // first sort is checked.
  const std::vector<ImportRow> added = ImportsOf(*frm_);
  ListView& imports = C<ListView>("lvImports");

  ClickHeader("lvImports", 1);
  EXPECT_EQ(imports.Rows().SortKey(), 1);
  EXPECT_EQ(imports.header()->sortIndicatorSection(), 1);
  EXPECT_EQ(imports.header()->sortIndicatorOrder(), Qt::AscendingOrder);
  const std::vector<ImportRow> byDll = ImportsOf(*frm_);
  // A stable sort is checked against the order it started from: rows of the same DLL must still
  // stand as they did in `added`.
  EXPECT_TRUE(SortedStably(added, byDll, 1));
  ClickHeader("lvImports", 1);  // again: same key, same rows
  EXPECT_EQ(imports.Rows().SortKey(), 1);
  EXPECT_EQ(imports.header()->sortIndicatorOrder(), Qt::AscendingOrder);
  EXPECT_TRUE(SortedStably(byDll, ImportsOf(*frm_), 1));

  ClickHeader("lvImports", 0);
  EXPECT_EQ(imports.Rows().SortKey(), 0);
  // Here the starting order is byDll, not added: rows with the same function name must keep the
  // DLL order that the click before gave them.
  EXPECT_TRUE(SortedStably(byDll, ImportsOf(*frm_), 0));

  // The key stays for the next pick, and the report lists the rows as shown.
  ClickFile("hello64.exe");
  EXPECT_EQ(imports.Rows().SortKey(), 0);
  const MemoryWindow next = Expected(Sys("hello64.exe"));
  // The new rows start in the pipeline's order and are sorted by the key kept from the last click,
  // with no click of their own.
  EXPECT_TRUE(SortedStably(next.Imports(), ImportsOf(*frm_), 0));
  // The expected window takes its caption, details and exports from the pipeline and its imports
  // from the rows as shown. Equal reports then mean that the report follows the order of the list.
  MemoryWindow shownOrder = next;
  shownOrder.ClearImports();
  shownOrder.AddImports(ostrintest::ImportRowsOf(ImportsOf(*frm_)));
  EXPECT_EQ(ReportText(*frm_), ReportText(shownOrder));
  EXPECT_NE(ReportText(*frm_), ReportText(next));  // the order really changed

  ListView& exports = C<ListView>("lvExports");
  // The box is still unticked, and a DLL is listed under "*.*" too.
  ClickFile("ostrintest32.dll");
  const std::vector<ImportRow> exported = ExportsOf(*frm_);
  // -1 stands for no column chosen yet: the clicks on lvImports must not have reached this list.
  EXPECT_EQ(exports.Rows().SortKey(), -1);  // each list has its own key
  ClickHeader("lvExports", 0);
  EXPECT_EQ(exports.Rows().SortKey(), 0);
  EXPECT_TRUE(SortedStably(exported, ExportsOf(*frm_), 0));
  // The export table is in byte order; without case the order differs.
  EXPECT_NE(Functions(ExportsOf(*frm_)), Functions(exported));
}

// Every fixture, picked through the controls: the window and its report
// are those of the pipeline run on the same file, and "Copy To Clipboard"
// puts exactly that report on the clipboard.
class ReportTest : public BrowseTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ReportTest, TheReportFromTheControlsIsThePipelinesAndGoesToTheClipboard) {
  const std::string name = GetParam();
  // The .exe fixtures and notes.txt are among the parameters, and ClickFile finds them only with
  // the box unticked.
  QTest::mouseClick(&C<QCheckBox>("chkDLLsOnly"), Qt::LeftButton);
  ClickFile(name);
  const MemoryWindow expected = Expected(Sys(name));
  EXPECT_EQ(Read(*frm_), Read(expected));
  const std::string report = ReportText(expected);
  EXPECT_EQ(ReportText(*frm_), report);

  // A known text goes in first, so that a report left on the clipboard by an earlier test cannot
  // pass for a fresh copy.
  QApplication::clipboard()->setText(QStringLiteral("before"));
  QString text, title;
  // Again not the icon expected, which is Information here, so that a box never seen is a failure.
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  AnswerMessageBox([&] { C<QAction>("mnuCopyToClip").trigger(); },
                   [&](QMessageBox& box) {
                     text = box.text();
                     title = box.windowTitle();
                     icon = box.icon();
                     EXPECT_EQ(box.standardButtons(), QMessageBox::Ok);
                     EXPECT_EQ(box.buttons().size(), 1);
                   });
  EXPECT_EQ(text, QStringLiteral("Exports copied to clipboard."));
  EXPECT_EQ(title, QStringLiteral("Ostrin"));
  EXPECT_EQ(icon, QMessageBox::Information);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), report);
}

// notes.txt is no PE file, so the report of a pick that leaves the export list empty is covered as
// well.
INSTANTIATE_TEST_SUITE_P(Fixtures, ReportTest,
                         ::testing::Values("ostrintest32.dll", "ostrintest64.dll", "noversion32.dll", "hello32.exe",
                                           "hello64.exe", "notes.txt"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           std::string n = param.param;
                           // Test names may hold letters, digits and underscores, so "hello32.exe"
                           // becomes "hello32_exe". The results must differ from one another, or
                           // the suite cannot be registered.
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

TEST_F(BrowseTest, BeforeAnyPickTheReportIsSevenLines) {
  // Nothing has been picked, so the details text is empty, yet its line end is written. That makes
  // caption, separator, empty line, separator, "Exports", separator and "Imports": seven lines.
  const std::string seven = "vokOstrin\r\n**********\r\n\r\n**********\r\nExports\r\n**********\r\nImports\r\n";
  EXPECT_EQ(ReportText(*frm_), seven);
  // What the box says is checked in ReportTest; here it only has to be answered, so that trigger()
  // returns.
  AnswerMessageBox([&] { C<QAction>("mnuCopyToClip").trigger(); }, [](QMessageBox&) {});
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), seven);
  // Copying again gives the same text.
  AnswerMessageBox([&] { C<QAction>("mnuCopyToClip").trigger(); }, [](QMessageBox&) {});
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), seven);
}

// ---- Drag and drop ----

// Drops `data` at the centre of `over`, a control of the window: the drag
// goes, as Qt routes it, to the first widget from the one under the point
// up to the window that takes drops. True when the drop was accepted.
bool DropOn(QWidget& frm, QWidget& over, const QMimeData& data,
            Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction,
            Qt::DropAction* taken = nullptr) {
  // The point in the window's coordinates, which childAt needs. What it finds may be a child of
  // `over`, such as the viewport of a list.
  const QPoint at = over.mapTo(&frm, over.rect().center());
  QWidget* target = frm.childAt(at);
  if (target == nullptr) target = &frm;
  while (target != &frm && !target->acceptDrops()) target = target->parentWidget();
  // The walk upwards has stopped at a widget that takes drops or at the window. If the window
  // takes none either, there is no target.
  if (!target->acceptDrops()) return false;
  const QPoint local = target->mapFrom(&frm, at);
  // The events carry the point in the target's own coordinates, not in the window's.
  QDragEnterEvent enter(local, actions, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  // A widget that refuses the drag on entry gets no drop from Qt, so none is sent here.
  if (!enter.isAccepted()) return false;
  QDropEvent drop(QPointF(local), actions, &data, Qt::LeftButton, Qt::NoModifier);
  // The drop arrives with the action the target chose on entry, and what stands in the event
  // afterwards is what the source of the drag would learn.
  drop.setDropAction(enter.dropAction());
  QApplication::sendEvent(target, &drop);
  // Not written when the drag was refused on entry, so the value counts only for a drop that was
  // accepted.
  if (taken != nullptr) *taken = drop.dropAction();
  return drop.isAccepted();
}

// The caller owns the data and must keep it until DropOn returns; a temporary within the call
// lasts long enough. An empty list gives data without an address.
std::unique_ptr<QMimeData> Urls(const QList<QUrl>& urls) {
  auto data = std::make_unique<QMimeData>();
  data->setUrls(urls);
  return data;
}

QUrl Local(const std::string& path) { return QUrl::fromLocalFile(QString::fromStdString(path)); }

// Adds a count of the picks to BrowseTest. What the window shows would not tell a file picked
// twice from one picked once.
class DropTest : public BrowseTest {
 protected:
  void SetUp() override {
    BrowseTest::SetUp();
    // Comes after the base's SetUp, as File1 exists only once the window does. The spy goes before
    // the window, because members of the derived class are destroyed first.
    picks_ = std::make_unique<QSignalSpy>(&C<FileList>("File1"), &FileList::Picked);
  }
  // Copies fixture `name` into `folder` under home; its full path.
  std::string Place(const std::string& folder, const std::string& name, const std::string& as = "") const {
    // An empty `as` keeps the fixture's own name.
    const fs::path to = fs::path(home_.Home()) / folder / (as.empty() ? name : as);
    fs::create_directories(to.parent_path());
    // copy_file throws when the target exists, so callers use a new folder or a new name for each
    // copy.
    fs::copy_file(ostrintest::Fixture(name), to);
    return to.string();
  }
  std::unique_ptr<QSignalSpy> picks_;
};

// Over any control, a dropped file takes the drive, folder and file lists
// to it and picks it once, as a click on it would.
TEST_F(DropTest, AFileDroppedAnywhereMovesTheBrowserToItAndPicksIt) {
  // The list box, the labels and texts, the check box and both report lists are tried in turn,
  // since DropOn may find a different target for each.
  const char* const controls[] = {"txtVersion", "Drive1",     "Dir1",      "chkDLLsOnly", "File1",
                                  "lblDetails", "txtDetails", "lvExports", "lvImports"};
  int n = 0;
  for (const char* control : controls) {
    // A folder of its own for each round, so the browser has to move every time: "dropped/0",
    // "dropped/1" and so on.
    const std::string folder = "dropped/" + std::to_string(n);
    // Even rounds drop the 64-bit fixture and odd ones the 32-bit one, so the window must change
    // each time and a missed pick cannot pass.
    const std::string path = Place(folder, n % 2 ? "ostrintest32.dll" : "ostrintest64.dll");
    const int before = static_cast<int>(picks_->count());
    ASSERT_TRUE(DropOn(*frm_, C<QWidget>(control), *Urls({Local(path)}))) << control;
    const std::string where = home_.Home() + "/" + folder;
    EXPECT_EQ(C<FolderList>("Dir1").Path(), where) << control;
    EXPECT_EQ(Entries(C<FolderList>("Dir1")).back(), std::to_string(n)) << control;
    EXPECT_EQ(C<FileList>("File1").Folder(), where) << control;
    EXPECT_EQ(C<FileList>("File1").FileName(), fs::path(path).filename().string()) << control;
    EXPECT_EQ(picks_->count(), before + 1) << control;
    EXPECT_EQ(Read(*frm_), Read(Expected(path))) << control;
    ++n;
  }
  // Another file of the folder already shown is picked there.
  const std::string last = home_.Home() + "/dropped/" + std::to_string(n - 1);
  // n is one past the last round: after nine controls it is 9, and the folder shown is
  // "dropped/8". The file is copied in after that folder was listed, so the drop must find it
  // although the list was made without it.
  const std::string neighbour = Place("dropped/" + std::to_string(n - 1), "noversion32.dll");
  const int before = static_cast<int>(picks_->count());
  ASSERT_TRUE(DropOn(*frm_, C<QWidget>("File1"), *Urls({Local(neighbour)})));
  EXPECT_EQ(C<FolderList>("Dir1").Path(), last);
  EXPECT_EQ(picks_->count(), before + 1);
  EXPECT_EQ(Read(*frm_), Read(Expected(neighbour)));

  // The window only reads the file: it takes the drop as a copy, or a link,
  // never as a move, after which the source would remove its file.
  const std::string other = Place("kept", "hello32.exe");
  // Each row has the actions the source offers, whether the drop is accepted and the action then
  // taken. Copy comes before link where both are offered; move alone is refused.
  const struct {
    Qt::DropActions offered;
    bool accepted;
    Qt::DropAction taken;
  } actions[] = {{Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, true, Qt::CopyAction},
                 {Qt::MoveAction | Qt::LinkAction, true, Qt::LinkAction},
                 {Qt::MoveAction, false, Qt::IgnoreAction}};
  for (const auto& a : actions) {
    Qt::DropAction taken = Qt::IgnoreAction;
    EXPECT_EQ(DropOn(*frm_, C<QWidget>("lvExports"), *Urls({Local(other)}), a.offered, &taken), a.accepted)
        << a.offered.toInt();
    if (a.accepted) {
      EXPECT_EQ(taken, a.taken) << a.offered.toInt();
    }
  }
}

TEST_F(DropTest, DllsOnlyIsUntickedFirstOnlyWhenItWouldHideTheDroppedFile) {
  const struct {
    const char* fixture;
    const char* as;
    bool ticked;  // before the drop
    bool stays;   // ticked after it
  } table[] = {
      {"hello32.exe", "", true, false},
      {"ostrintest64.dll", "UPPER.DLL", true, true},
      {"ostrintest32.dll", "", false, false},  // unticked stays unticked
  };
  QCheckBox& check = C<QCheckBox>("chkDLLsOnly");
  int n = 0;
  for (const auto& c : table) {
    // Clicks only when the box differs from what the row asks for. The first row leaves it
    // unticked, so the second ticks it again; the second leaves it ticked, so the third unticks
    // it.
    if (check.isChecked() != c.ticked) QTest::mouseClick(&check, Qt::LeftButton);
    const std::string path = Place("mixed/" + std::to_string(n++), c.fixture, c.as);
    const std::string name = fs::path(path).filename().string();
    ASSERT_TRUE(DropOn(*frm_, C<QWidget>("lvImports"), *Urls({Local(path)}))) << name;
    // "UPPER.DLL" matches "*.dll" without regard to case, so the box can stay ticked for it, while
    // hello32.exe would be hidden.
    EXPECT_EQ(check.isChecked(), c.stays) << name;
    EXPECT_EQ(C<FileList>("File1").Pattern(), c.stays ? "*.dll" : "*.*") << name;
    EXPECT_EQ(C<FileList>("File1").FileName(), name);
    EXPECT_EQ(Read(*frm_), Read(Expected(path))) << name;
  }
}

// A dropped folder moves the browser there, to another volume too; nothing
// is picked and the window keeps what it showed.
TEST_F(DropTest, AFolderDroppedMovesTheBrowserThereWithoutAPick) {
  ClickFile("ostrintest32.dll");
  const Shown picked = Read(*frm_);
  // The click above was a pick too; without this the count at the end could not be 0.
  picks_->clear();
  home_.Write("stick/docs/tool.dll", "MZ");
  home_.Write("stick/docs/deeper/x.dll", "MZ");
  const std::string stick = home_.Home() + "/stick";
  DriveList& drives = C<DriveList>("Drive1");
  drives.SetVolumes({{"/", ""}, {stick, "STICK"}});
  // Were stick chosen already, the check of the drive after the drop would prove nothing.
  ASSERT_NE(drives.Drive(), stick);

  ASSERT_TRUE(DropOn(*frm_, C<QWidget>("txtDetails"), *Urls({Local(stick + "/docs")})));
  // The path lies below both "/" and stick; the volume with the longer root is the one that must
  // be chosen.
  EXPECT_EQ(drives.Drive(), stick);
  EXPECT_EQ(C<FolderList>("Dir1").Path(), stick + "/docs");
  EXPECT_EQ(Entries(C<FolderList>("Dir1")), (std::vector<std::string>{stick, "docs", "deeper"}));
  EXPECT_EQ(C<FileList>("File1").Folder(), stick + "/docs");
  EXPECT_EQ(Names(C<FileList>("File1")), std::vector<std::string>{"tool.dll"});
  EXPECT_EQ(C<FileList>("File1").FileName(), "");

  // Back on the first volume, then a link into the other: the browser and
  // the drive list go where the link leads.
  ASSERT_TRUE(DropOn(*frm_, C<QWidget>("Dir1"), *Urls({Local(home_.Home())})));
  // The home folder lies outside stick, so "/" is the volume that holds it.
  EXPECT_EQ(drives.Drive(), "/");
  fs::create_directory_symlink(stick + "/docs", home_.Home() + "/to-docs");
  ASSERT_TRUE(DropOn(*frm_, C<QWidget>("Dir1"), *Urls({Local(home_.Home() + "/to-docs")})));
  EXPECT_EQ(C<FolderList>("Dir1").Path(), stick + "/docs");
  EXPECT_EQ(drives.Drive(), stick);
  // Covers the three folder drops together, the one through the link included.
  EXPECT_EQ(picks_->count(), 0);
  EXPECT_EQ(Read(*frm_), picked);
}

TEST_F(DropTest, AnythingButOneLocalFileOrFolderIsRefusedAndChangesNothing) {
  ClickFile("ostrintest32.dll");
  const Shown picked = Read(*frm_);
  picks_->clear();
  // Both are real DLLs that would be taken one at a time, so the first case is refused for their
  // number and nothing else.
  const std::string a = Place("other", "ostrintest32.dll");
  const std::string b = Place("other", "ostrintest64.dll");
  home_.Write("other/.hidden.dll", "MZ");
  // Its name would pass the "*.dll" filter, so its type is what must lead to the refusal. Opening
  // a FIFO to read waits for a writer, and there is none here.
  const std::string fifo = home_.Home() + "/other/pipe.dll";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto text = std::make_unique<QMimeData>();
  // The text is the path of a file that exists; what this case lacks is an address in the data.
  text->setText(QString::fromStdString(a));
  const struct {
    const char* what;
    // Held by pointer because QMimeData is a QObject and cannot be copied.
    std::unique_ptr<QMimeData> data;
  } table[] = {
      {"two files", Urls({Local(a), Local(b)})},
      {"a file and a folder", Urls({Local(a), Local(home_.Home())})},
      {"a web address", Urls({QUrl(QStringLiteral("https://example.org/ostrintest32.dll"))})},
      {"a file that is not there", Urls({Local(home_.Home() + "/other/gone.dll")})},
      {"a dot-file, which the file list hides", Urls({Local(home_.Home() + "/other/.hidden.dll")})},
      {"a FIFO", Urls({Local(fifo)})},
      {"no address at all", Urls({})},
      {"a path as plain text", std::move(text)},
  };
  const std::string folder = C<FolderList>("Dir1").Path();
  for (const auto& c : table) {
    EXPECT_FALSE(DropOn(*frm_, C<QWidget>("File1"), *c.data)) << c.what;
    EXPECT_EQ(C<FolderList>("Dir1").Path(), folder) << c.what;
    EXPECT_EQ(C<FileList>("File1").Folder(), folder) << c.what;
    // The selection stays too, so a refused drop does not even list the folder anew, which would
    // clear it.
    EXPECT_EQ(C<FileList>("File1").FileName(), "ostrintest32.dll") << c.what;
  }
  EXPECT_EQ(picks_->count(), 0);
  EXPECT_EQ(Read(*frm_), picked);
}

// ---- The file list follows the disk ----

TEST_F(DropTest, FilesAddedRenamedOrRemovedShowWithoutAPickAndTheSelectionStays) {
  ClickFile("ostrintest32.dll");
  const Shown picked = Read(*frm_);
  picks_->clear();
  FileList& files = C<FileList>("File1");
  const std::string folder = files.Folder();
  using List = std::vector<std::string>;

  home_.Write(".wine/drive_c/windows/system32/added.dll", "MZ");
  home_.Write(".wine/drive_c/windows/system32/added.txt", "not a DLL");
  home_.Write(".wine/drive_c/windows/system32/.dot.dll", "MZ");
  // The list catches up with the disk after a while, so the test waits for it. Four names are the
  // three DLLs and added.dll: added.txt does not match the pattern, and .dot.dll is a dot-file.
  ASSERT_TRUE(Eventually([&] { return Names(files).size() == 4; })) << ::testing::PrintToString(Names(files));
  EXPECT_EQ(Names(files), (List{"added.dll", "noversion32.dll", "ostrintest32.dll", "ostrintest64.dll"}));
  EXPECT_EQ(files.FileName(), "ostrintest32.dll");

  fs::rename(Sys("ostrintest64.dll"), Sys("renamed64.dll"));
  // A rename leaves the number of files at four, so the wait looks at the name, which sorts behind
  // ostrintest32.dll.
  ASSERT_TRUE(Eventually([&] { return Names(files).back() == "renamed64.dll"; }));
  fs::remove(Sys("noversion32.dll"));
  ASSERT_TRUE(Eventually([&] { return Names(files).size() == 3; }));
  EXPECT_EQ(Names(files), (List{"added.dll", "ostrintest32.dll", "renamed64.dll"}));
  EXPECT_EQ(files.FileName(), "ostrintest32.dll");
  // The selection goes with the file, not with the row: ostrintest32.dll was in row 1, moved to 2
  // when added.dll came before it, and is back in 1 since noversion32.dll went.
  EXPECT_EQ(files.currentIndex().row(), 1);

  // The folder was never left, and nothing was picked again.
  EXPECT_EQ(files.Folder(), folder);
  EXPECT_EQ(C<FolderList>("Dir1").Path(), folder);
  EXPECT_EQ(picks_->count(), 0);
  EXPECT_EQ(Read(*frm_), picked);
}

TEST_F(DropTest, ThePickedFileRemovedLeavesNoSelectionAndTheWindowAsItWas) {
  ClickFile("ostrintest64.dll");
  const Shown picked = Read(*frm_);
  picks_->clear();
  FileList& files = C<FileList>("File1");
  fs::remove(Sys("ostrintest64.dll"));
  ASSERT_TRUE(Eventually([&] { return Names(files).size() == 2; }));
  // The selection does not pass to a neighbouring row, which would have picked another file.
  EXPECT_EQ(files.FileName(), "");
  EXPECT_EQ(picks_->count(), 0);
  EXPECT_EQ(Read(*frm_), picked);

  // A folder left behind is no longer followed.
  OpenFolder("sub");
  home_.Write(".wine/drive_c/windows/system32/late.dll", "MZ");
  home_.Write(".wine/drive_c/windows/system32/sub/new.dll", "MZ");
  // The two names are inner.dll and new.dll. late.dll went into the folder left behind and must
  // not show up here.
  ASSERT_TRUE(Eventually([&] { return Names(files).size() == 2; }));
  EXPECT_EQ(Names(files), (std::vector<std::string>{"inner.dll", "new.dll"}));
}

// A folder removed while shown and made again is followed again once it is
// listed again.
TEST(FileListFollow, AFolderMadeAgainIsFollowedAgain) {
  ostrintest::TempDir dir;
  const fs::path folder = dir.path() / "again";
  fs::create_directory(folder);
  std::ofstream(folder / "first.dll") << "MZ";
  // A list of its own, without a window and never shown: following the disk does not depend on
  // being visible.
  FileList files;
  ASSERT_EQ(files.SetFolder(folder.string()), 0);
  ASSERT_EQ(files.Count(), 1u);
  // Emptied by the list's own refresh: the removal has been seen.
  fs::remove_all(folder);
  ASSERT_TRUE(Eventually([&] { return files.Count() == 0; }));
  fs::create_directory(folder);
  // The same path, but a new directory behind it. The list must not take the unchanged name as a
  // sign that it is still following the folder.
  ASSERT_EQ(files.SetFolder(folder.string()), 0);
  // Written after the listing, so it can appear only if the new folder is being followed.
  std::ofstream(folder / "late.dll") << "MZ";
  ASSERT_TRUE(Eventually([&] { return files.Count() == 1; }));
  EXPECT_EQ(files.Name(0), "late.dll");
}

TEST(FileListSpeed, TenThousandFilesArriveInOneResetPerListing) {
  // Thousands of names cost one relayout only when they reach the view in
  // one model reset, never row by row.
  ostrintest::TempDir dir;
  // Each temporary stream creates an empty file and closes it at once. Names are enough, as
  // nothing is picked.
  for (int i = 0; i < 10000; ++i) std::ofstream(dir.path() / ("f" + std::to_string(i) + ".dll"));
  FileList files;
  files.resize(141, 363);
  files.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&files));
  int resets = 0, inserts = 0;
  // Connected after the list is shown and before the first listing, so the counts cover just the
  // two calls below.
  QObject::connect(files.model(), &QAbstractItemModel::modelReset, [&] { ++resets; });
  QObject::connect(files.model(), &QAbstractItemModel::rowsInserted, [&] { ++inserts; });
  ASSERT_EQ(files.SetFolder(dir.path().string()), 0);
  files.SetPattern("*.dll");
  QApplication::processEvents();  // the view lays out and paints
  // One reset from SetFolder and one from SetPattern, each of which lists the folder once.
  EXPECT_EQ(resets, 2);
  EXPECT_EQ(inserts, 0);
  EXPECT_EQ(files.Count(), 10000u);
  EXPECT_EQ(files.model()->rowCount(), 10000);
}

}  // namespace
