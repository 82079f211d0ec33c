#include "app/ListViewModel.h"

#include <algorithm>
#include <iterator>
#include <numeric>

#include "app/Listing.h"

namespace ostrin {

namespace {

const std::string& Key(const ImportRow& row, int column) { return column == 1 ? row.dll : row.function; }

int ToInt(size_t n) { return static_cast<int>(std::min<size_t>(n, static_cast<size_t>(INT32_MAX))); }

}  // namespace

ListViewModel::ListViewModel(QObject* parent) : QAbstractTableModel(parent) {}

void ListViewModel::AddColumn(const QString& header, Qt::Alignment alignment) {
  const int at = ToInt(columns_.size());
  beginInsertColumns(QModelIndex(), at, at);
  columns_.push_back({header, alignment});
  endInsertColumns();
}

void ListViewModel::Clear() {
  if (rows_.empty()) return;
  beginRemoveRows(QModelIndex(), 0, ToInt(rows_.size()) - 1);
  rows_.clear();
  endRemoveRows();
}

void ListViewModel::Append(std::vector<ImportRow> rows) {
  if (rows.empty()) return;
  const bool wasEmpty = rows_.empty();
  if (sortKey_ >= 0 && wasEmpty) {
    // The usual case, a new pick into an emptied list: sort before showing.
    std::stable_sort(rows.begin(), rows.end(), [this](const ImportRow& a, const ImportRow& b) {
      return NameLess(Key(a, sortKey_), Key(b, sortKey_));
    });
  }
  const int first = ToInt(rows_.size());
  beginInsertRows(QModelIndex(), first, first + ToInt(rows.size()) - 1);
  rows_.insert(rows_.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  endInsertRows();
  if (sortKey_ >= 0 && !wasEmpty) SortRows();
}

void ListViewModel::SetSortKey(int column) {
  sortKey_ = column;
  SortRows();
}

void ListViewModel::SortRows() {
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  std::vector<size_t> order(rows_.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [this](size_t a, size_t b) { return NameLess(Key(rows_[a], sortKey_), Key(rows_[b], sortKey_)); });
  std::vector<int> newRow(rows_.size());
  std::vector<ImportRow> sorted;
  sorted.reserve(rows_.size());
  for (size_t i = 0; i < order.size(); ++i) {
    newRow[order[i]] = ToInt(i);
    sorted.push_back(std::move(rows_[order[i]]));
  }
  rows_ = std::move(sorted);
  // Selections and the current row follow their rows to the new places.
  const QModelIndexList from = persistentIndexList();
  QModelIndexList to;
  to.reserve(from.size());
  for (const QModelIndex& i : from) to.append(index(newRow[static_cast<size_t>(i.row())], i.column()));
  changePersistentIndexList(from, to);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

int ListViewModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ToInt(rows_.size()); }

int ListViewModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : ToInt(columns_.size());
}

QVariant ListViewModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return {};
  const ImportRow& row = rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
      return QString::fromStdString(Key(row, index.column()));
    case Qt::TextAlignmentRole:
      return (columns_[static_cast<size_t>(index.column())].alignment | Qt::AlignVCenter).toInt();
    default:
      return {};
  }
}

QVariant ListViewModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= ToInt(columns_.size())) return {};
  const Column& c = columns_[static_cast<size_t>(section)];
  switch (role) {
    case Qt::DisplayRole:
      return c.header;
    case Qt::TextAlignmentRole:
      return (c.alignment | Qt::AlignVCenter).toInt();
    default:
      return {};
  }
}

}  // namespace ostrin
