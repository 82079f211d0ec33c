#include "app/ListView.h"

#include <QHeaderView>
#include <QStyle>
#include <QStyleOptionHeader>

namespace ostrin {

namespace {

// The column headers. Qt measures a header section with a bold copy of the
// header's font, for the sections that a style draws bold: only highlighted
// ones, which these headers never have. Measuring in the font the labels
// are drawn in gives the same height and spares the window's start the
// lookup of a second font.
class ListHeader : public QHeaderView {
 public:
  explicit ListHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
    setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  }

 protected:
  QSize sectionSizeFromContents(int logicalIndex) const override {
    if (model() == nullptr) return {};
    QStyleOptionHeader opt;
    initStyleOption(&opt);
    opt.section = logicalIndex;
    opt.fontMetrics = fontMetrics();
    opt.text = model()->headerData(logicalIndex, orientation(), Qt::DisplayRole).toString();
    QSize size = style()->sizeFromContents(QStyle::CT_HeaderSection, &opt, QSize(100, 30), this);
    if (isSortIndicatorShown() && sortIndicatorSection() == logicalIndex)
      size.rwidth() += size.height() + style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, this);
    return size;
  }
};

}  // namespace

ListView::ListView(QWidget* parent) : QTreeView(parent), rows_(new ListViewModel(this)) {
  setHeader(new ListHeader(this));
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
