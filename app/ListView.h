// lvExports and lvImports: a list in report view, rows under column
// headers, over a ListViewModel. A click on a header is reported with the
// column counted from 1; sorting happens only when the window sets a key.
#pragma once

#include <QTreeView>

#include "app/ListViewModel.h"

namespace ostrin {

class ListView : public QTreeView {
  Q_OBJECT

 public:
  explicit ListView(QWidget* parent = nullptr);

  ListViewModel& Rows() { return *rows_; }
  const ListViewModel& Rows() const { return *rows_; }

  // A new column at the right, `width` pixels wide.
  void AddColumn(const QString& header, int width, Qt::Alignment alignment);
  // Sorts the rows ascending by `column` (from 0) from now on, and marks
  // that column's header.
  void SetSortKey(int column);

 signals:
  void ColumnClick(int column);

 private:
  ListViewModel* rows_;
};

}  // namespace ostrin
