#include "app/ListView.h"

#include <QAction>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <algorithm>

namespace ostrin {

ListView::ListView(QWidget* parent)
    : QTreeView(parent), rows_(new ListViewModel(this)), copy_(new QAction(QStringLiteral("&Copy"), this)) {
  setModel(rows_);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setEditTriggers(NoEditTriggers);
  setSelectionMode(ExtendedSelection);
  // Ctrl+C reaches the list through keyPressEvent (which would otherwise
  // copy the current cell only); the shortcut is shown in the menu.
  copy_->setShortcut(QKeySequence::Copy);
  copy_->setShortcutContext(Qt::WidgetShortcut);
  copy_->setShortcutVisibleInContextMenu(true);
  connect(copy_, &QAction::triggered, this, &ListView::Copy);
  addAction(copy_);
  setContextMenuPolicy(Qt::ActionsContextMenu);
  // The columns keep the widths they are given; the last one follows the
  // list's width (resizeEvent), but none is stretched to the edge.
  header()->setStretchLastSection(false);
  header()->setSectionsClickable(true);
  header()->setSectionsMovable(false);
  connect(header(), &QHeaderView::sectionClicked, this, [this](int section) { emit ColumnClick(section + 1); });
}

void ListView::AddColumn(const QString& header, int width, Qt::Alignment alignment) {
  rows_->AddColumn(header, alignment);
  this->header()->resizeSection(rows_->columnCount() - 1, width);
  columnsWidth_ = this->width();
}

void ListView::SetSortKey(int column) {
  rows_->SetSortKey(column);
  // The header flips its arrow on every click; the rows only ever ascend.
  header()->setSortIndicatorShown(true);
  header()->setSortIndicator(column, Qt::AscendingOrder);
}

void ListView::Clear() {
  rows_->Clear();
  // As a new list: no row selected, no current row, scrolled to the top
  // left. Left to the view, the scroll bars would keep their values for the
  // next pick's rows, which come in before the view lays itself out again.
  selectionModel()->clear();
  verticalScrollBar()->setValue(0);
  horizontalScrollBar()->setValue(0);
}

std::vector<size_t> ListView::SelectedRows() const {
  std::vector<size_t> rows;
  for (const QModelIndex& i : selectionModel()->selectedRows()) rows.push_back(static_cast<size_t>(i.row()));
  std::sort(rows.begin(), rows.end());
  return rows;
}

void ListView::resizeEvent(QResizeEvent* event) {
  const int last = header()->count() - 1;
  if (last >= 0 && width() != columnsWidth_) {
    const int size = header()->sectionSize(last) + width() - columnsWidth_;
    header()->resizeSection(last, std::max(size, header()->minimumSectionSize()));
    columnsWidth_ = width();
  }
  QTreeView::resizeEvent(event);
}

void ListView::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Copy)) {
    copy_->trigger();
    event->accept();
    return;
  }
  QTreeView::keyPressEvent(event);
}

}  // namespace ostrin
