#include "app/StartUp.h"

#include <QIcon>
#include <QString>

namespace ostrin {

StartUp::StartUp() {
  // The resource folder that Qt searches among others; Ostrin puts nothing
  // there. (An empty list would give Qt its default folders back.)
  if (QIcon::themeName() == QIcon::fallbackThemeName()) QIcon::setThemeSearchPaths({QStringLiteral(":/icons")});
}

}  // namespace ostrin
