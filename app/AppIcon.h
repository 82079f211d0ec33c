// The pictures the window draws itself, in the 16 colours of the classic
// VGA palette: its icon (a page of hex bytes under a magnifying glass) and
// the folder list's open and closed folders.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace ostrin {

// The 32 x 32 picture.
QPixmap AppIconPixmap();
QIcon AppIcon();

// A folder, open or closed: 16 x 16, and sharp on screens of two device
// pixels per pixel. Drawn here rather than read from the style's image
// files while the window starts.
QIcon FolderIcon(bool open);

}  // namespace ostrin
