// The rows of lvExports and lvImports: a name and, for imports, sub-item 1
// (the DLL), kept as the inspection routines added them (the names as the
// file holds them, in one buffer per list) and shown as ShownText makes
// them, so the report reads back exactly what was added. Columns are added
// at start-up. Once a sort key is set the rows are shown sorted by it.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <vector>

#include "model/QuandelWindow.h"

namespace ostrin {

class ListViewModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit ListViewModel(QObject* parent = nullptr);

  // A new column at the right: column 0 shows the row's text, column 1 its
  // sub-item 1.
  void AddColumn(const QString& header, Qt::Alignment alignment);

  void Clear();
  // Adds `rows` at the end, in one insertion, then puts them in place when
  // a sort key is set. Exports have no DLL: theirs reads empty.
  void Append(NameList names);
  void Append(ImportRows rows);
  size_t Count() const { return rows_.size(); }
  // Whether every name the list holds is plain printable ASCII.
  bool AllPlain() const { return rows_.AllPlain(); }
  // Row `row` in the order the list shows.
  ImportRow At(size_t row) const {
    const size_t stored = order_.empty() ? row : order_[row];
    return {rows_.function(stored), rows_.dllOf.empty() ? std::string_view() : rows_.dll(stored)};
  }

  // -1 until a column is chosen; then the column (from 0) the rows are
  // sorted by, ascending, rows with equal keys keeping their order.
  int SortKey() const { return sortKey_; }
  void SetSortKey(int column);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

 private:
  struct Column {
    QString header;
    Qt::Alignment alignment;
  };

  void Insert(ImportRows rows);
  // The stored rows in the order of the sort key, equal keys keeping the
  // order they are shown in now.
  std::vector<uint32_t> SortedOrder() const;
  void SortRows();

  std::vector<Column> columns_;
  ImportRows rows_;
  // The stored row each shown row holds, once a sort key is set.
  std::vector<uint32_t> order_;
  int sortKey_ = -1;
};

}  // namespace ostrin
