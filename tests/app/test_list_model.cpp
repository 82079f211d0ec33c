// The rows behind lvExports and lvImports, checked throughout by Qt's model
// tester: bulk insertion, clearing, and sorting by a key that then holds
// for every later batch.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QSignalSpy>
#include <QTreeView>
#include <string>
#include <vector>

#include "app/ListView.h"
#include "app/ListViewModel.h"
#include "support/test_files.h"
#include "window_support.h"

using apptest::SortedStably;

using namespace ostrin;

namespace {

// Takes a snapshot of the rows in the order the model shows them, so a test can keep the order
// from before a sort and compare it with the one after.
std::vector<ImportRow> RowsOf(const ListViewModel& m) {
  std::vector<ImportRow> rows;
  for (size_t i = 0; i < m.Count(); ++i) rows.push_back(m.At(i));
  return rows;
}

// Both fields must match: several rows share a DLL, so the DLL alone would not tell them apart.
bool SameRow(const ImportRow& a, const ImportRow& b) { return a.function == b.function && a.dll == b.dll; }

class ListViewModelTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the tester is already attached and checks the column
  // insertions too. The two alignments differ so that a mix-up between columns shows.
  void SetUp() override {
    model_.AddColumn(QStringLiteral("Function"), Qt::AlignLeft);
    model_.AddColumn(QStringLiteral("DLL"), Qt::AlignHCenter);
  }

  // Must stay declared before tester_, which takes its address on construction and is destroyed
  // first.
  ListViewModel model_;
  // Fails the run (qFatal) on any breach of the model rules.
  QAbstractItemModelTester tester_{&model_, QAbstractItemModelTester::FailureReportingMode::Fatal};

  // The DLL names repeat in different case (KERNEL32.dll and kernel32.dll, msvcrt.dll and
  // MSVCRT.dll), which gives the DLL sort ties to keep stable. No function name repeats, so a sort
  // by function has no ties until a test adds one.
  const std::vector<ImportRow> imports_{
      {"Sleep", "KERNEL32.dll"}, {"free", "msvcrt.dll"},          {"abort", "msvcrt.dll"},
      {"_iob", "msvcrt.dll"},    {"ExitProcess", "KERNEL32.dll"}, {"GetOstrinValue", "ostrintest.dll"},
      {"calloc", "MSVCRT.dll"},  {"Beep", "kernel32.dll"},
  };
};

TEST_F(ListViewModelTest, ColumnsShowTextAndSubItemWithTheirAlignment) {
  model_.Append(ostrintest::ImportRowsOf(imports_));
  ASSERT_EQ(model_.columnCount(), 2);
  EXPECT_EQ(model_.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Function"));
  EXPECT_EQ(model_.headerData(1, Qt::Horizontal).toString(), QStringLiteral("DLL"));
  // The role's value may carry vertical flags as well; the mask leaves only the horizontal part to
  // compare.
  EXPECT_EQ(model_.headerData(1, Qt::Horizontal, Qt::TextAlignmentRole).toInt() & Qt::AlignHorizontal_Mask,
            Qt::AlignHCenter);
  EXPECT_EQ(model_.data(model_.index(0, 1), Qt::TextAlignmentRole).toInt() & Qt::AlignHorizontal_Mask,
            Qt::AlignHCenter);
  EXPECT_EQ(model_.data(model_.index(0, 0), Qt::TextAlignmentRole).toInt() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
  EXPECT_EQ(model_.data(model_.index(1, 0)).toString(), QStringLiteral("free"));
  EXPECT_EQ(model_.data(model_.index(1, 1)).toString(), QStringLiteral("msvcrt.dll"));
  // Column 2 is one past the last, and must give an invalid QVariant rather than some text.
  EXPECT_FALSE(model_.data(model_.index(1, 2)).isValid());
}

TEST_F(ListViewModelTest, EachAppendIsOneInsertionAndRowsKeepTheirOrderUntilAKeyIsSet) {
  QSignalSpy inserted(&model_, &QAbstractItemModel::rowsInserted);
  model_.Append(ostrintest::ImportRowsOf({imports_.begin(), imports_.begin() + 5}));
  model_.Append(ostrintest::ImportRowsOf({imports_.begin() + 5, imports_.end()}));
  // An empty batch must announce nothing, which is why three appends give a count of two below.
  model_.Append(ImportRows{});
  ASSERT_EQ(inserted.count(), 2);
  // Arguments 1 and 2 of rowsInserted are the first and last row, both inclusive: five rows give 0
  // to 4, the remaining three 5 to 7.
  EXPECT_EQ(inserted[0][1].toInt(), 0);
  EXPECT_EQ(inserted[0][2].toInt(), 4);
  EXPECT_EQ(inserted[1][1].toInt(), 5);
  EXPECT_EQ(inserted[1][2].toInt(), 7);
  EXPECT_EQ(model_.SortKey(), -1);
  const std::vector<ImportRow> shown = RowsOf(model_);
  ASSERT_EQ(shown.size(), imports_.size());
  for (size_t i = 0; i < shown.size(); ++i) EXPECT_TRUE(SameRow(shown[i], imports_[i])) << i;
}

TEST_F(ListViewModelTest, ClearRemovesEveryRowAndKeepsColumnsAndKey) {
  // Set before any row exists, so the last check shows that the key outlives Clear().
  model_.SetSortKey(1);
  model_.Append(ostrintest::ImportRowsOf(imports_));
  QSignalSpy removed(&model_, &QAbstractItemModel::rowsRemoved);
  model_.Clear();
  EXPECT_EQ(model_.Count(), 0u);
  EXPECT_EQ(model_.rowCount(), 0);
  EXPECT_EQ(removed.count(), 1);
  model_.Clear();
  EXPECT_EQ(removed.count(), 1);  // nothing left to remove
  EXPECT_EQ(model_.columnCount(), 2);
  EXPECT_EQ(model_.SortKey(), 1);
}

TEST_F(ListViewModelTest, ASortKeySortsAscendingAndStablyByThatColumn) {
  model_.Append(ostrintest::ImportRowsOf(imports_));
  // The run 1, 0, 1 makes the second DLL sort start from function order; the repeated 1 checks
  // that setting the current key again neither reverses nor disturbs the rows.
  for (int column : {1, 0, 1, 1}) {
    const std::vector<ImportRow> before = RowsOf(model_);
    model_.SetSortKey(column);
    EXPECT_EQ(model_.SortKey(), column);
    // Stable against the order just before: sorting by DLL after sorting by
    // function lists each DLL's functions alphabetically.
    EXPECT_TRUE(SortedStably(before, RowsOf(model_), column)) << "column " << column;
  }
  const std::vector<ImportRow> shown = RowsOf(model_);
  // Three rows name kernel32.dll in some case, and Beep is the first of them by function. A plain
  // byte comparison would put the upper-case KERNEL32.dll rows ahead of it.
  EXPECT_EQ(shown.front().function, "Beep");
  EXPECT_EQ(shown.front().dll, "kernel32.dll");
}

TEST_F(ListViewModelTest, TheKeyHoldsForLaterBatchesIntoAnEmptyAndANonEmptyList) {
  model_.SetSortKey(0);
  model_.Append(ostrintest::ImportRowsOf(imports_));
  EXPECT_TRUE(SortedStably(imports_, RowsOf(model_), 0));

  // Under key 0 these rows do not end up side by side, yet the batch must still be announced as a
  // single insertion.
  const std::vector<ImportRow> more{{"Zzz", "a.dll"}, {"aaa", "b.dll"}, {"Sleep", "c.dll"}};
  QSignalSpy inserted(&model_, &QAbstractItemModel::rowsInserted);
  model_.Append(ostrintest::ImportRowsOf(more));
  EXPECT_EQ(inserted.count(), 1);
  // Arrival order, old rows before new, is what ties are judged against. The only tie is between
  // the two "Sleep" rows.
  std::vector<ImportRow> all = imports_;
  all.insert(all.end(), more.begin(), more.end());
  // The new "Sleep" comes after the old one: it was added later.
  EXPECT_TRUE(SortedStably(all, RowsOf(model_), 0));

  // The key is not set again here, so the batch is sorted only if Clear() left it in place.
  model_.Clear();
  model_.Append(ostrintest::ImportRowsOf(more));
  EXPECT_TRUE(SortedStably(more, RowsOf(model_), 0));
}

TEST_F(ListViewModelTest, TheSelectedRowFollowsItsRowWhenSorted) {
  model_.Append(ostrintest::ImportRowsOf(imports_));
  QItemSelectionModel selection(&model_);
  // Row 2 is "abort" before the sort. The selection model holds persistent indexes, which follow
  // the row only if the model updates them when it reorders.
  selection.setCurrentIndex(model_.index(2, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  model_.SetSortKey(0);
  const QModelIndex current = selection.currentIndex();
  ASSERT_TRUE(current.isValid());
  EXPECT_EQ(model_.At(static_cast<size_t>(current.row())).function, "abort");
  EXPECT_TRUE(selection.isRowSelected(current.row()));
}

}  // namespace

namespace {

TEST(ListViewHeader, IsAsTallAsQtsOwnAndMakesRoomForTheSortArrow) {
  // The header measures its sections in its own font; the header Qt gives
  // a QTreeView measures them in bold. Both must come out as tall.
  ListView list;
  list.AddColumn(QStringLiteral("Function"), 100, Qt::AlignLeft);
  list.AddColumn(QStringLiteral("DLL"), 100, Qt::AlignHCenter);
  ListViewModel model;
  model.AddColumn(QStringLiteral("Function"), Qt::AlignLeft);
  model.AddColumn(QStringLiteral("DLL"), Qt::AlignHCenter);
  QTreeView stock;
  stock.setModel(&model);
  // Guards the comparison below, which two headers of zero height would also pass.
  ASSERT_GT(stock.header()->sizeHint().height(), 0);
  EXPECT_EQ(list.header()->sizeHint().height(), stock.header()->sizeHint().height());

  // The width a section asks for grows by the arrow once it is the key.
  const int plain = list.header()->sectionSizeHint(1);
  ASSERT_GT(plain, 0);
  list.SetSortKey(1);
  EXPECT_GT(list.header()->sectionSizeHint(1), plain);
}

}  // namespace
