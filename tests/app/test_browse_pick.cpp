// Using the window through its controls: browsing drives, folders and the
// check box; picking files with the mouse and the keyboard; column clicks;
// the report and "Copy To Clipboard".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHeaderView>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/Browser.h"
#include "app/ListView.h"
#include "model/MemoryWindow.h"
#include "app/frmQuandel.h"
#include "report/Report.h"
#include "window_support.h"

using namespace ostrin;
using apptest::AnswerMessageBox;
using apptest::Control;
using apptest::Read;
using apptest::Shown;
using apptest::SortedStably;
using apptest::TempHome;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> Names(const FileList& list) {
  std::vector<std::string> names;
  for (size_t i = 0; i < list.Count(); ++i) names.push_back(list.Name(i));
  return names;
}

std::vector<std::string> Entries(const FolderList& list) {
  std::vector<std::string> texts;
  for (int i = 0; i < list.model()->rowCount(); ++i)
    texts.push_back(list.model()->index(i, 0).data().toString().toStdString());
  return texts;
}

std::vector<ImportRow> ImportsOf(const QuandelWindow& frm) {
  std::vector<ImportRow> rows;
  for (size_t i = 0; i < frm.ImportCount(); ++i) rows.push_back(frm.ImportAt(i));
  return rows;
}

std::vector<ImportRow> ExportsOf(const QuandelWindow& frm) {
  std::vector<ImportRow> rows;
  for (size_t i = 0; i < frm.ExportCount(); ++i) rows.push_back({frm.ExportText(i), {}});
  return rows;
}

std::vector<std::string> Functions(const std::vector<ImportRow>& rows) {
  std::vector<std::string> names;
  for (const ImportRow& r : rows) names.push_back(r.function);
  return names;
}

// The selection pipeline run on the same file without a window.
MemoryWindow Expected(const std::string& path) { return ostrintest::Pick(path); }

class BrowseTest : public ::testing::Test {
 protected:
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
    ASSERT_NE(it, names.end()) << name << " is not listed";
    const QModelIndex index = files.model()->index(static_cast<int>(it - names.begin()), 0);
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
    QTest::mouseClick(folders.viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(folders.viewport(), Qt::LeftButton, {}, at);
  }

  // A click on header `column` (from 0) of list `name`.
  void ClickHeader(const char* name, int column) {
    QHeaderView& header = *C<ListView>(name).header();
    const QPoint at(header.sectionViewportPosition(column) + header.sectionSize(column) / 2, header.height() / 2);
    QTest::mouseClick(header.viewport(), Qt::LeftButton, {}, at);
  }

  std::string Sys(const std::string& name) const { return home_.System32() + "/" + name; }

  TempHome home_{{"ostrintest32.dll", "ostrintest64.dll", "noversion32.dll", "hello32.exe", "hello64.exe"}};
  std::unique_ptr<frmQuandel> frm_;
};

TEST_F(BrowseTest, UntickingListsAllFilesAndTickingListsDllsAgainWithoutTouchingThePick) {
  ClickFile("ostrintest32.dll");
  const Shown picked = Read(*frm_);
  FileList& files = C<FileList>("File1");
  QCheckBox& check = C<QCheckBox>("chkDLLsOnly");

  QTest::mouseClick(&check, Qt::LeftButton);
  EXPECT_FALSE(check.isChecked());
  EXPECT_EQ(files.Pattern(), "*.*");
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
  EXPECT_GT(frm_->ExportCount(), 0u);
  EXPECT_GT(frm_->ImportCount(), 0u);
  // A non-PE pick empties what the last one showed.
  QTest::mouseClick(&C<QCheckBox>("chkDLLsOnly"), Qt::LeftButton);
  ClickFile("notes.txt");
  EXPECT_EQ(Read(*frm_), Read(Expected(Sys("notes.txt"))));
  EXPECT_EQ(frm_->ExportCount(), 0u);
}

TEST_F(BrowseTest, MovingTheSelectionWithTheKeyboardPicksEachFile) {
  FileList& files = C<FileList>("File1");
  files.setFocus();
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
  const std::string below = home_.System32().substr(drives.Drive() == "/" ? 1 : drives.Drive().size() + 1);
  for (const auto& part : fs::path(below)) expected.push_back(part.string());
  const int current = static_cast<int>(expected.size()) - 1;
  expected.push_back(".cache");
  expected.push_back("sub");
  EXPECT_EQ(Entries(folders), expected);
  // Ancestors and the shown folder are drawn open, subfolders closed.
  const auto picture = [&](int row) {
    const QIcon icon = folders.model()->index(row, 0).data(Qt::DecorationRole).value<QIcon>();
    return icon.pixmap(16, 16).toImage();
  };
  const int last = folders.model()->rowCount() - 1;
  ASSERT_FALSE(picture(0).isNull());
  ASSERT_FALSE(picture(last).isNull());
  EXPECT_EQ(picture(0), picture(current));
  EXPECT_NE(picture(current), picture(current + 1));
  EXPECT_EQ(picture(current + 1), picture(last));
  // A 16-pixel icon: the rows are as tall as a line of text, or the icon.
  EXPECT_LE(folders.visualRect(folders.model()->index(0, 0)).height(), std::max(folders.fontMetrics().height(), 16) + 4);

  OpenFolder("sub");
  EXPECT_EQ(folders.Path(), Sys("sub"));
  EXPECT_EQ(C<FileList>("File1").Folder(), Sys("sub"));
  EXPECT_EQ(Names(C<FileList>("File1")), std::vector<std::string>{"inner.dll"});
  EXPECT_EQ(Entries(folders).back(), "sub");

  // Enter on a highlighted ancestor goes up to it.
  const std::vector<std::string> entries = Entries(folders);
  const int windows = static_cast<int>(std::find(entries.begin(), entries.end(), "windows") - entries.begin());
  folders.setFocus();
  folders.setCurrentIndex(folders.model()->index(windows, 0));
  QTest::keyClick(&folders, Qt::Key_Return);
  EXPECT_EQ(folders.Path(), fs::path(home_.System32()).parent_path().string());
  EXPECT_EQ(Entries(folders).back(), "system32");
  EXPECT_EQ(C<FileList>("File1").Folder(), folders.Path());
  EXPECT_EQ(C<FileList>("File1").Count(), 0u);
}

// Leaving the start folder for the home folder, the dot-folders on the way
// lead back to it; the file list keeps hiding dot-files.
TEST_F(BrowseTest, DotFoldersAreListedSoTheStartFolderCanBeReachedAgain) {
  home_.Write(".profile.dll", "MZ");
  home_.Write("visible.dll", "MZ");
  fs::create_directory(fs::path(home_.Home()) / "Desktop");
  OpenFolder(fs::path(home_.Home()).filename().string());
  FolderList& folders = C<FolderList>("Dir1");
  ASSERT_EQ(folders.Path(), home_.Home());
  std::vector<std::string> entries = Entries(folders);
  EXPECT_EQ(std::vector<std::string>(entries.end() - 2, entries.end()), (std::vector<std::string>{".wine", "Desktop"}));
  EXPECT_EQ(Names(C<FileList>("File1")), std::vector<std::string>{"visible.dll"});

  for (const char* step : {".wine", "drive_c", "windows", "system32"}) OpenFolder(step);
  EXPECT_EQ(folders.Path(), home_.System32());
  EXPECT_EQ(C<FileList>("File1").Folder(), home_.System32());
  EXPECT_EQ(Names(C<FileList>("File1")), (std::vector<std::string>{"noversion32.dll", "ostrintest32.dll", "ostrintest64.dll"}));
}

TEST_F(BrowseTest, BrowsingElsewhereAfterAPickLeavesTheWindowAsItWas) {
  ClickFile("ostrintest64.dll");
  const Shown picked = Read(*frm_);
  OpenFolder("sub");
  EXPECT_EQ(Read(*frm_), picked);
  OpenFolder("windows");
  EXPECT_EQ(Read(*frm_), picked);
  DriveList& drives = C<DriveList>("Drive1");
  drives.SetVolumes({{"/", ""}, {home_.Home(), "HOME"}});
  QTest::keyClick(&drives, Qt::Key_Down);
  EXPECT_EQ(C<FolderList>("Dir1").Path(), home_.Home());
  EXPECT_EQ(Read(*frm_), picked);
  EXPECT_EQ(frm_->windowTitle().toStdString(), "vokOstrin: " + Sys("ostrintest64.dll"));
}

TEST_F(BrowseTest, ChoosingADriveMovesTheFolderAndFileListsToItsRoot) {
  home_.Write("stick/tool.dll", "MZ");
  home_.Write("stick/docs/readme.txt", "x");
  const std::string stick = home_.Home() + "/stick";
  DriveList& drives = C<DriveList>("Drive1");
  drives.SetVolumes({{"/", ""}, {stick, "STICK"}});
  ASSERT_EQ(drives.currentIndex(), 0);  // system32 still lies on "/"
  QTest::keyClick(&drives, Qt::Key_Down);
  EXPECT_EQ(drives.Drive(), stick);
  EXPECT_EQ(drives.currentText().toStdString(), stick + " [STICK]");
  EXPECT_EQ(C<FolderList>("Dir1").Path(), stick);
  EXPECT_EQ(Entries(C<FolderList>("Dir1")), (std::vector<std::string>{stick, "docs"}));
  EXPECT_EQ(C<FileList>("File1").Folder(), stick);
  EXPECT_EQ(Names(C<FileList>("File1")), std::vector<std::string>{"tool.dll"});
}

TEST_F(BrowseTest, ADriveThatCannotBeOpenedSaysSoAndTheListsKeepWhatTheyShowed) {
  const std::string gone = home_.Home() + "/unplugged";
  DriveList& drives = C<DriveList>("Drive1");
  drives.SetVolumes({{"/", ""}, {gone, "GONE"}});
  const std::vector<std::string> folders = Entries(C<FolderList>("Dir1"));
  const std::vector<std::string> files = Names(C<FileList>("File1"));

  QString text, title;
  QMessageBox::Icon icon = QMessageBox::Warning;
  QList<QAbstractButton*> buttons;
  AnswerMessageBox([&] { QTest::keyClick(&drives, Qt::Key_Down); },
                   [&](QMessageBox& box) {
                     text = box.text();
                     title = box.windowTitle();
                     icon = box.icon();
                     buttons = box.buttons();
                     EXPECT_EQ(box.standardButtons(), QMessageBox::Ok);
                   });
  EXPECT_EQ(text.toStdString(), "Error in Drive1_Change. " + std::to_string(ENOENT) + ": " + std::strerror(ENOENT));
  EXPECT_EQ(title, QStringLiteral("Ostrin"));
  EXPECT_EQ(icon, QMessageBox::NoIcon);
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
  const std::vector<std::string> cases =
      ::geteuid() == 0 ? std::vector<std::string>{"vanishing"} : std::vector<std::string>{"vanishing", "locked"};
  fs::remove_all(Sys("vanishing"));
  ::chmod(Sys("locked").c_str(), 0);
  for (const std::string& name : cases) {
    OpenFolder(name);
    EXPECT_EQ(C<FolderList>("Dir1").Path(), Sys(name)) << name;
    EXPECT_EQ(Entries(C<FolderList>("Dir1")).back(), name);
    EXPECT_EQ(C<FileList>("File1").Count(), 0u) << name;
    OpenFolder("system32");
    ClickFile("noversion32.dll");
    EXPECT_EQ(Read(*frm_), Read(Expected(Sys("noversion32.dll")))) << name;
  }
  ::chmod(Sys("locked").c_str(), 0700);
}

TEST_F(BrowseTest, ColumnClicksSortByThatColumnAndTheKeyHoldsForLaterPicks) {
  QTest::mouseClick(&C<QCheckBox>("chkDLLsOnly"), Qt::LeftButton);
  ClickFile("hello32.exe");
  const std::vector<ImportRow> added = ImportsOf(*frm_);
  ListView& imports = C<ListView>("lvImports");

  ClickHeader("lvImports", 1);
  EXPECT_EQ(imports.Rows().SortKey(), 1);
  EXPECT_EQ(imports.header()->sortIndicatorSection(), 1);
  EXPECT_EQ(imports.header()->sortIndicatorOrder(), Qt::AscendingOrder);
  const std::vector<ImportRow> byDll = ImportsOf(*frm_);
  EXPECT_TRUE(SortedStably(added, byDll, 1));
  ClickHeader("lvImports", 1);  // again: same key, same rows
  EXPECT_EQ(imports.Rows().SortKey(), 1);
  EXPECT_EQ(imports.header()->sortIndicatorOrder(), Qt::AscendingOrder);
  EXPECT_TRUE(SortedStably(byDll, ImportsOf(*frm_), 1));

  ClickHeader("lvImports", 0);
  EXPECT_EQ(imports.Rows().SortKey(), 0);
  EXPECT_TRUE(SortedStably(byDll, ImportsOf(*frm_), 0));

  // The key stays for the next pick, and the report lists the rows as shown.
  ClickFile("hello64.exe");
  EXPECT_EQ(imports.Rows().SortKey(), 0);
  const MemoryWindow next = Expected(Sys("hello64.exe"));
  EXPECT_TRUE(SortedStably(next.Imports(), ImportsOf(*frm_), 0));
  MemoryWindow shownOrder = next;
  shownOrder.ClearImports();
  shownOrder.AddImports(ImportsOf(*frm_));
  EXPECT_EQ(ReportText(*frm_), ReportText(shownOrder));
  EXPECT_NE(ReportText(*frm_), ReportText(next));  // the order really changed

  ListView& exports = C<ListView>("lvExports");
  ClickFile("ostrintest32.dll");
  const std::vector<ImportRow> exported = ExportsOf(*frm_);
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
  QTest::mouseClick(&C<QCheckBox>("chkDLLsOnly"), Qt::LeftButton);
  ClickFile(name);
  const MemoryWindow expected = Expected(Sys(name));
  EXPECT_EQ(Read(*frm_), Read(expected));
  const std::string report = ReportText(expected);
  EXPECT_EQ(ReportText(*frm_), report);

  QApplication::clipboard()->setText(QStringLiteral("before"));
  QString text, title;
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

INSTANTIATE_TEST_SUITE_P(Fixtures, ReportTest,
                         ::testing::Values("ostrintest32.dll", "ostrintest64.dll", "noversion32.dll", "hello32.exe",
                                           "hello64.exe", "notes.txt"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           std::string n = param.param;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

TEST_F(BrowseTest, BeforeAnyPickTheReportIsSevenLines) {
  const std::string seven = "vokOstrin\r\n**********\r\n\r\n**********\r\nExports\r\n**********\r\nImports\r\n";
  EXPECT_EQ(ReportText(*frm_), seven);
  AnswerMessageBox([&] { C<QAction>("mnuCopyToClip").trigger(); }, [](QMessageBox&) {});
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), seven);
  // Copying again gives the same text.
  AnswerMessageBox([&] { C<QAction>("mnuCopyToClip").trigger(); }, [](QMessageBox&) {});
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), seven);
}

TEST(FileListSpeed, TenThousandFilesArriveInOneResetPerListing) {
  // Thousands of names cost one relayout only when they reach the view in
  // one model reset, never row by row.
  ostrintest::TempDir dir;
  for (int i = 0; i < 10000; ++i) std::ofstream(dir.path() / ("f" + std::to_string(i) + ".dll"));
  FileList files;
  files.resize(141, 363);
  files.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&files));
  int resets = 0, inserts = 0;
  QObject::connect(files.model(), &QAbstractItemModel::modelReset, [&] { ++resets; });
  QObject::connect(files.model(), &QAbstractItemModel::rowsInserted, [&] { ++inserts; });
  ASSERT_EQ(files.SetFolder(dir.path().string()), 0);
  files.SetPattern("*.dll");
  QApplication::processEvents();  // the view lays out and paints
  EXPECT_EQ(resets, 2);
  EXPECT_EQ(inserts, 0);
  EXPECT_EQ(files.Count(), 10000u);
  EXPECT_EQ(files.model()->rowCount(), 10000);
}

}  // namespace
