#include "app/Browser.h"

#include <QAbstractListModel>
#include <QFile>
#include <QFileSystemWatcher>
#include <QKeyEvent>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/Listing.h"
#include "app/QtSize.h"

namespace ostrin {

namespace {

constexpr int kDepthRole = Qt::UserRole + 1;

// Indents each folder entry by its depth below the volume's root, three
// eighths of an icon a level, so that a start folder six levels down
// (/home/someone/.wine/drive_c/windows/system32) fits the narrow list.
class IndentDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem indented(option);
    indented.rect.setLeft(indented.rect.left() + Indent(option, index));
    QStyledItemDelegate::paint(painter, indented, index);
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.rwidth() += Indent(option, index);
    return size;
  }

 private:
  static int Indent(const QStyleOptionViewItem& option, const QModelIndex& index) {
    return option.decorationSize.width() * 3 / 8 * index.data(kDepthRole).toInt();
  }
};

// "/a/b/" and "/a/./b" both become "/a/b"; "/" stays.
std::string NormalFolder(const std::filesystem::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// `root` when it is `folder` or one of its ancestors, else "/".
std::string RootFor(const std::string& folder, std::string root) {
  if (root == "/" || folder == root || folder.starts_with(root + "/")) return root;
  return std::string(1, '/');
}

}  // namespace

// The rows of Dir1: the volume's root, each folder down to the shown one
// (drawn open), then the shown folder's subfolders (drawn closed).
class FolderModel : public QAbstractListModel {
 public:
  struct Entry {
    std::string text;
    std::string path;
    int depth;
    bool open;
  };

  FolderModel(QIcon openIcon, QIcon closedIcon, QObject* parent)
      : QAbstractListModel(parent), openIcon_(std::move(openIcon)), closedIcon_(std::move(closedIcon)) {}

  void SetEntries(std::vector<Entry> entries) {
    beginResetModel();
    entries_ = std::move(entries);
    endResetModel();
  }
  const Entry& At(int row) const { return entries_[static_cast<size_t>(row)]; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : ToInt(entries_.size());
  }

  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
      return {};
    const Entry& e = At(index.row());
    switch (role) {
      case Qt::DisplayRole:
        return QString::fromStdString(e.text);
      case Qt::ToolTipRole:
        return QString::fromStdString(e.path);
      case Qt::DecorationRole:
        return e.open ? openIcon_ : closedIcon_;
      case kDepthRole:
        return e.depth;
      default:
        return {};
    }
  }

 private:
  std::vector<Entry> entries_;
  const QIcon openIcon_;
  const QIcon closedIcon_;
};

// The rows of File1: bare file names as the file system gives them.
class NameListModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  // One reset for the whole folder, so thousands of names cost one relayout.
  void SetNames(std::vector<std::string> names) {
    beginResetModel();
    names_ = std::move(names);
    endResetModel();
  }
  const std::vector<std::string>& Names() const { return names_; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : ToInt(names_.size());
  }

  // A name too long for the list shows whole in its tool tip.
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
    if (!index.isValid() || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
      return {};
    return QString::fromStdString(names_[static_cast<size_t>(index.row())]);
  }

 private:
  std::vector<std::string> names_;
};

// ---- Drive1 ----

DriveList::DriveList(QWidget* parent) : QComboBox(parent) {
  connect(this, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (index >= 0) emit Changed();
  });
}

std::string DriveList::Drive() const {
  const int i = currentIndex();
  return i >= 0 ? volumes_[static_cast<size_t>(i)].mountPoint : std::string();
}

std::string DriveList::RootOf(const std::string& path) const { return VolumeRootOf(volumes_, path); }

void DriveList::SetDrive(const std::string& path) {
  const std::string root = RootOf(path);
  for (size_t i = 0; i < volumes_.size(); ++i)
    if (volumes_[i].mountPoint == root) setCurrentIndex(ToInt(i));
}

void DriveList::SetVolumes(std::vector<Volume> volumes) {
  const std::string chosen = Drive();
  const QSignalBlocker quiet(this);
  clear();
  volumes_ = std::move(volumes);
  const QIcon drive = style()->standardIcon(QStyle::SP_DriveHDIcon, nullptr, this);
  for (const Volume& v : volumes_) addItem(drive, QString::fromStdString(VolumeText(v)));
  int index = -1;
  if (!chosen.empty()) {
    const std::string root = RootOf(chosen);
    for (size_t i = 0; i < volumes_.size(); ++i)
      if (volumes_[i].mountPoint == root) index = ToInt(i);
  }
  setCurrentIndex(index);
}

void DriveList::showPopup() {
  SetVolumes(ReadVolumes());
  QComboBox::showPopup();
}

// ---- Dir1 ----

// The folder pictures are the style's, which takes them from the desktop's
// icon theme and has its own where the theme has none.
FolderList::FolderList(QWidget* parent)
    : QListView(parent),
      model_(new FolderModel(style()->standardIcon(QStyle::SP_DirOpenIcon, nullptr, this),
                             style()->standardIcon(QStyle::SP_DirClosedIcon, nullptr, this), this)),
      rootOf_([](const std::string&) { return std::string("/"); }) {
  setModel(model_);
  setItemDelegate(new IndentDelegate(this));
  setEditTriggers(NoEditTriggers);
  setSelectionMode(SingleSelection);
  // The list is narrow: its pictures are the desktop's small icons, as in
  // a menu, whatever size the desktop gives the icons of item views.
  const int icon = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
  setIconSize(QSize(icon, icon));
  // Item sizes are not uniform: each row is measured, so that a row too
  // long for the list gives it a scroll bar rather than being cut.
  connect(this, &QListView::doubleClicked, this, &FolderList::Open);
}

void FolderList::SetRootFinder(std::function<std::string(const std::string&)> rootOf) { rootOf_ = std::move(rootOf); }

int FolderList::SetPath(const std::string& path) { return Show(path, false); }

int FolderList::TrySetPath(const std::string& path) { return Show(path, true); }

int FolderList::Show(const std::string& path, bool keepOnFailure) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  int err = ec.value();
  std::vector<std::string> subfolders;
  if (err == 0) {
    const std::string folder = resolved.string();
    err = ListSubfolders(folder, subfolders);
  }
  if (err != 0 && keepOnFailure) return err;
  if (ec) {
    // Gone or never there: show where it would be, with nothing under it.
    std::error_code ec2;
    resolved = fs::absolute(path, ec2);
    if (ec2) resolved = fs::path("/");
  }
  const std::string folder = NormalFolder(resolved);

  std::vector<FolderModel::Entry> entries;
  const std::string root = RootFor(folder, NormalFolder(rootOf_(folder)));
  entries.push_back({root, root, 0, true});
  std::string sofar = root;
  int depth = 0;
  for (const fs::path& part : fs::path(folder.substr(root.size())).relative_path()) {
    if (sofar.back() != '/') sofar += '/';
    sofar += part.string();
    entries.push_back({part.string(), sofar, ++depth, true});
  }
  const int current = ToInt(entries.size()) - 1;
  for (std::string& name : subfolders) {
    std::string full = folder == "/" ? "/" + name : folder + "/" + name;
    entries.push_back({std::move(name), std::move(full), depth + 1, false});
  }
  model_->SetEntries(std::move(entries));
  setCurrentIndex(model_->index(current));

  const bool changed = folder != path_;
  path_ = folder;
  if (changed) emit Changed();
  return err;
}

void FolderList::Open(const QModelIndex& index) {
  if (!index.isValid()) return;
  // A copy: showing the folder replaces the entries.
  const std::string target = model_->At(index.row()).path;
  SetPath(target);
}

void FolderList::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentIndex().isValid()) {
    Open(currentIndex());
    event->accept();
    return;
  }
  QListView::keyPressEvent(event);
}

// ---- File1 ----

// Changes on disk are taken a tenth of a second after the last one, so a
// program writing a hundred files costs one listing, not a hundred.
constexpr int kSettleMs = 100;

FileList::FileList(QWidget* parent)
    : QListView(parent),
      model_(new NameListModel(this)),
      watcher_(new QFileSystemWatcher(this)),
      settle_(new QTimer(this)) {
  setModel(model_);
  setEditTriggers(NoEditTriggers);
  setSelectionMode(SingleSelection);
  // Every row has the height of the first: no measuring 10,000 names.
  setUniformItemSizes(true);
  // A selection made by a click or by the keys is a pick; relisting clears
  // the selection without one.
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    if (!refreshing_ && selectionModel()->hasSelection()) emit Picked();
  });
  settle_->setSingleShot(true);
  settle_->setInterval(kSettleMs);
  connect(watcher_, &QFileSystemWatcher::directoryChanged, settle_, qOverload<>(&QTimer::start));
  connect(settle_, &QTimer::timeout, this, &FileList::Refresh);
}

void FileList::focusInEvent(QFocusEvent* event) {
  QListView::focusInEvent(event);
  // Qt makes the first row current on focus without selecting it; with no
  // current row a key moves onto the first row and selects it.
  if (!selectionModel()->hasSelection())
    selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
}

int FileList::SetFolder(const std::string& folder) {
  folder_ = folder;
  // Watched anew when it is another folder, or the same one made again
  // after it was removed (the watch ends with the folder). A folder that
  // cannot be watched is listed all the same.
  const QString path = QFile::decodeName(QByteArray::fromStdString(folder_));
  const QStringList watched = watcher_->directories();
  if (watched != QStringList{path}) {
    if (!watched.isEmpty()) watcher_->removePaths(watched);
    if (!folder_.empty()) watcher_->addPath(path);
  }
  settle_->stop();
  return Relist();
}

void FileList::SetPattern(const std::string& pattern) {
  pattern_ = pattern;
  Relist();
}

int FileList::Relist() {
  std::vector<std::string> names;
  int err = 0;
  if (!folder_.empty()) err = ListFiles(folder_, pattern_, names);
  model_->SetNames(std::move(names));
  return err;
}

bool FileList::Select(const std::string& name) {
  const std::vector<std::string>& names = model_->Names();
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return false;
  const QModelIndex index = model_->index(ToInt(static_cast<size_t>(it - names.begin())));
  selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
  scrollTo(index);
  return true;
}

void FileList::Refresh() {
  settle_->stop();
  std::vector<std::string> names;
  if (!folder_.empty() && ListFiles(folder_, pattern_, names) != 0) names.clear();
  if (names == model_->Names()) return;
  const std::string selected = FileName();
  const int scrolled = verticalScrollBar()->value();
  refreshing_ = true;
  model_->SetNames(std::move(names));
  if (!selected.empty()) Select(selected);
  refreshing_ = false;
  verticalScrollBar()->setValue(scrolled);
}

std::string FileList::FileName() const {
  const QModelIndexList selected = selectionModel()->selectedIndexes();
  if (selected.isEmpty()) return {};
  return Name(static_cast<size_t>(selected.first().row()));
}

size_t FileList::Count() const { return model_->Names().size(); }

const std::string& FileList::Name(size_t row) const { return model_->Names().at(row); }

}  // namespace ostrin
