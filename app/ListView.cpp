#include "app/ListView.h"

#include <QHeaderView>

namespace ostrin {

ListView::ListView(QWidget* parent) : QTreeView(parent), rows_(new ListViewModel(this)) {
  setModel(rows_);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setEditTriggers(NoEditTriggers);
  setSelectionMode(SingleSelection);
  // The columns keep the widths they are given; none stretches to the edge.
  header()->setStretchLastSection(false);
  header()->setSectionsClickable(true);
  header()->setSectionsMovable(false);
  connect(header(), &QHeaderView::sectionClicked, this, [this](int section) { emit ColumnClick(section + 1); });
}

void ListView::AddColumn(const QString& header, int width, Qt::Alignment alignment) {
  rows_->AddColumn(header, alignment);
  this->header()->resizeSection(rows_->columnCount() - 1, width);
}

void ListView::SetSortKey(int column) {
  rows_->SetSortKey(column);
  // The header flips its arrow on every click; the rows only ever ascend.
  header()->setSortIndicatorShown(true);
  header()->setSortIndicator(column, Qt::AscendingOrder);
}

}  // namespace ostrin
