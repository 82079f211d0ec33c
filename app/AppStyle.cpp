/*
 * Intercepts requests for the two toolbar extension icons and leaves the rest to the base style.
 */
#include "app/AppStyle.h"

#include "app/AppIcon.h"

namespace ostrin {

QIcon AppStyle::standardIcon(StandardPixmap standardIcon, const QStyleOption* option, const QWidget* widget) const {
  switch (standardIcon) {
    // Both cases return without calling the base, whose image read would load the plugins.
    case SP_ToolBarHorizontalExtensionButton:
      return ExtensionIcon(true);
    case SP_ToolBarVerticalExtensionButton:
      return ExtensionIcon(false);
    default:
      return QProxyStyle::standardIcon(standardIcon, option, widget);
  }
}

}  // namespace ostrin
