// The main window. Its controls are the window model: the inspection
// routines write into them and the report reads them back. The handlers
// only connect controls to the pipeline, the browser and the report.
#pragma once

#include <QMainWindow>
#include <QMargins>
#include <string>
#include <vector>

#include "model/QuandelWindow.h"

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;

namespace ostrin {

class DriveList;
class FileList;
class FolderList;
class ListView;

// Title of both message boxes.
inline constexpr const char* kAppTitle = "Ostrin";

// Where a window of `size` opens on a screen whose available area is
// `area`: centred, but never above or left of the area, so that a window
// larger than the area still shows its title bar and menu.
QPoint PlaceInArea(QSize size, const QRect& area);

// The size a window opens at, and the smallest it can be made, when its
// contents want `whole` and the screen's available area, less the window's
// frame, is `room`: `whole`, or `room` in each direction that `whole` does
// not fit. A direction that does not fit gets a scroll bar (`bars`: the
// width of the vertical one, the height of the horizontal one), which the
// other direction then makes room for where the area allows.
QSize SizeInArea(QSize whole, QSize room, QSize bars);

class frmQuandel : public QMainWindow, public QuandelWindow {
  Q_OBJECT

 public:
  // Creates the controls, runs Form_Load, sizes the window for its screen
  // (SizeInArea) and places it there (PlaceInArea); show() then shows it.
  frmQuandel();

  std::string Caption() const override;
  void SetCaption(const std::string& text) override;
  std::string VersionText() const override;
  void SetVersionText(const std::string& text) override;
  std::string DetailsText() const override;
  void SetDetailsText(const std::string& text) override;

  std::string ExportsCaption() const override;
  void SetExportsCaption(const std::string& text) override;
  void ClearExports() override;
  void AddExports(NameList names) override;
  size_t ExportCount() const override;
  std::string_view ExportName(size_t row) const override;
  bool ExportsArePlain() const override;

  std::string ImportsCaption() const override;
  void SetImportsCaption(const std::string& text) override;
  void ClearImports() override;
  void AddImports(ImportRows rows) override;
  size_t ImportCount() const override;
  ImportRow ImportAt(size_t row) const override;
  bool ImportsArePlain() const override;

  std::string FileFolder() const override;
  std::string FileName() const override;

  // Handlers, named control_event.
  void Form_Load();
  void Drive1_Change();
  void Dir1_Change();
  void chkDLLsOnly_Click();
  void File1_Click();
  void lvExports_ColumnClick(int column);
  void lvImports_ColumnClick(int column);
  // Ctrl+C or "Copy" in a list: the selected rows go to the clipboard.
  void lvExports_Copy();
  void lvImports_Copy();
  void mnuCopyToClip_Click();
  void mnuExit_Click();

  // Puts the report on the clipboard and says so.
  void CopyToClip();

 protected:
  // One file or one folder dropped anywhere on the window: the browser
  // moves to it and a file is picked (DropFile, DropFolder). Anything else
  // is refused.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  // The first show sizes and places the window again, now that its frame
  // may be known, and so does a move that comes with a new frame.
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  void CreateControls();
  void CreateMenu();
  // Sizes the window for the screen's available area less its frame
  // (SizeInArea) and centres it there; that size is also the smallest the
  // window can be made.
  void FitToScreen();
  // The window frame's margins, as far as the window system knows them.
  QMargins FrameMargins() const;
  // The drive list, the folder list and the file list move to `folder`.
  void DropFolder(const std::string& folder);
  // As DropFolder for the file's folder, then the file is selected, which
  // picks it as a click does. "DLLs Only" is unticked first when it would
  // hide the file.
  void DropFile(const std::string& folder, const std::string& name);

  QLineEdit* txtVersion;
  DriveList* Drive1;
  FolderList* Dir1;
  QCheckBox* chkDLLsOnly;
  FileList* File1;
  QLabel* lblDetails;
  QPlainTextEdit* txtDetails;
  QLabel* lblExports;
  ListView* lvExports;
  QLabel* lblImports;
  ListView* lvImports;
  QMenu* mnuFile;
  QAction* mnuCopyToClip;
  QAction* mnuLine1;
  QAction* mnuExit;
  bool shown_ = false;
  bool fitted_ = false;
  QMargins fittedFrame_;
};

}  // namespace ostrin
