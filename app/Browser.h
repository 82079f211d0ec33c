// The three browser controls of the main window: the drive list Drive1
// (mounted volumes), the folder list Dir1 (the path from the volume's root
// down to the shown folder, then its subfolders) and the file list File1
// (the files of one folder that match a pattern). Each raises one signal
// for the window's handler; none of them knows about the others.
#pragma once

#include <QComboBox>
#include <QListView>
#include <functional>
#include <string>
#include <vector>

#include "app/Listing.h"
#include "app/Volumes.h"

class QFileSystemWatcher;
class QTimer;

namespace ostrin {

class FolderModel;
class NameListModel;

// Drive1.
class DriveList : public QComboBox {
  Q_OBJECT

 public:
  // Lists no volume until SetVolumes gives them.
  explicit DriveList(QWidget* parent = nullptr);

  // Mount point of the chosen volume; empty while none is chosen.
  std::string Drive() const;
  // Chooses the volume that holds `path`; raises Changed when that is
  // another volume than the chosen one.
  void SetDrive(const std::string& path);
  // The mount point of the listed volume that holds `path`.
  std::string RootOf(const std::string& path) const;

  // Replaces the listed volumes, keeping the chosen one (or the one that
  // now holds its mount point) without raising Changed.
  void SetVolumes(std::vector<Volume> volumes);
  const std::vector<Volume>& Volumes() const { return volumes_; }

 signals:
  // The chosen volume changed, by the user or by SetDrive.
  void Changed();

 protected:
  // Volumes come and go (a USB stick): the list is read again each time it
  // drops down.
  void showPopup() override;

 private:
  std::vector<Volume> volumes_;
};

// Dir1.
class FolderList : public QListView {
  Q_OBJECT

 public:
  explicit FolderList(QWidget* parent = nullptr);

  // Where a path's volume begins; the first entry of the list.
  void SetRootFinder(std::function<std::string(const std::string&)> rootOf);

  // The shown folder, a full path without a trailing "/" (but "/" itself).
  std::string Path() const { return path_; }
  // Shows `path` (resolved); a folder that cannot be read is shown with no
  // subfolders. Raises Changed when the shown folder changes. Returns 0,
  // or the errno value of the failure to read the folder.
  int SetPath(const std::string& path);
  // As SetPath, but when the folder cannot be read nothing changes.
  int TrySetPath(const std::string& path);

 signals:
  // The shown folder changed, by SetPath or by opening an entry.
  void Changed();

 protected:
  // Enter opens the highlighted entry, as a double-click does.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  int Show(const std::string& path, bool keepOnFailure);
  void Open(const QModelIndex& index);

  FolderModel* model_;
  std::function<std::string(const std::string&)> rootOf_;
  std::string path_;
};

// File1. It follows the disk: files added, removed or renamed in its
// folder appear and disappear by themselves (Refresh).
class FileList : public QListView {
  Q_OBJECT

 public:
  explicit FileList(QWidget* parent = nullptr);

  std::string Folder() const { return folder_; }
  // Lists the files of `folder` that match the pattern. Returns 0, or the
  // errno value when the folder cannot be read; the list is then empty.
  int SetFolder(const std::string& folder);
  std::string Pattern() const { return pattern_; }
  // Lists the folder again with `pattern`.
  void SetPattern(const std::string& pattern);

  // Selects the listed file `name`, as a click on it does (so Picked is
  // raised when the selection changes), and scrolls it into view. False
  // when `name` is not listed.
  bool Select(const std::string& name);

  // Lists the folder again as the disk has it now, keeping the selection
  // when its file is still listed. Never raises Picked. Runs by itself
  // shortly after the folder changes on disk.
  void Refresh();

  // The bare name of the selected file; empty when none is selected.
  std::string FileName() const;
  size_t Count() const;
  const std::string& Name(size_t row) const;

 signals:
  // A file was selected: by the user with the mouse or the keyboard, or by
  // Select.
  void Picked();

 protected:
  // Focus alone selects nothing, and the first arrow key (or Home) then
  // selects the first file rather than the one after it.
  void focusInEvent(QFocusEvent* event) override;

 private:
  int Relist();

  NameListModel* model_;
  std::string folder_;
  std::string pattern_ = "*.*";
  QFileSystemWatcher* watcher_;
  // Gathers a burst of changes on disk into one Refresh.
  QTimer* settle_;
  // Set while Refresh puts the selection back, which is no pick.
  bool refreshing_ = false;
};

}  // namespace ostrin
