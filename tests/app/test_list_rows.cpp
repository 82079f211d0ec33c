// The rows of lvExports and lvImports through their controls: each pick
// shows its lists from the top with no row selected, and Ctrl+C or the
// context menu's "Copy" puts the selected rows on the clipboard as the
// report writes them.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QTest>
#include <cstdio>
#include <memory>
#include <ostream>
#include <utility>

#include "app/Browser.h"
#include "app/ListView.h"
#include "app/frmQuandel.h"
#include "support/pe_builder.h"
#include "window_support.h"

using namespace ostrin;
using apptest::Control;
using apptest::Read;
using apptest::TempHome;

namespace {

// A DLL exporting `count` names "<prefix>0000", "<prefix>0001", ...: more
// than lvExports shows at once.
std::vector<std::string> ManyNames(const std::string& prefix, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    char digits[12];  // room for any int
    std::snprintf(digits, sizeof digits, "%04d", i);
    names.push_back(prefix + digits);
  }
  return names;
}

class ListRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"many1", "many2"})
      petest::PeBuilder()
          .exports(ManyNames(name, 300), std::string(name) + ".dll")
          .build()
          .writeTo(home_.System32() + "/" + name + ".dll");
    // Names with control characters and a Windows-1252 byte, in byte order.
    petest::PeBuilder()
        .exports({"Caf\xE9", "Ctl\x01X", "Tab\tName"}, "odd.dll")
        .build()
        .writeTo(home_.System32() + "/odd.dll");
    frm_ = std::make_unique<frmQuandel>();
    frm_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm_.get()));
    // The .exe fixtures show too.
    QTest::mouseClick(&Control<QCheckBox>(*frm_, "chkDLLsOnly"), Qt::LeftButton);
  }

  ListView& List(const char* name) { return Control<ListView>(*frm_, name); }

  void Pick(const std::string& file) {
    ASSERT_TRUE(Control<FileList>(*frm_, "File1").Select(file)) << file;
    ASSERT_EQ(Control<FileList>(*frm_, "File1").FileName(), file);
  }

  // A click on shown row `row` of `list`, with `modifiers` held.
  static void ClickRow(ListView& list, int row, Qt::KeyboardModifiers modifiers) {
    const QModelIndex index = list.model()->index(row, 0);
    list.scrollTo(index);
    QTest::mouseClick(list.viewport(), Qt::LeftButton, modifiers, list.visualRect(index).center());
  }

  TempHome home_{{"ostrintest32.dll", "hello32.exe", "hello64.exe"}};
  std::unique_ptr<frmQuandel> frm_;
};

// ---- A pick after End: from the top, nothing selected ----

struct ScrollCase {
  const char* list;
  const char* first;
  const char* second;
};
void PrintTo(const ScrollCase& c, std::ostream* os) { *os << c.list << ": " << c.first << ", then " << c.second; }

class PickShowsTheTop : public ListRowsTest, public ::testing::WithParamInterface<ScrollCase> {};

TEST_P(PickShowsTheTop, AfterEndInOneFileTheNextPickShowsItsListFromTheTopWithNoRowSelected) {
  const ScrollCase& c = GetParam();
  ListView& list = List(c.list);
  Pick(c.first);
  list.setFocus();
  QTest::keyClick(&list, Qt::Key_End);
  QApplication::processEvents();
  // The list scrolls at all, and End selected its last row.
  ASSERT_GT(list.verticalScrollBar()->value(), 0);
  ASSERT_EQ(list.SelectedRows(), std::vector<size_t>{static_cast<size_t>(list.model()->rowCount() - 1)});
  ASSERT_TRUE(list.currentIndex().isValid());

  Pick(c.second);
  QApplication::processEvents();
  // The second file's list, too, is longer than the view.
  EXPECT_GT(list.verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(list.verticalScrollBar()->value(), 0);
  EXPECT_EQ(list.horizontalScrollBar()->value(), 0);
  EXPECT_EQ(list.indexAt(QPoint(1, 1)).row(), 0);
  EXPECT_TRUE(list.SelectedRows().empty());
  EXPECT_FALSE(list.selectionModel()->hasSelection());
  EXPECT_FALSE(list.currentIndex().isValid());
}

INSTANTIATE_TEST_SUITE_P(Lists, PickShowsTheTop,
                         ::testing::Values(ScrollCase{"lvExports", "many1.dll", "many2.dll"},
                                           ScrollCase{"lvImports", "hello32.exe", "hello64.exe"}));

// ---- Copy: Ctrl+C and the context menu ----

struct CopyCase {
  const char* list;
  const char* file;
  const char* expected;  // the rows pefile reads, one a line, as the report writes them
  std::vector<std::pair<int, Qt::KeyboardModifiers>> clicks;
  std::vector<int> rows;  // the rows then selected
};
void PrintTo(const CopyCase& c, std::ostream* os) {
  *os << c.list << " of " << c.file << ", rows";
  for (const int row : c.rows) *os << " " << row;
}

class CopyRows : public ListRowsTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyRows, CtrlCAndTheContextMenusCopyPutTheSelectedRowsOnTheClipboardAsTheReportWritesThem) {
  const CopyCase& c = GetParam();
  ListView& list = List(c.list);
  Pick(c.file);
  const std::vector<std::string> lines = ostrintest::ReadLines(ostrintest::Fixture(c.expected));
  // The list shows the rows in the order pefile reads them.
  const apptest::Shown shown = Read(*frm_);
  ASSERT_EQ(std::string(c.list) == "lvExports" ? shown.exports : shown.imports, lines);

  for (const auto& [row, modifiers] : c.clicks) ClickRow(list, row, modifiers);
  std::string expected;
  for (const int row : c.rows) expected += lines.at(static_cast<size_t>(row)) + "\r\n";

  QClipboard& clipboard = *QGuiApplication::clipboard();
  clipboard.setText(QStringLiteral("before"));
  list.setFocus();
  QTest::keyClick(&list, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(clipboard.text().toStdString(), expected) << "Ctrl+C";

  EXPECT_EQ(list.contextMenuPolicy(), Qt::ActionsContextMenu);
  QAction* copy = nullptr;
  for (QAction* a : list.actions())
    if (a->text().remove(QLatin1Char('&')) == QStringLiteral("Copy")) copy = a;
  ASSERT_NE(copy, nullptr) << "no Copy in the context menu";
  EXPECT_EQ(copy->shortcut(), QKeySequence(QKeySequence::Copy));
  clipboard.setText(QStringLiteral("before"));
  copy->trigger();
  EXPECT_EQ(clipboard.text().toStdString(), expected) << "context menu";
}

constexpr Qt::KeyboardModifiers kNone = Qt::NoModifier;
constexpr Qt::KeyboardModifiers kCtrl = Qt::ControlModifier;
constexpr Qt::KeyboardModifiers kShift = Qt::ShiftModifier;

INSTANTIATE_TEST_SUITE_P(
    Lists, CopyRows,
    ::testing::Values(
        CopyCase{"lvExports", "ostrintest32.dll", "expected/ostrintest32.exports.txt", {{2, kNone}}, {2}},
        // Picked out of order, copied in the order shown.
        CopyCase{"lvExports",
                 "ostrintest32.dll",
                 "expected/ostrintest32.exports.txt",
                 {{4, kNone}, {0, kCtrl}, {2, kCtrl}},
                 {0, 2, 4}},
        CopyCase{
            "lvExports", "ostrintest32.dll", "expected/ostrintest32.exports.txt", {{1, kNone}, {3, kShift}}, {1, 2, 3}},
        CopyCase{"lvImports", "hello32.exe", "expected/hello32.imports.txt", {{5, kNone}}, {5}},
        CopyCase{"lvImports",
                 "hello32.exe",
                 "expected/hello32.imports.txt",
                 {{3, kNone}, {5, kShift}, {60, kCtrl}, {40, kCtrl}},
                 {3, 4, 5, 40, 60}}));

// The names as the report shows them: each control character as "\xNN", a
// byte that is not UTF-8 as its Windows-1252 character.
TEST_F(ListRowsTest, CopyShowsControlCharactersAsTheReportDoes) {
  Pick("odd.dll");
  ListView& list = List("lvExports");
  list.setFocus();
  QTest::keyClick(&list, Qt::Key_A, Qt::ControlModifier);
  ASSERT_EQ(list.SelectedRows(), (std::vector<size_t>{0, 1, 2}));
  QTest::keyClick(&list, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "Caf\xC3\xA9\r\nCtl\\x01X\r\nTab\\x09Name\r\n");
}

TEST_F(ListRowsTest, CopyWithNoRowSelectedLeavesTheClipboardAlone) {
  Pick("hello32.exe");
  QClipboard& clipboard = *QGuiApplication::clipboard();
  clipboard.setText(QStringLiteral("before"));
  for (const char* name : {"lvExports", "lvImports"}) {
    ListView& list = List(name);
    list.setFocus();
    QTest::keyClick(&list, Qt::Key_C, Qt::ControlModifier);
    list.CopyAction()->trigger();
    EXPECT_EQ(clipboard.text(), QStringLiteral("before")) << name;
  }
}

}  // namespace
