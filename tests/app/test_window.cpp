// The main window as it starts: captions, columns, menu, tab order, the
// browser's starting place; the text slots read back exactly; Exit.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QSet>
#include <QStyle>
#include <QTest>
#include <cmath>

#include "app/AppIcon.h"
#include "app/Browser.h"
#include "app/ListView.h"
#include "app/Volumes.h"
#include "app/frmQuandel.h"
#include "model/MemoryWindow.h"
#include "window_support.h"

using namespace ostrin;
using apptest::Control;
using apptest::Names;
using apptest::Read;
using apptest::TempHome;

namespace {

class WindowTest : public ::testing::Test {
 protected:
  // Focus and visibility are only meaningful once the window is exposed. A failed ASSERT here
  // keeps the test body from running.
  void SetUp() override {
    frm_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frm_));
  }
  template <typename T>
  T& C(const char* name) {
    return Control<T>(frm_, name);
  }

  // Must stay declared before frm_. Members are built in this order, so HOME already points at the
  // temporary folder when the window looks for its start folder, and it is restored only after the
  // window is gone.
  TempHome home_{{"ostrintest32.dll", "noversion32.dll", "hello32.exe"}};
  frmQuandel frm_;
};

TEST_F(WindowTest, StartsAsANewWindowWithTheBrowserInWineSystem32) {
  // The window model is that of a new window: the pipeline has not run.
  EXPECT_EQ(Read(frm_), Read(MemoryWindow()));
  EXPECT_EQ(frm_.windowTitle(), QStringLiteral("vokOstrin"));
  EXPECT_EQ(C<QLabel>("lblDetails").text(), QStringLiteral("Details"));
  EXPECT_EQ(C<QLabel>("lblExports").text(), QStringLiteral("Exports"));
  EXPECT_EQ(C<QLabel>("lblImports").text(), QStringLiteral("Imports"));

  const QLineEdit& version = C<QLineEdit>("txtVersion");
  EXPECT_TRUE(version.isReadOnly());
  EXPECT_EQ(version.palette().color(QPalette::Base), QColor(192, 192, 192));
  EXPECT_EQ(C<QPlainTextEdit>("txtDetails").verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  // Unlike the version box, the details box accepts typing.
  EXPECT_FALSE(C<QPlainTextEdit>("txtDetails").isReadOnly());

  EXPECT_TRUE(C<QCheckBox>("chkDLLsOnly").isChecked());
  EXPECT_EQ(C<QCheckBox>("chkDLLsOnly").text(), QStringLiteral("&DLLs Only"));

  const FileList& files = C<FileList>("File1");
  EXPECT_EQ(files.Pattern(), "*.dll");
  EXPECT_EQ(files.Folder(), home_.System32());
  // hello32.exe is in the folder too, but the *.dll pattern leaves it out.
  EXPECT_EQ(Names(files), (std::vector<std::string>{"noversion32.dll", "ostrintest32.dll"}));
  EXPECT_EQ(files.FileName(), "");

  const FolderList& folders = C<FolderList>("Dir1");
  const DriveList& drives = C<DriveList>("Drive1");
  EXPECT_EQ(folders.Path(), home_.System32());
  // The expected drive is worked out from the list's own volumes, so the test holds whichever
  // mount the temporary folder lies on.
  EXPECT_EQ(drives.Drive(), VolumeRootOf(drives.Volumes(), home_.System32()));
  EXPECT_EQ(folders.model()->index(0, 0).data().toString().toStdString(), drives.Drive());
  EXPECT_EQ(frm_.focusWidget(), &drives);
}

// Widths are given in twips and converted at the window's own resolution: at 96 dpi, half of 4212
// is 2106 twips, which is 140.4 and so 140 pixels.
TEST_F(WindowTest, ListColumnsAreMadeOnceWithHalfAndFullWidths) {
  const struct {
    const char* list;
    int column;
    const char* header;
    int width;
    Qt::Alignment alignment;
  } table[] = {
      {"lvImports", 0, "Function", 4212 / 2, Qt::AlignLeft},
      {"lvImports", 1, "DLL", 4212 / 2, Qt::AlignHCenter},
      {"lvExports", 0, "Function", 3192, Qt::AlignLeft},
  };
  const int dpi = frm_.logicalDpiX();
  for (const auto& c : table) {
    ListView& list = C<ListView>(c.list);
    QAbstractItemModel& m = *list.model();
    EXPECT_EQ(m.headerData(c.column, Qt::Horizontal).toString(), QString::fromLatin1(c.header)) << c.list;
    EXPECT_EQ(list.header()->sectionSize(c.column), apptest::Pixels(c.width, dpi)) << c.list << " " << c.header;
    // The role's value may carry vertical flags as well; the mask leaves only the horizontal part
    // to compare.
    EXPECT_EQ(m.headerData(c.column, Qt::Horizontal, Qt::TextAlignmentRole).toInt() & Qt::AlignHorizontal_Mask,
              static_cast<int>(c.alignment))
        << c.list << " " << c.header;
    EXPECT_EQ(m.rowCount(), 0) << c.list;
    // -1 means that no column has been sorted by yet.
    EXPECT_EQ(list.Rows().SortKey(), -1) << c.list;
  }
  // The loop above would not notice a surplus column; these counts do.
  EXPECT_EQ(C<ListView>("lvImports").model()->columnCount(), 2);
  EXPECT_EQ(C<ListView>("lvExports").model()->columnCount(), 1);
}

TEST_F(WindowTest, OneFileMenuWithCopySeparatorExitAndNoShortcuts) {
  const QList<QAction*> bar = frm_.menuBar()->actions();
  ASSERT_EQ(bar.size(), 1);
  EXPECT_EQ(bar[0]->text(), QStringLiteral("&File"));
  ASSERT_NE(bar[0]->menu(), nullptr);
  const QList<QAction*> items = bar[0]->menu()->actions();
  ASSERT_EQ(items.size(), 3);
  EXPECT_EQ(items[0]->text(), QStringLiteral("&Copy To Clipboard"));
  EXPECT_TRUE(items[1]->isSeparator());
  EXPECT_EQ(items[2]->text(), QStringLiteral("E&xit"));
  // Ctrl+C belongs to the lists' own Copy action, so the menu's copy entry must not claim it.
  for (const QAction* a : items) EXPECT_TRUE(a->shortcut().isEmpty()) << a->text().toStdString();
  // Comparing addresses shows that the action found by name is the menu entry itself, which other
  // tests rely on when they trigger it by name.
  EXPECT_EQ(items[0], &C<QAction>("mnuCopyToClip"));
  EXPECT_EQ(items[2], &C<QAction>("mnuExit"));
}

TEST_F(WindowTest, TabVisitsTheControlsInTheirOrderAndLabelsTakeNoFocus) {
  QStringList order;
  // Qt links the widgets in a ring, so the walk can start at Drive1 and go on until it comes round
  // again.
  QWidget* w = &C<QWidget>("Drive1");
  do {
    // The ring also holds labels and inner widgets where Tab does not stop, hence the filter on
    // focus policy, visibility and window. The limit of 50 counts only the stops recorded here.
    if ((w->focusPolicy() & Qt::TabFocus) != 0 && w->isVisible() && w->window() == &frm_) order << w->objectName();
    w = w->nextInFocusChain();
  } while (w != &C<QWidget>("Drive1") && order.size() < 50);
  EXPECT_EQ(order, (QStringList{"Drive1", "Dir1", "File1", "txtVersion", "chkDLLsOnly", "lvImports", "txtDetails",
                                "lvExports"}));
}

TEST_F(WindowTest, TheIconIsA32PixelPictureOfAtMostSixteenColours) {
  EXPECT_TRUE(frm_.windowIcon().availableSizes().contains(QSize(32, 32)));
  const QImage image = AppIconPixmap().toImage();
  ASSERT_EQ(image.size(), QSize(32, 32));
  QSet<QRgb> colours;
  int opaque = 0;
  // Only fully opaque pixels are counted, so half-transparent edges add no colours.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x)
      if (qAlpha(image.pixel(x, y)) == 255) {
        ++opaque;
        colours.insert(image.pixel(x, y));
      }
  // More than 341 of the 1024 pixels must be opaque. With at least four colours required below, a
  // blank or one-coloured picture fails.
  EXPECT_GT(opaque, 32 * 32 / 3);
  EXPECT_LE(colours.size(), 16);
  EXPECT_GE(colours.size(), 4);
}

TEST_F(WindowTest, DetailsTextReadsBackExactlyWhatWasSet) {
  // The non-breaking space is the hard case, since Qt's toPlainText turns it into an ordinary
  // space. Its literal is split in two because the b of "break" is a hex digit and would otherwise
  // be read as part of \xA0.
  const char* const texts[] = {
      "",
      "one line",
      "File Version 1.2.3.4\r\nProduct Version 5.6.7.8",
      "\r\nFILE CHARACTERISTICS:\r\n   DLL",  // an empty first line
      "trailing\r\n",
      "\r\n\r\n",
      "no\xC2\xA0"
      "break, \xE2\x82\xAC",  // a non-breaking space is not a space
      "tab\there",
  };
  for (const char* t : texts) {
    // One window takes all the texts in turn, so each must replace the one before completely.
    frm_.SetDetailsText(t);
    EXPECT_EQ(frm_.DetailsText(), t);
  }
}

TEST_F(WindowTest, OneLineSlotsReadBackExactlyAndLabelsFitTheirCaption) {
  // The third text looks like markup and holds an ampersand, both of which a label could interpret
  // instead of showing.
  const char* const texts[] = {"", "Error: 2(&H2): No such file or directory", "<No such error> & <b>not bold</b>",
                               "caf\xC3\xA9 \xE2\x82\xAC"};
  for (const char* t : texts) {
    frm_.SetVersionText(t);
    EXPECT_EQ(frm_.VersionText(), t);
    frm_.SetCaption(std::string("vokOstrin: /x/") + t);
    EXPECT_EQ(frm_.Caption(), std::string("vokOstrin: /x/") + t);
    frm_.SetExportsCaption(t);
    EXPECT_EQ(frm_.ExportsCaption(), t);
    frm_.SetImportsCaption(t);
    EXPECT_EQ(frm_.ImportsCaption(), t);
  }
  QLabel& exports = C<QLabel>("lblExports");
  // The loop left its last text in the label, so a known short caption is set before measuring.
  frm_.SetExportsCaption("Exports");
  const int before = exports.width();
  frm_.SetExportsCaption("Exports: 123456");
  EXPECT_GT(exports.width(), before);
  // The label must be exactly as large as its text needs, not merely wider than before.
  EXPECT_EQ(exports.size(), exports.sizeHint());
  EXPECT_EQ(exports.textFormat(), Qt::PlainText);
}

// That closing the window ends the program is shown by the run under Xvfb.
TEST_F(WindowTest, ExitClosesTheWindowWithoutAQuestion) {
  // The action's handler runs inside this call, so its effect can be checked at once without
  // waiting for events.
  C<QAction>("mnuExit").trigger();
  EXPECT_FALSE(frm_.isVisible());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST(WindowStart, WithoutWineTheBrowserStartsInTheHomeFolder) {
  // The second argument leaves out the Wine folder. The fixture cannot serve here because its home
  // always has one.
  TempHome home({}, false);
  home.Write("tool.dll", "MZ");
  home.Write("notes.txt", "text");
  // This name matches *.dll but starts with a dot, so it is left out, while notes.txt fails the
  // pattern.
  home.Write(".hidden.dll", "MZ");
  const frmQuandel frm;
  EXPECT_EQ(Control<FolderList>(frm, "Dir1").Path(), home.Home());
  EXPECT_EQ(Control<FileList>(frm, "File1").Folder(), home.Home());
  EXPECT_EQ(Names(Control<FileList>(frm, "File1")), std::vector<std::string>{"tool.dll"});
  EXPECT_EQ(Read(frm), Read(MemoryWindow()));
}

}  // namespace
