// lvExports and lvImports: a list in report view, rows under column
// headers, over a ListViewModel. A click on a header is reported with the
// column counted from 1; sorting happens only when the window sets a key.
// Rows are selected as in a file manager (Shift and Ctrl extend the
// selection); Ctrl+C and the context menu's "Copy" ask the window to copy
// the selected rows. The columns keep the widths they are given, but for the
// last, which gains or loses what the list gains or loses in width.
#pragma once

#include <QTreeView>
#include <vector>

#include "app/ListViewModel.h"

class QAction;

namespace ostrin {

class ListView : public QTreeView {
  Q_OBJECT

 public:
  explicit ListView(QWidget* parent = nullptr);

  ListViewModel& Rows() { return *rows_; }
  const ListViewModel& Rows() const { return *rows_; }

  // A new column at the right, `width` pixels wide; the columns are then
  // taken to be laid out for the list's present width.
  void AddColumn(const QString& header, int width, Qt::Alignment alignment);
  // Sorts the rows ascending by `column` (from 0) from now on, and marks
  // that column's header.
  void SetSortKey(int column);

  // Empties the list and shows it as a new list shows: from the top, no
  // row selected, no current row.
  void Clear();
  // The selected rows, in the order the list shows them.
  std::vector<size_t> SelectedRows() const;
  // "&Copy" (Ctrl+C), in the list's context menu: it emits Copy.
  QAction* CopyAction() const { return copy_; }

 signals:
  void ColumnClick(int column);
  void Copy();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  ListViewModel* rows_;
  QAction* copy_;
  // The list's width that the columns were laid out for.
  int columnsWidth_ = 0;
};

}  // namespace ostrin
