#include "app/frmQuandel.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextDocument>
#include <QTextOption>
#include <QUrl>
#include <QWindow>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "app/AppIcon.h"
#include "app/Browser.h"
#include "app/ListView.h"
#include "app/Listing.h"
#include "app/Volumes.h"
#include "inspect/Pipeline.h"
#include "report/Report.h"

namespace ostrin {

namespace {

// The layout is given in twips, 1440 to a logical inch of the screen: 15
// to a pixel at 96 dpi, 12 at 120 dpi. Where Qt scales the window by a
// device pixel ratio instead, the logical dpi stays 96 and the scaling is
// Qt's.
constexpr double kTwipsPerInch = 1440;

int Pixels(int twips, int dpi) { return static_cast<int>(std::lround(twips * dpi / kTwipsPerInch)); }
int Twips(int pixels, int dpi) { return static_cast<int>(std::lround(pixels * kTwipsPerInch / dpi)); }

// Edges are converted rather than sizes, so controls that meet in twips
// meet in pixels too.
QRect PixelRect(const QWidget& on, int left, int top, int width, int height) {
  const int x = on.logicalDpiX(), y = on.logicalDpiY();
  return QRect(QPoint(Pixels(left, x), Pixels(top, y)),
               QPoint(Pixels(left + width, x) - 1, Pixels(top + height, y) - 1));
}

// The point size the layout was drawn for; the family is the desktop's.
constexpr int kLayoutPointSize = 8;

constexpr int kClientWidth = 12360;
constexpr int kClientHeight = 9204;

// The controls' parent. At its start size the controls sit where the
// layout puts them; made larger, it shares the extra width among the three
// wide columns (the details box, the exports list and the imports list) in
// proportion to their start widths, moving whatever lies right of a column
// by that column's share, and gives the extra height to the tall controls.
class ClientArea : public QWidget {
 public:
  enum Column { kDetails, kExports, kImports, kNone = -1 };
  // How a control follows: it lies right of column `right_of` and moves
  // right by the shares of that column and those left of it (kNone: it
  // stays), widens by the share of `widens_with`, and takes all the extra
  // height when `deepens`.
  struct Follow {
    QWidget* control;
    Column right_of;
    Column widens_with;
    bool deepens;
  };

  using QWidget::QWidget;

  // The start size, which is also the smallest, and the controls at their
  // start places; `columns` are the three wide columns' controls, whose
  // start widths set the shares.
  void Keep(QSize start, const std::array<QWidget*, 3>& columns, const std::vector<Follow>& follows) {
    start_ = start;
    setMinimumSize(start);
    for (size_t i = 0; i < columns.size(); ++i) widths_[i] = columns[i]->width();
    places_.clear();
    for (const Follow& f : follows) places_.push_back({f, f.control->geometry()});
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    const QSize extra = (size() - start_).expandedTo(QSize(0, 0));
    // moved[i]: how far column i moves right, the shares of those left of
    // it; moved[3] is all the extra width. Edges are rounded rather than
    // shares, so the columns keep their gaps and the shares add up.
    const int64_t total = int64_t{widths_[0]} + widths_[1] + widths_[2];
    std::array<int, 4> moved{};
    int64_t before = 0;
    for (size_t i = 0; i < 3; ++i) {
      moved[i] = total > 0 ? static_cast<int>(extra.width() * before / total) : 0;
      before += widths_[i];
    }
    moved[3] = extra.width();
    // How far the right edge of `column` moves.
    const auto rightEdge = [&moved](Column column) { return moved[static_cast<size_t>(column + 1)]; };
    for (const Place& p : places_) {
      const Follow& f = p.follow;
      QRect r = p.start.translated(rightEdge(f.right_of), 0);
      if (f.widens_with == kNone && !f.deepens) {
        // Its size is its own (a label sizes itself to its caption).
        f.control->move(r.topLeft());
        continue;
      }
      if (f.widens_with != kNone)
        r.setWidth(r.width() + rightEdge(f.widens_with) - rightEdge(static_cast<Column>(f.widens_with - 1)));
      if (f.deepens) r.setHeight(r.height() + extra.height());
      f.control->setGeometry(r);
    }
  }

 private:
  struct Place {
    Follow follow;
    QRect start;
  };
  QSize start_;
  std::array<int, 3> widths_{};
  std::vector<Place> places_;
};

// Around the client area: it wishes for the whole of it, and shows scroll
// bars when the window is smaller.
class ClientScroller : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;
  QSize sizeHint() const override {
    const int frame = 2 * frameWidth();
    return widget() != nullptr ? widget()->minimumSize() + QSize(frame, frame) : QScrollArea::sizeHint();
  }
};

QString FromUtf8(const std::string& s) { return QString::fromStdString(s); }
std::string ToUtf8(const QString& s) { return s.toStdString(); }

// A label sizes itself to its caption.
void SetLabel(QLabel* label, const std::string& text) {
  label->setText(FromUtf8(text));
  label->adjustSize();
}

constexpr const char* kDllsPattern = "*.dll";
constexpr const char* kAllPattern = "*.*";

std::string HomeStartFolder() { return StartFolder(QFile::encodeName(QDir::homePath()).toStdString()); }

// What a drop brings: one local file that the file list can show, or one
// local folder; anything else is nothing.
struct Dropped {
  enum Kind { kNothing, kFile, kFolder } kind = kNothing;
  std::filesystem::path path;
};

Dropped WhatIsDropped(const QMimeData* data) {
  if (data == nullptr || !data->hasUrls()) return {};
  const QList<QUrl> urls = data->urls();
  if (urls.size() != 1 || !urls.front().isLocalFile()) return {};
  const std::filesystem::path path(QFile::encodeName(urls.front().toLocalFile()).toStdString());
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (ec) return {};
  if (std::filesystem::is_directory(status)) return {Dropped::kFolder, path};
  // The file list shows regular files only, and no dot-files.
  const std::string name = path.filename().string();
  if (std::filesystem::is_regular_file(status) && !name.empty() && name.front() != '.') return {Dropped::kFile, path};
  return {};
}

// Ostrin only reads what is dropped on it: it takes a drop as a copy, or
// a link, and never as a move, after which the source would remove its
// file. False, the event untouched, when the source offers neither.
bool TakeAsCopy(QDropEvent* event) {
  for (const Qt::DropAction action : {Qt::CopyAction, Qt::LinkAction}) {
    if ((event->possibleActions() & action) != 0) {
      event->setDropAction(action);
      event->accept();
      return true;
    }
  }
  return false;
}

}  // namespace

QPoint PlaceInArea(QSize size, const QRect& area) {
  return {area.left() + std::max(0, (area.width() - size.width()) / 2),
          area.top() + std::max(0, (area.height() - size.height()) / 2)};
}

QSize SizeInArea(QSize whole, QSize room, QSize bars) {
  // A scroll bar one way can leave the other way short of room in turn;
  // after two rounds neither changes.
  bool tall = false, wide = false;
  for (int round = 0; round < 2; ++round) {
    tall = whole.height() + (wide ? bars.height() : 0) > room.height();
    wide = whole.width() + (tall ? bars.width() : 0) > room.width();
  }
  const QSize want = whole + QSize(tall ? bars.width() : 0, wide ? bars.height() : 0);
  return want.boundedTo(room.expandedTo(QSize(1, 1)));
}

frmQuandel::frmQuandel() {
  setWindowTitle(QString::fromLatin1(kNewCaption));
  setWindowIcon(AppIcon());
  CreateMenu();
  CreateControls();
  Form_Load();
  // The style and fonts the window's size depends on.
  ensurePolished();
  FitToScreen();
}

QMargins frmQuandel::FrameMargins() const {
  return windowHandle() != nullptr ? windowHandle()->frameMargins() : QMargins();
}

void frmQuandel::FitToScreen() {
  auto* scroller = static_cast<QScrollArea*>(centralWidget());
  const QScreen* screen = this->screen();
  // A window at the size it opened at opens again at the new one; a window
  // made larger keeps its size.
  const bool asOpened = !fitted_ || size() == minimumSize();
  fitted_ = true;
  // The frame is known once the window system has the window, if at all.
  fittedFrame_ = FrameMargins();
  // The menu and the whole client area.
  QSize fit = sizeHint();
  if (screen != nullptr)
    fit = SizeInArea(
        fit, screen->availableGeometry().size().shrunkBy(fittedFrame_),
        {scroller->verticalScrollBar()->sizeHint().width(), scroller->horizontalScrollBar()->sizeHint().height()});
  setMinimumSize(fit);
  if (!asOpened) return;
  resize(fit);
  if (screen != nullptr) move(PlaceInArea(fit.grownBy(fittedFrame_), screen->availableGeometry()));
}

void frmQuandel::showEvent(QShowEvent* event) {
  if (!shown_ && !event->spontaneous()) {
    shown_ = true;
    FitToScreen();
  }
  QMainWindow::showEvent(event);
}

void frmQuandel::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  // A window manager frames the window once it is on the screen, and moves
  // it to make room for the frame: the window is fitted again with it.
  if (shown_ && windowState() == Qt::WindowNoState && FrameMargins() != fittedFrame_) FitToScreen();
}

void frmQuandel::CreateControls() {
  auto* scroller = new ClientScroller(this);
  scroller->setFrameShape(QFrame::NoFrame);
  // The client area fills the window, and is never smaller than its start
  // size: on a smaller window the scroll bars reach the rest.
  scroller->setWidgetResizable(true);
  // Tab goes from control to control; the area scrolls to show each.
  scroller->setFocusPolicy(Qt::NoFocus);
  auto* client = new ClientArea(scroller);
  // Only the size is set: the controls take the desktop's family, and
  // follow it when it changes.
  QFont layoutFont;
  layoutFont.setPointSize(kLayoutPointSize);
  client->setFont(layoutFont);

  // The volumes come in Form_Load.
  Drive1 = new DriveList(client);
  Dir1 = new FolderList(client);
  Dir1->SetRootFinder([this](const std::string& path) { return Drive1->RootOf(path); });
  chkDLLsOnly = new QCheckBox(QStringLiteral("&DLLs Only"), client);
  File1 = new FileList(client);

  lblDetails = new QLabel(client);
  lblExports = new QLabel(client);
  lvExports = new ListView(client);
  lblImports = new QLabel(client);
  lvImports = new ListView(client);
  txtVersion = new QLineEdit(client);
  txtVersion->setReadOnly(true);
  // Light grey, with black text whatever the desktop's colours: a dark
  // scheme's light text would not show on it.
  QPalette grey = txtVersion->palette();
  grey.setColor(QPalette::Base, QColor(192, 192, 192));
  grey.setColor(QPalette::Text, Qt::black);
  txtVersion->setPalette(grey);

  txtDetails = new QPlainTextEdit(client);
  txtDetails->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  txtDetails->setTabChangesFocus(true);
  // Lines break between words only: a flag name wider than the box stays
  // whole, and the box scrolls sideways to show it.
  txtDetails->setWordWrapMode(QTextOption::WordWrap);

  // Files and folders may be dropped anywhere on the window; the two text
  // boxes, which would take a drop themselves, leave it to the window.
  setAcceptDrops(true);
  txtVersion->setAcceptDrops(false);
  txtDetails->setAcceptDrops(false);
  txtDetails->viewport()->setAcceptDrops(false);

  const struct {
    QWidget* control;
    const char* name;
    int left, top, width, height;
  } places[] = {
      {txtVersion, "txtVersion", 0, 0, 4752, 312},
      {Drive1, "Drive1", 0, 360, 2112, 288},
      {Dir1, "Dir1", 0, 660, 2112, 2664},
      {chkDLLsOnly, "chkDLLsOnly", 0, 3360, 1032, 192},
      {File1, "File1", 0, 3600, 2112, 5448},
      {lblDetails, "lblDetails", 2160, 360, 504, 192},
      {txtDetails, "txtDetails", 2160, 600, 2652, 8412},
      {lblExports, "lblExports", 4920, 0, 540, 192},
      {lvExports, "lvExports", 4860, 240, 3192, 8832},
      {lblImports, "lblImports", 8100, 0, 528, 192},
      {lvImports, "lvImports", 8100, 240, 4212, 8832},
  };
  for (const auto& p : places) {
    p.control->setObjectName(QString::fromLatin1(p.name));
    p.control->setGeometry(PixelRect(*this, p.left, p.top, p.width, p.height));
  }

  for (QLabel* label : {lblDetails, lblExports, lblImports}) label->setTextFormat(Qt::PlainText);
  SetLabel(lblDetails, "Details");
  SetLabel(lblExports, kExportsCaption);
  SetLabel(lblImports, kImportsCaption);

  // 1032 twips is narrow for "&DLLs Only" in the wider fonts of a Linux
  // desktop: the box grows just enough to show its caption whole.
  const QSize need = chkDLLsOnly->sizeHint();
  QRect box = chkDLLsOnly->geometry();
  if (need.width() > box.width()) box.setWidth(need.width());
  if (need.height() > box.height()) {
    // Grow about the same middle line, never into the file list below.
    const int bottom = File1->geometry().top() - 1;
    box.setTop(std::max(Dir1->geometry().bottom() + 1, box.center().y() - need.height() / 2));
    box.setBottom(std::min(bottom, box.top() + need.height() - 1));
  }
  chkDLLsOnly->setGeometry(box);

  using C = ClientArea;
  client->Keep(PixelRect(*this, 0, 0, kClientWidth, kClientHeight).size(), {txtDetails, lvExports, lvImports},
               {
                   {txtVersion, C::kNone, C::kDetails, false},
                   {File1, C::kNone, C::kNone, true},
                   {lblDetails, C::kNone, C::kNone, false},
                   {txtDetails, C::kNone, C::kDetails, true},
                   {lblExports, C::kDetails, C::kNone, false},
                   {lvExports, C::kDetails, C::kExports, true},
                   {lblImports, C::kExports, C::kNone, false},
                   {lvImports, C::kExports, C::kImports, true},
               });
  scroller->setWidget(client);
  setCentralWidget(scroller);

  connect(Drive1, &DriveList::Changed, this, &frmQuandel::Drive1_Change);
  connect(Dir1, &FolderList::Changed, this, &frmQuandel::Dir1_Change);
  connect(chkDLLsOnly, &QCheckBox::toggled, this, &frmQuandel::chkDLLsOnly_Click);
  connect(File1, &FileList::Picked, this, &frmQuandel::File1_Click);
  connect(lvExports, &ListView::ColumnClick, this, &frmQuandel::lvExports_ColumnClick);
  connect(lvImports, &ListView::ColumnClick, this, &frmQuandel::lvImports_ColumnClick);
  connect(lvExports, &ListView::Copy, this, &frmQuandel::lvExports_Copy);
  connect(lvImports, &ListView::Copy, this, &frmQuandel::lvImports_Copy);

  setTabOrder(Drive1, Dir1);
  setTabOrder(Dir1, File1);
  setTabOrder(File1, txtVersion);
  setTabOrder(txtVersion, chkDLLsOnly);
  setTabOrder(chkDLLsOnly, lvImports);
  setTabOrder(lvImports, txtDetails);
  setTabOrder(txtDetails, lvExports);
  Drive1->setFocus();
}

void frmQuandel::CreateMenu() {
  mnuFile = menuBar()->addMenu(QStringLiteral("&File"));
  mnuFile->setObjectName(QStringLiteral("mnuFile"));
  mnuCopyToClip = mnuFile->addAction(QStringLiteral("&Copy To Clipboard"));
  mnuCopyToClip->setObjectName(QStringLiteral("mnuCopyToClip"));
  mnuLine1 = mnuFile->addSeparator();
  mnuLine1->setObjectName(QStringLiteral("mnuLine1"));
  mnuExit = mnuFile->addAction(QStringLiteral("E&xit"));
  mnuExit->setObjectName(QStringLiteral("mnuExit"));
  connect(mnuCopyToClip, &QAction::triggered, this, &frmQuandel::mnuCopyToClip_Click);
  connect(mnuExit, &QAction::triggered, this, &frmQuandel::mnuExit_Click);
}

// ---- The window model ----

std::string frmQuandel::Caption() const { return ToUtf8(windowTitle()); }
void frmQuandel::SetCaption(const std::string& text) { setWindowTitle(FromUtf8(text)); }

std::string frmQuandel::VersionText() const { return ToUtf8(txtVersion->text()); }
// A message longer than the box shows its beginning, where it says what failed.
void frmQuandel::SetVersionText(const std::string& text) {
  txtVersion->setText(FromUtf8(text));
  txtVersion->setCursorPosition(0);
}

// The text box keeps lines as blocks: CR LF goes in as a block break and
// comes back from the raw text (which, unlike toPlainText, leaves
// non-breaking spaces alone) as CR LF.
std::string frmQuandel::DetailsText() const {
  QString raw = txtDetails->document()->toRawText();
  raw.replace(QChar::ParagraphSeparator, QStringLiteral("\r\n"));
  return ToUtf8(raw);
}
void frmQuandel::SetDetailsText(const std::string& text) { txtDetails->setPlainText(FromUtf8(text)); }

std::string frmQuandel::ExportsCaption() const { return ToUtf8(lblExports->text()); }
void frmQuandel::SetExportsCaption(const std::string& text) { SetLabel(lblExports, text); }
void frmQuandel::ClearExports() { lvExports->Clear(); }
void frmQuandel::AddExports(NameList names) { lvExports->Rows().Append(std::move(names)); }
size_t frmQuandel::ExportCount() const { return lvExports->Rows().Count(); }
std::string_view frmQuandel::ExportName(size_t row) const { return lvExports->Rows().At(row).function; }
bool frmQuandel::ExportsArePlain() const { return lvExports->Rows().AllPlain(); }

std::string frmQuandel::ImportsCaption() const { return ToUtf8(lblImports->text()); }
void frmQuandel::SetImportsCaption(const std::string& text) { SetLabel(lblImports, text); }
void frmQuandel::ClearImports() { lvImports->Clear(); }
void frmQuandel::AddImports(ImportRows rows) { lvImports->Rows().Append(std::move(rows)); }
size_t frmQuandel::ImportCount() const { return lvImports->Rows().Count(); }
ImportRow frmQuandel::ImportAt(size_t row) const { return lvImports->Rows().At(row); }
bool frmQuandel::ImportsArePlain() const { return lvImports->Rows().AllPlain(); }

std::string frmQuandel::FileFolder() const { return File1->Folder(); }
std::string frmQuandel::FileName() const { return File1->FileName(); }

// ---- Handlers ----

void frmQuandel::Form_Load() {
  const int dpi = logicalDpiX();
  const int half = Pixels(Twips(lvImports->width(), dpi) / 2, dpi);
  lvImports->AddColumn(QStringLiteral("Function"), half, Qt::AlignLeft);
  lvImports->AddColumn(QStringLiteral("DLL"), half, Qt::AlignHCenter);
  lvExports->AddColumn(QStringLiteral("Function"), lvExports->width(), Qt::AlignLeft);
  // A ListView always shows its rows under column headers: report view
  // needs no setting.

  const std::string folder = HomeStartFolder();
  // Ticking "DLLs Only" first gives the same final state as ticking it
  // last, but the start folder, which may hold thousands of DLLs, is then
  // listed once, with "*.dll", rather than first with "*.*".
  chkDLLsOnly->setChecked(true);
  Drive1->SetVolumes(ReadVolumes());
  Drive1->SetDrive(folder);
  // Choosing the drive listed its root; the start folder comes next.
  Dir1->SetPath(folder);
}

void frmQuandel::Drive1_Change() {
  int err = Dir1->TrySetPath(Drive1->Drive());
  if (err == 0) err = File1->SetFolder(Dir1->Path());
  if (err == 0) return;
  QMessageBox box(
      QMessageBox::NoIcon, QString::fromLatin1(kAppTitle),
      QStringLiteral("Error in Drive1_Change. %1: %2").arg(err).arg(FromUtf8(std::generic_category().message(err))),
      QMessageBox::Ok, this);
  box.exec();
}

// A folder that cannot be read leaves the file list empty.
void frmQuandel::Dir1_Change() { File1->SetFolder(Dir1->Path()); }

void frmQuandel::chkDLLsOnly_Click() { File1->SetPattern(chkDLLsOnly->isChecked() ? kDllsPattern : kAllPattern); }

void frmQuandel::File1_Click() { ostrin::File1_Click(*this); }

void frmQuandel::lvExports_ColumnClick(int column) { lvExports->SetSortKey(column - 1); }

void frmQuandel::lvImports_ColumnClick(int column) { lvImports->SetSortKey(column - 1); }

namespace {
// The selected rows, in the order the list shows them, each as the report
// writes it (`putRow(row, put)`) and, as there, ended by CR LF. Nothing
// selected leaves the clipboard alone.
template <typename PutRow>
void CopyRows(const std::vector<size_t>& rows, PutRow putRow) {
  if (rows.empty()) return;
  std::string text;
  for (const size_t row : rows) {
    putRow(row, [&text](std::string_view piece) { text += piece; });
    text += kCrLf;
  }
  QGuiApplication::clipboard()->setText(FromUtf8(text), QClipboard::Clipboard);
}
}  // namespace

void frmQuandel::lvExports_Copy() {
  const bool plain = ExportsArePlain();
  std::string scratch;
  CopyRows(lvExports->SelectedRows(),
           [&](size_t row, const auto& put) { PutExportRow(ExportName(row), plain, scratch, put); });
}

void frmQuandel::lvImports_Copy() {
  const bool plain = ImportsArePlain();
  std::string scratch;
  CopyRows(lvImports->SelectedRows(),
           [&](size_t row, const auto& put) { PutImportRow(ImportAt(row), plain, scratch, put); });
}

void frmQuandel::mnuCopyToClip_Click() { CopyToClip(); }

void frmQuandel::CopyToClip() {
  // Qt keeps serving the text (CR LF and all) to other programs for as
  // long as it runs.
  QGuiApplication::clipboard()->setText(FromUtf8(ReportText(*this)), QClipboard::Clipboard);
  QMessageBox box(QMessageBox::Information, QString::fromLatin1(kAppTitle),
                  QStringLiteral("Exports copied to clipboard."), QMessageBox::Ok, this);
  box.exec();
}

void frmQuandel::mnuExit_Click() { close(); }

// ---- Drag and drop ----

void frmQuandel::dragEnterEvent(QDragEnterEvent* event) {
  if (WhatIsDropped(event->mimeData()).kind != Dropped::kNothing && TakeAsCopy(event)) return;
  event->ignore();
}

void frmQuandel::dropEvent(QDropEvent* event) {
  const Dropped dropped = WhatIsDropped(event->mimeData());
  if (dropped.kind == Dropped::kNothing || !TakeAsCopy(event)) {
    event->ignore();
    return;
  }
  if (dropped.kind == Dropped::kFolder)
    DropFolder(dropped.path.string());
  else
    DropFile(dropped.path.parent_path().string(), dropped.path.filename().string());
}

void frmQuandel::DropFolder(const std::string& folder) {
  Dir1->SetPath(folder);
  // The volume of the folder as Dir1 resolved it is only shown: choosing it
  // would list its root on the way.
  const QSignalBlocker quiet(Drive1);
  Drive1->SetDrive(Dir1->Path());
}

void frmQuandel::DropFile(const std::string& folder, const std::string& name) {
  if (chkDLLsOnly->isChecked() && !MatchesPattern(name, File1->Pattern())) chkDLLsOnly->setChecked(false);
  DropFolder(folder);
  // A file made just now may be on disk before the list has followed.
  if (!File1->Select(name)) {
    File1->Refresh();
    File1->Select(name);
  }
}

}  // namespace ostrin
