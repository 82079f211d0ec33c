/*
 * Leaves rows where they were stored and sorts only order_, a list of stored row numbers through
 * which At, data and SortRows find them. While order_ is empty, shown and stored rows are the
 * same. Both Append forms end in Insert, and SetSortKey goes through SortRows, which also carries
 * the view's persistent indexes to their new rows. Changes to rows and columns stand between Qt's
 * matching begin and end calls, so that attached views keep in step.
 */
#include "app/ListViewModel.h"

#include <algorithm>

#include "app/Listing.h"
#include "app/QtSize.h"

namespace ostrin {

namespace {

std::string_view Key(const ImportRow& row, int column) { return column == 1 ? row.dll : row.function; }

}  // namespace

ListViewModel::ListViewModel(QObject* parent) : QAbstractTableModel(parent) {}

void ListViewModel::AddColumn(const QString& header, Qt::Alignment alignment) {
  const int at = ToInt(columns_.size());
  beginInsertColumns(QModelIndex(), at, at);
  columns_.push_back({header, alignment});
  endInsertColumns();
}

void ListViewModel::Clear() {
  // An empty list has to leave here, since the last row passed below would be -1. Columns and the
  // sort key outlive a clear.
  if (rows_.size() == 0) return;
  beginRemoveRows(QModelIndex(), 0, ToInt(rows_.size()) - 1);
  rows_ = {};
  order_ = {};
  endRemoveRows();
}

void ListViewModel::Append(NameList names) {
  ImportRows rows;
  rows.functions = std::move(names);
  Insert(std::move(rows));
}

void ListViewModel::Append(ImportRows rows) { Insert(std::move(rows)); }

void ListViewModel::Insert(ImportRows rows) {
  if (rows.size() == 0) return;
  const size_t had = rows_.size();
  const int first = ToInt(had);
  beginInsertRows(QModelIndex(), first, first + ToInt(rows.size()) - 1);
  if (had == 0) {
    rows_ = std::move(rows);
  } else {
    for (size_t i = 0; i < rows.size(); ++i) {
      rows_.functions.push_back(rows.function(i));
      if (!rows.dllOf.empty()) {
        // Each row added here gets a DLL entry of its own, even for a name already held: with 3
        // names in dlls the row is given index 3, so the index must be taken before the push.
        rows_.dllOf.push_back(static_cast<uint32_t>(rows_.dlls.size()));
        rows_.dlls.push_back(rows.dll(i));
      }
    }
  }
  // At looks up every shown row in a non-empty order_, so the new rows need entries before
  // endInsertRows lets views ask for them.
  if (!order_.empty())
    for (size_t i = had; i < rows_.size(); ++i) order_.push_back(static_cast<uint32_t>(i));
  if (sortKey_ >= 0 && had == 0) {
    // The usual case, a new pick into an emptied list: sort before showing.
    order_ = SortedOrder();
  }
  endInsertRows();
  if (sortKey_ >= 0 && had != 0) SortRows();
}

std::vector<uint32_t> ListViewModel::SortedOrder() const {
  std::vector<uint32_t> order(rows_.size());
  // Starting from the order shown now lets the stable sort build on it: sorted by function and
  // then by DLL, the functions within one DLL stay in order.
  for (size_t i = 0; i < order.size(); ++i) order[i] = order_.empty() ? static_cast<uint32_t>(i) : order_[i];
  // One buffer for each side of a comparison, so that making the second key cannot overwrite the
  // first.
  std::string a, b;
  const auto key = [this](uint32_t stored, std::string& scratch) {
    const ImportRow row{rows_.function(stored), rows_.dllOf.empty() ? std::string_view() : rows_.dll(stored)};
    return ShownText(Key(row, sortKey_), scratch);
  };
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return NameLess(key(x, a), key(y, b)); });
  return order;
}

void ListViewModel::SetSortKey(int column) {
  sortKey_ = column;
  SortRows();
}

void ListViewModel::SortRows() {
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  std::vector<uint32_t> order = SortedOrder();
  // Selections and the current row follow their rows to the new places.
  std::vector<int> newRow(rows_.size());
  // The inverse of order: {2, 0, 1} gives newRow {1, 2, 0}, as stored row 0 is now shown at row 1.
  for (size_t i = 0; i < order.size(); ++i) newRow[order[i]] = ToInt(i);
  const QModelIndexList from = persistentIndexList();
  QModelIndexList to;
  to.reserve(from.size());
  for (const QModelIndex& i : from) {
    const size_t shown = static_cast<size_t>(i.row());
    // Persistent indexes still count in the old order, so order_ may be replaced only after this
    // loop.
    const size_t stored = order_.empty() ? shown : order_[shown];
    to.append(index(newRow[stored], i.column()));
  }
  order_ = std::move(order);
  changePersistentIndexList(from, to);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

int ListViewModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ToInt(rows_.size()); }

int ListViewModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : ToInt(columns_.size());
}

QVariant ListViewModel::data(const QModelIndex& index, int role) const {
  // At and columns_ are indexed without a check of their own, so a row or column out of range has
  // to stop here.
  if (!index.isValid() || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return {};
  const ImportRow row = At(static_cast<size_t>(index.row()));
  switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole: {
      std::string scratch;
      const std::string_view text = ShownText(Key(row, index.column()), scratch);
      return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    }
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
