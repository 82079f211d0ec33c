// The window's icon, drawn at start-up: a page of hex bytes under a
// magnifying glass, in the 16 colours of the classic VGA palette.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace ostrin {

// The 32 x 32 picture.
QPixmap AppIconPixmap();
QIcon AppIcon();

}  // namespace ostrin
