// The window on any desktop: the layout in twips at the screen's logical
// dpi, the desktop's font family at 8 pt, texts that are not cut, the place
// and size on the screen, what a larger window does with its room, pictures
// from the icon theme, and colours that read under a dark scheme as under a
// light one. ctest runs the Layout suite again at 120 and 144 dpi and at
// twice the scale, and on a 1280 x 1024 screen at 1, 1.25 and 2 times the
// scale and at 120 and 144 dpi (tests/app/CMakeLists.txt); the checks hold
// at each.
#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QTextBlock>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/Browser.h"
#include "app/ListView.h"
#include "app/StartUp.h"
#include "app/frmQuandel.h"
#include "support/basQuandel.h"
#include "support/test_files.h"
#include "window_support.h"

using namespace ostrin;
using apptest::Control;
using apptest::Pixels;
using apptest::TempHome;
namespace fs = std::filesystem;

namespace {

class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frm_ = std::make_unique<frmQuandel>();
    frm_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm_.get()));
  }
  template <typename T>
  T& C(const char* name) {
    return Control<T>(*frm_, name);
  }
  int X(int twips) const { return Pixels(twips, frm_->logicalDpiX()); }
  int Y(int twips) const { return Pixels(twips, frm_->logicalDpiY()); }
  // Edge by edge, so that controls that meet in twips meet in pixels.
  QRect Rect(int left, int top, int width, int height) const {
    return QRect(QPoint(X(left), Y(top)), QPoint(X(left + width) - 1, Y(top + height) - 1));
  }
  // The client area at the start: 12360 x 9204 twips.
  QSize ClientStart() const { return Rect(0, 0, 12360, 9204).size(); }
  // The scroll area that fills the window under the menu, and the client
  // area, which holds the controls, inside it.
  QScrollArea& Scroller() {
    auto* scroller = qobject_cast<QScrollArea*>(frm_->centralWidget());
    if (scroller == nullptr) throw std::runtime_error("the window holds no scroll area");
    return *scroller;
  }
  QWidget& Client() { return *Scroller().widget(); }
  // Resizes the window and lets it lay itself out.
  void Resize(QSize size) {
    frm_->resize(size);
    QApplication::processEvents();
  }

  TempHome home_{{"ostrintest64.dll", "noversion32.dll", "hello32.exe"}};
  std::unique_ptr<frmQuandel> frm_;
};

TEST_F(LayoutTest, ControlsSitWhereTheLayoutPutsThemAt1440TwipsToTheLogicalInch) {
  const struct {
    const char* name;
    int left, top, width, height;
  } table[] = {
      {"txtVersion", 0, 0, 4752, 312},      {"Drive1", 0, 360, 2112, 288},         {"Dir1", 0, 660, 2112, 2664},
      {"File1", 0, 3600, 2112, 5448},       {"txtDetails", 2160, 600, 2652, 8412}, {"lvExports", 4860, 240, 3192, 8832},
      {"lvImports", 8100, 240, 4212, 8832},
  };
  for (const auto& c : table)
    EXPECT_EQ(C<QWidget>(c.name).geometry(), Rect(c.left, c.top, c.width, c.height)) << c.name;

  // Labels start at their place and take the size of their caption.
  const struct {
    const char* name;
    int left, top;
  } labels[] = {{"lblDetails", 2160, 360}, {"lblExports", 4920, 0}, {"lblImports", 8100, 0}};
  for (const auto& c : labels) {
    const QLabel& label = C<QLabel>(c.name);
    EXPECT_EQ(label.pos(), QPoint(X(c.left), Y(c.top))) << c.name;
    EXPECT_EQ(label.size(), label.sizeHint()) << c.name;
  }

  // The check box starts at its place, is at least as wide as the layout
  // has it, and grows for its caption only between Dir1 and File1.
  const QCheckBox& check = C<QCheckBox>("chkDLLsOnly");
  EXPECT_EQ(check.x(), 0);
  EXPECT_GE(check.width(), std::max(X(1032), check.sizeHint().width()));
  EXPECT_LE(check.geometry().bottom(), C<QWidget>("File1").geometry().top() - 1);
  EXPECT_GE(check.geometry().top(), C<QWidget>("Dir1").geometry().bottom() + 1);

  // The client area is at its start size, on any screen; the window opens
  // at its smallest size and can be made larger.
  EXPECT_EQ(Client().size(), ClientStart());
  EXPECT_EQ(frm_->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
  EXPECT_EQ(frm_->size(), frm_->minimumSize());
}

// Every control draws in the desktop's family at the 8 pt the layout was
// drawn for, and follows the family when the desktop changes it; the menu
// keeps the desktop's own size.
TEST(LayoutFont, TheControlsAreInTheDesktopsFamilyAtEightPoints) {
  const QStringList families = QFontDatabase::families();
  QStringList chosen;
  for (const char* f : {"DejaVu Serif", "DejaVu Sans Mono", "DejaVu Sans"})
    if (families.contains(QString::fromLatin1(f))) chosen << QString::fromLatin1(f);
  if (chosen.size() < 2) GTEST_SKIP() << "two of the DejaVu families are needed";

  TempHome home;
  const QFont desktop = QApplication::font();
  // Qt hands the change of the desktop's font to the widgets as posted
  // events.
  const auto setDesktopFont = [](const QFont& font) {
    QApplication::setFont(font);
    QCoreApplication::sendPostedEvents();
  };
  setDesktopFont(QFont(chosen[0], 11));
  frmQuandel frm;
  const char* const controls[] = {"txtVersion", "Drive1",     "Dir1",      "chkDLLsOnly", "File1",    "lblDetails",
                                  "txtDetails", "lblExports", "lvExports", "lblImports",  "lvImports"};
  const auto check = [&](const QString& family) {
    for (const char* name : controls) {
      const QWidget& w = Control<QWidget>(frm, name);
      EXPECT_EQ(QFontInfo(w.font()).family(), family) << name;
      EXPECT_EQ(w.font().pointSizeF(), 8.0) << name;
    }
    EXPECT_EQ(frm.menuBar()->font().pointSizeF(), 11.0);
  };
  check(chosen[0]);
  setDesktopFont(QFont(chosen[1], 11));
  check(chosen[1]);
  setDesktopFont(desktop);
}

// Whatever fits at 96 dpi fits at every dpi and scale: the flag and section
// lines of the details box each on one line, the captions and column
// headers whole, and the rows of the browser's lists without scrolling
// sideways, down to a start folder as deep as /home/someone/.wine's
// system32.
TEST_F(LayoutTest, TextsThatFitAt96DpiAreNotCut) {
  // The details of a real pick, and every flag name but the longest
  // (REMOVABLE_RUN_FROM_SWAP, 0x0400), which is wider than the box at 8 pt
  // and wraps alike at every dpi.
  const std::string details = ostrintest::Pick(home_.System32() + "/ostrintest64.dll").DetailsText() +
                              std::string(kCrLf) + GetFileCharsText(0xFFFF & ~0x0400);
  frm_->SetDetailsText(details);
  QPlainTextEdit& box = C<QPlainTextEdit>("txtDetails");
  int checked = 0;
  for (QTextBlock b = box.document()->begin(); b.isValid(); b = b.next()) {
    const std::string line = b.text().toStdString();
    const bool mustFit = line.starts_with("   ") || line == "FILE CHARACTERISTICS:" || line == "SECTION NAMES:" ||
                         line.starts_with("File Version ") || line.starts_with("Product Version ");
    if (!mustFit) continue;
    box.document()->documentLayout()->blockBoundingRect(b);
    ASSERT_NE(b.layout(), nullptr);
    EXPECT_EQ(b.layout()->lineCount(), 1) << "'" << line << "' wraps";
    ++checked;
  }
  EXPECT_GE(checked, 30);

  // A flag name wider than the box is not broken inside the word: it stays
  // one line, which the box scrolls sideways to show.
  frm_->SetDetailsText(GetFileCharsText(0x0400));
  const QTextBlock wide = box.document()->begin();
  box.document()->documentLayout()->blockBoundingRect(wide);
  ASSERT_EQ(wide.text().toStdString(), "   REMOVABLE_RUN_FROM_SWAP");
  EXPECT_EQ(wide.layout()->lineCount(), 1);

  // Captions at their longest: the exports caption stops short of the
  // imports caption.
  frm_->SetExportsCaption("Exports: 65535");
  frm_->SetImportsCaption("Imports: 65535");
  EXPECT_LT(C<QLabel>("lblExports").geometry().right(), C<QLabel>("lblImports").x());
  EXPECT_LE(C<QLabel>("lblImports").geometry().right(), Client().width());
  EXPECT_LE(C<QLabel>("lblDetails").geometry().right(), C<QWidget>("txtDetails").geometry().right());
  const QCheckBox& check = C<QCheckBox>("chkDLLsOnly");
  EXPECT_GE(check.width(), check.sizeHint().width());
  EXPECT_LT(check.geometry().right(), C<QWidget>("txtDetails").x());
  for (const char* name : {"lvExports", "lvImports"}) {
    QHeaderView& header = *C<ListView>(name).header();
    for (int i = 0; i < header.count(); ++i)
      EXPECT_LE(header.sectionSizeHint(i), header.sectionSize(i)) << name << " column " << i;
  }

  // The one-line boxes are as tall as their text.
  QLineEdit& version = C<QLineEdit>("txtVersion");
  frm_->SetVersionText("Error: 2(&H2): No such file or directory");
  EXPECT_GE(version.height(), version.fontMetrics().height());
  QComboBox& drives = C<QComboBox>("Drive1");
  QStyleOptionComboBox opt;
  opt.initFrom(&drives);
  opt.editable = false;
  opt.frame = true;
  const QRect field = drives.style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, &drives);
  EXPECT_GE(field.height(), drives.fontMetrics().height());

  // A volume whose folders are laid out as a user's home.
  const fs::path volume = fs::path(home_.Home()) / "volume";
  const std::string system32 = (volume / "home/someone/.wine/drive_c/windows/system32").string();
  fs::create_directories(system32);
  for (const char* dll : {"kernel32.dll", "ntdll.dll", "user32.dll", "ostrintest64.dll"})
    std::ofstream(fs::path(system32) / dll) << "MZ";
  for (const char* sub : {"drivers", "spool", "wbem"}) fs::create_directory(fs::path(system32) / sub);
  C<DriveList>("Drive1").SetVolumes({{"/", ""}, {volume.string(), "DATA"}});
  C<FolderList>("Dir1").SetPath(system32);
  QApplication::processEvents();
  for (const char* name : {"Dir1", "File1"}) {
    QListView& list = C<QListView>(name);
    // Row 0 of Dir1 is the volume's mount point, which is as long as the
    // test's temporary folder makes it.
    for (int row = name[0] == 'D' ? 1 : 0; row < list.model()->rowCount(); ++row) {
      const QModelIndex index = list.model()->index(row, 0);
      EXPECT_LE(list.sizeHintForIndex(index).width(), list.viewport()->width())
          << name << " '" << index.data().toString().toStdString() << "' is cut";
    }
  }
  EXPECT_EQ(C<FileList>("File1").Count(), 4u);
}

TEST(PlaceInArea, CentresTheWindowAndKeepsItsTopLeftCornerOnTheArea) {
  const struct {
    QSize size;
    QRect area;
    QPoint expected;
  } table[] = {
      // Centred on the screen, and on an area that a panel shortens.
      {{824, 633}, {0, 0, 1280, 1024}, {228, 195}},
      {{824, 633}, {0, 32, 1280, 992}, {228, 211}},
      // On a second screen to the right.
      {{824, 633}, {1280, 0, 1920, 1080}, {1828, 223}},
      // Twice the scale on a 1280 x 1024 screen: larger both ways.
      {{1648, 1266}, {0, 0, 1280, 1024}, {0, 0}},
      {{1648, 1266}, {1280, 24, 1280, 1000}, {1280, 24}},
      // Larger one way only: that edge at the area's, the other centred.
      {{1400, 600}, {0, 0, 1280, 1024}, {0, 212}},
      {{600, 1100}, {0, 30, 1280, 994}, {340, 30}},
  };
  for (const auto& c : table)
    EXPECT_EQ(PlaceInArea(c.size, c.area), c.expected)
        << c.size.width() << "x" << c.size.height() << " in " << c.area.x() << "," << c.area.y() << " "
        << c.area.width() << "x" << c.area.height();
}

TEST_F(LayoutTest, TheWindowOpensInsideTheScreensAvailableArea) {
  const QRect area = frm_->screen()->availableGeometry();
  EXPECT_EQ(frm_->pos(), PlaceInArea(frm_->frameGeometry().size(), area));
  EXPECT_GE(frm_->frameGeometry().left(), area.left());
  EXPECT_GE(frm_->frameGeometry().top(), area.top());
  // Frame and all: the window is never larger than the area.
  EXPECT_TRUE(area.contains(frm_->frameGeometry()))
      << "frame " << frm_->frameGeometry().width() << "x" << frm_->frameGeometry().height() << " on " << area.width()
      << "x" << area.height();
}

TEST(SizeInArea, TheWholeLayoutWhereItFitsTheAreaAndScrollBarsWhereItDoesNot) {
  const struct {
    QSize whole, room, expected;
  } table[] = {
      // Room for all of it, and just room.
      {{824, 639}, {1276, 1020}, {824, 639}},
      {{800, 600}, {800, 600}, {800, 600}},
      // Too tall only: the area's height, and the vertical bar's width more.
      {{1236, 1000}, {1276, 950}, {1252, 950}},
      // Too tall, and the vertical bar then makes it too wide.
      {{1270, 1000}, {1276, 950}, {1276, 950}},
      // Too wide only: the area's width, and the horizontal bar's height more.
      {{824, 639}, {796, 796}, {796, 655}},
      // Too wide, and the horizontal bar then makes it too tall.
      {{824, 790}, {796, 796}, {796, 796}},
      // Too large both ways: twice the scale on 1280 x 1024.
      {{1648, 1266}, {1276, 1020}, {1276, 1020}},
      {{824, 639}, {638, 510}, {638, 510}},
  };
  for (const auto& c : table)
    EXPECT_EQ(SizeInArea(c.whole, c.room, {16, 16}), c.expected)
        << c.whole.width() << "x" << c.whole.height() << " in " << c.room.width() << "x" << c.room.height();
}

// The window cannot be made smaller than it opens. Where the screen has
// room for it, it opens showing the whole client area; where it has not,
// the window takes the available area in each direction that does not fit,
// and shows all the client area the other way.
TEST_F(LayoutTest, TheWindowCannotBeMadeSmallerThanItOpens) {
  const QSize opened = frm_->size();
  EXPECT_EQ(frm_->minimumSize(), opened);
  Resize({1, 1});
  EXPECT_EQ(frm_->size(), opened);
  Resize(opened - QSize(1, 0));
  EXPECT_EQ(frm_->size(), opened);
  Resize(opened - QSize(0, 1));
  EXPECT_EQ(frm_->size(), opened);

  const QRect area = frm_->screen()->availableGeometry();
  const QSize frame = frm_->frameGeometry().size() - frm_->size();
  const QSize whole = ClientStart() + QSize(0, frm_->menuBar()->height()) + frame;
  const QWidget& viewport = *Scroller().viewport();
  EXPECT_EQ(Client().size(), ClientStart());
  if (whole.width() <= area.width() && whole.height() <= area.height()) {
    EXPECT_EQ(frm_->frameGeometry().size(), whole);
    EXPECT_EQ(viewport.size(), ClientStart());
  } else {
    // (A scroll bar one way may take the room the other way needed.)
    EXPECT_TRUE(frm_->frameGeometry().width() == area.width() || viewport.width() >= ClientStart().width());
    EXPECT_TRUE(frm_->frameGeometry().height() == area.height() || viewport.height() >= ClientStart().height());
    EXPECT_TRUE(frm_->frameGeometry().width() == area.width() || frm_->frameGeometry().height() == area.height());
  }
}

// Every point of every control can be brought into view: the window, frame
// and all, is on the screen's available area, a scroll bar is there
// whichever way the client area is larger than what shows of it, and
// scrolling to each corner of a control shows that corner on the area.
TEST_F(LayoutTest, EveryControlCanBeReachedOnTheScreen) {
  const QRect area = frm_->screen()->availableGeometry();
  EXPECT_TRUE(area.contains(frm_->frameGeometry()));
  QScrollArea& scroller = Scroller();
  const QWidget& viewport = *scroller.viewport();
  const QRect shown(viewport.mapToGlobal(QPoint(0, 0)), viewport.size());
  EXPECT_TRUE(area.contains(shown));
  QScrollBar& across = *scroller.horizontalScrollBar();
  QScrollBar& down = *scroller.verticalScrollBar();
  EXPECT_EQ(across.isVisible(), Client().width() > viewport.width());
  EXPECT_EQ(down.isVisible(), Client().height() > viewport.height());
  for (const QScrollBar* bar : {&across, &down}) {
    if (!bar->isVisible()) continue;
    EXPECT_TRUE(area.contains(QRect(bar->mapToGlobal(QPoint(0, 0)), bar->size())));
  }

  int checked = 0;
  for (const char* name : {"txtVersion", "Drive1", "Dir1", "chkDLLsOnly", "File1", "lblDetails", "txtDetails",
                           "lblExports", "lvExports", "lblImports", "lvImports"}) {
    const QWidget& control = C<QWidget>(name);
    const QRect inside = control.rect();
    for (const QPoint corner : {inside.topLeft(), inside.topRight(), inside.bottomLeft(), inside.bottomRight()}) {
      const QPoint onClient = control.mapTo(&Client(), corner);
      scroller.ensureVisible(onClient.x(), onClient.y(), 1, 1);
      const QPoint onScreen = control.mapToGlobal(corner);
      EXPECT_TRUE(shown.contains(onScreen))
          << name << " corner " << corner.x() << "," << corner.y() << " at " << onScreen.x() << "," << onScreen.y();
      ++checked;
    }
  }
  EXPECT_EQ(checked, 44);
}

// A larger window gives its room to the details box and the two lists: the
// extra width shared among them in proportion to their widths (the lists'
// last columns taking their shares), the extra height to each of them and
// to the file list. The rest stays where it is, or moves along with what it
// stands beside. Made small again, the window is as it opened.
TEST_F(LayoutTest, ALargerWindowGivesItsRoomToTheListsAndTheDetailsBox) {
  const char* const names[] = {"txtVersion", "Drive1",     "Dir1",      "chkDLLsOnly", "File1",    "lblDetails",
                               "txtDetails", "lblExports", "lvExports", "lblImports",  "lvImports"};
  std::map<std::string, QRect> before;
  for (const char* name : names) before[name] = C<QWidget>(name).geometry();
  const auto columns = [this] {
    return std::vector<int>{C<ListView>("lvExports").header()->sectionSize(0),
                            C<ListView>("lvImports").header()->sectionSize(0),
                            C<ListView>("lvImports").header()->sectionSize(1)};
  };
  const std::vector<int> columnsBefore = columns();
  const QSize opened = frm_->size();

  const int wider = X(4500), taller = Y(3000);
  Resize(ClientStart() + QSize(wider, taller + frm_->menuBar()->height()));
  ASSERT_EQ(Client().size(), ClientStart() + QSize(wider, taller));
  EXPECT_FALSE(Scroller().horizontalScrollBar()->isVisible());
  EXPECT_FALSE(Scroller().verticalScrollBar()->isVisible());

  std::map<std::string, QRect> after;
  for (const char* name : names) after[name] = C<QWidget>(name).geometry();
  const auto gain = [&](const char* name) { return after[name].width() - before[name].width(); };
  // Shares in proportion to the widths the layout gives them, the rounding
  // leaving nothing over.
  EXPECT_EQ(gain("txtDetails") + gain("lvExports") + gain("lvImports"), wider);
  const double widths = X(2652) + X(3192) + X(4212);
  EXPECT_NEAR(gain("txtDetails"), wider * X(2652) / widths, 1.0);
  EXPECT_NEAR(gain("lvExports"), wider * X(3192) / widths, 1.0);
  EXPECT_NEAR(gain("lvImports"), wider * X(4212) / widths, 1.0);
  // The gaps between them, and to the right edge, are kept.
  const auto gap = [](const QRect& left, const QRect& right) { return right.left() - left.right(); };
  EXPECT_EQ(gap(after["txtDetails"], after["lvExports"]), gap(before["txtDetails"], before["lvExports"]));
  EXPECT_EQ(gap(after["lvExports"], after["lvImports"]), gap(before["lvExports"], before["lvImports"]));
  EXPECT_EQ(Client().width() - after["lvImports"].right(), ClientStart().width() - before["lvImports"].right());
  // The status line keeps its right edge beside the details box's.
  EXPECT_EQ(after["txtDetails"].right() - after["txtVersion"].right(),
            before["txtDetails"].right() - before["txtVersion"].right());
  // The captions move with their boxes.
  for (const auto& [label, box] : {std::pair{"lblDetails", "txtDetails"}, std::pair{"lblExports", "lvExports"},
                                   std::pair{"lblImports", "lvImports"}}) {
    EXPECT_EQ(after[label].topLeft() - after[box].topLeft(), before[label].topLeft() - before[box].topLeft()) << label;
    EXPECT_EQ(after[label].size(), before[label].size()) << label;
  }
  // The tall controls grow downwards; the folder list and what is above it
  // stay.
  for (const char* name : {"File1", "txtDetails", "lvExports", "lvImports"}) {
    EXPECT_EQ(after[name].top(), before[name].top()) << name;
    EXPECT_EQ(after[name].height(), before[name].height() + taller) << name;
  }
  for (const char* name : {"Drive1", "Dir1", "chkDLLsOnly"}) EXPECT_EQ(after[name], before[name]) << name;
  EXPECT_EQ(after["txtVersion"].height(), before["txtVersion"].height());
  // The last column of each list takes the list's gain; the first column
  // of the imports list keeps its width.
  const std::vector<int> columnsAfter = columns();
  EXPECT_EQ(columnsAfter[0], columnsBefore[0] + gain("lvExports"));
  EXPECT_EQ(columnsAfter[1], columnsBefore[1]);
  EXPECT_EQ(columnsAfter[2], columnsBefore[2] + gain("lvImports"));

  // Maximised, the window fills the available area. (At a fractional
  // scale the frame's logical edges are rounded, by a pixel either way.)
  const QRect area = frm_->screen()->availableGeometry();
  const int rounding = frm_->devicePixelRatioF() == std::floor(frm_->devicePixelRatioF()) ? 0 : 1;
  const auto fills = [&] {
    const QRect frame = frm_->frameGeometry();
    return std::abs(frame.left() - area.left()) <= rounding && std::abs(frame.top() - area.top()) <= rounding &&
           std::abs(frame.right() - area.right()) <= rounding && std::abs(frame.bottom() - area.bottom()) <= rounding;
  };
  frm_->showMaximized();
  EXPECT_TRUE(apptest::Eventually(fills)) << frm_->frameGeometry().width() << "x" << frm_->frameGeometry().height()
                                          << " on " << area.width() << "x" << area.height();
  EXPECT_EQ(Client().size(), ClientStart().expandedTo(Scroller().viewport()->size()));
  frm_->showNormal();
  QApplication::processEvents();

  Resize({1, 1});
  EXPECT_EQ(frm_->size(), opened);
  EXPECT_EQ(Client().size(), ClientStart());
  for (const char* name : names) EXPECT_EQ(C<QWidget>(name).geometry(), before[name]) << name;
  EXPECT_EQ(columns(), columnsBefore);
}

// ---- Pictures ----

// An icon theme in `folder` whose folder, open folder and drive are plain
// red, green and blue.
void WritePlainTheme(const fs::path& folder) {
  const fs::path theme = folder / "plain";
  fs::create_directories(theme / "16x16/places");
  fs::create_directories(theme / "16x16/devices");
  std::ofstream(theme / "index.theme") << "[Icon Theme]\nName=plain\nDirectories=16x16/places,16x16/devices\n\n"
                                          "[16x16/places]\nSize=16\nType=Fixed\n\n"
                                          "[16x16/devices]\nSize=16\nType=Fixed\n";
  const struct {
    const char* file;
    QColor colour;
  } pictures[] = {
      {"places/folder.png", Qt::red}, {"places/folder-open.png", Qt::green}, {"devices/drive-harddisk.png", Qt::blue}};
  for (const auto& p : pictures) {
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(p.colour);
    ASSERT_TRUE(image.save(QString::fromStdString((theme / "16x16" / p.file).string())));
  }
}

// The pictures a new window shows: the open folder of the shown folder,
// a closed subfolder, and the drive.
std::vector<QImage> Pictures(const TempHome& home) {
  fs::create_directories(fs::path(home.System32()) / "sub");
  frmQuandel frm;
  const QAbstractItemModel& folders = *Control<FolderList>(frm, "Dir1").model();
  const int last = folders.rowCount() - 1;
  const QComboBox& drives = Control<QComboBox>(frm, "Drive1");
  const auto image = [](const QVariant& icon) { return icon.value<QIcon>().pixmap(16, 16).toImage(); };
  return {image(folders.index(last - 1, 0).data(Qt::DecorationRole)),
          image(folders.index(last, 0).data(Qt::DecorationRole)), image(drives.itemIcon(0))};
}

// Puts back Qt's icon theme settings when a test ends.
class IconThemeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    QIcon::setThemeName(themeName_);
    QIcon::setFallbackThemeName(fallbackThemeName_);
    QIcon::setThemeSearchPaths(searchPaths_);
  }
  const QString themeName_ = QIcon::themeName();
  const QString fallbackThemeName_ = QIcon::fallbackThemeName();
  const QStringList searchPaths_ = QIcon::themeSearchPaths();
};

// The folder and drive pictures are the desktop's: a theme whose folder,
// open folder and drive are plain red, green and blue shows them so, and
// so it does when the program's start-up piece (app/StartUp.h) ran.
TEST_F(IconThemeTest, FolderAndDrivePicturesComeFromTheDesktopsIconTheme) {
  ostrintest::TempDir icons;
  WritePlainTheme(icons.path());
  QIcon::setThemeSearchPaths({QString::fromStdString(icons.path().string())});
  QIcon::setThemeName(QStringLiteral("plain"));
  TempHome home;
  const auto centre = [](const QImage& image) { return image.pixelColor(8, 8); };
  for (const bool startUp : {false, true}) {
    if (startUp) const StartUp piece;
    const std::vector<QImage> pictures = Pictures(home);
    EXPECT_EQ(centre(pictures[0]), QColor(Qt::green)) << "start-up piece " << startUp;
    EXPECT_EQ(centre(pictures[1]), QColor(Qt::red)) << "start-up piece " << startUp;
    EXPECT_EQ(centre(pictures[2]), QColor(Qt::blue)) << "start-up piece " << startUp;
  }
}

// Without a theme of the desktop's own, Qt's fallback theme (hicolor, with
// no folders or drives) is named, and the pictures are Qt's own: the same
// whether or not the start-up piece spares Qt the reading of that theme.
TEST_F(IconThemeTest, WithoutADesktopThemeTheStartUpPieceShowsTheSamePictures) {
  QIcon::setFallbackThemeName(QStringLiteral("hicolor"));
  QIcon::setThemeName(QStringLiteral("hicolor"));
  TempHome home;
  const std::vector<QImage> without = Pictures(home);
  ASSERT_FALSE(without[0].isNull());
  const StartUp piece;
  const std::vector<QImage> with = Pictures(home);
  EXPECT_EQ(with, without);
  EXPECT_NE(with[0], with[1]);  // open and closed folders still differ
}

// ---- Colours ----

double Luminance(const QColor& c) {
  const auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

double Contrast(const QColor& a, const QColor& b) {
  const double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QPalette DarkPalette() {
  QPalette p(QColor(53, 53, 53), QColor(53, 53, 53));
  p.setColor(QPalette::Window, QColor(53, 53, 53));
  p.setColor(QPalette::WindowText, QColor(230, 230, 230));
  p.setColor(QPalette::Base, QColor(35, 35, 35));
  p.setColor(QPalette::AlternateBase, QColor(45, 45, 45));
  p.setColor(QPalette::Text, QColor(230, 230, 230));
  p.setColor(QPalette::Button, QColor(60, 60, 60));
  p.setColor(QPalette::ButtonText, QColor(230, 230, 230));
  p.setColor(QPalette::Highlight, QColor(42, 100, 180));
  p.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
  p.setColor(QPalette::ToolTipBase, QColor(30, 30, 30));
  p.setColor(QPalette::ToolTipText, QColor(230, 230, 230));
  return p;
}

class ColourSchemeTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    saved_ = QApplication::palette();
    if (std::string(GetParam()) == "dark") QApplication::setPalette(DarkPalette());
  }
  void TearDown() override { QApplication::setPalette(saved_); }
  QPalette saved_;
};

// Every control's text stands out from its background: a contrast of at
// least 4.5 to 1. (Selections are drawn in the desktop's own pair of
// colours, which the window never mixes with its own.)
TEST_P(ColourSchemeTest, EveryControlsTextStandsOutFromItsBackground) {
  TempHome home({"ostrintest64.dll"});
  frmQuandel frm;
  frm.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&frm));
  int checked = 0;
  for (const QWidget* w : frm.centralWidget()->findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    const QPalette& p = w->palette();
    const std::string what =
        w->objectName().isEmpty() ? std::string(w->metaObject()->className()) : w->objectName().toStdString();
    EXPECT_GE(Contrast(p.color(w->foregroundRole()), p.color(w->backgroundRole())), 4.5) << what;
    ++checked;
  }
  EXPECT_GE(checked, 11);
}

// The status line is light grey whatever the scheme, and what it says is
// drawn dark on it: no pixel inside the box is lighter than the grey, and
// the text's are close to black.
TEST_P(ColourSchemeTest, TheStatusLineShowsDarkTextOnLightGrey) {
  TempHome home;
  frmQuandel frm;
  frm.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&frm));
  frm.SetVersionText("Error: 2(&H2): No such file or directory");
  QLineEdit& version = Control<QLineEdit>(frm, "txtVersion");
  EXPECT_EQ(version.palette().color(QPalette::Base), QColor(192, 192, 192));
  const QImage image = version.grab().toImage();
  const int inset = static_cast<int>(std::ceil(3 * image.devicePixelRatio()));
  const double grey = Luminance(QColor(192, 192, 192));
  double darkest = 1, lightest = 0;
  for (int y = inset; y < image.height() - inset; ++y)
    for (int x = inset; x < image.width() - inset; ++x) {
      const double l = Luminance(image.pixelColor(x, y));
      darkest = std::min(darkest, l);
      lightest = std::max(lightest, l);
    }
  EXPECT_LE(lightest, grey + 0.01);
  EXPECT_LT(darkest, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Schemes, ColourSchemeTest, ::testing::Values("light", "dark"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

}  // namespace
