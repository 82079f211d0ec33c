// The window's icon, drawn by the program in the 16 colours of the classic
// VGA palette: a page of hex bytes under a magnifying glass.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace ostrin {

// The 32 x 32 picture.
QPixmap AppIconPixmap();
QIcon AppIcon();

}  // namespace ostrin
