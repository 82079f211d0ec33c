// The application's style: the platform's own, except for the chevron that
// a menu bar keeps for entries it has no room for, which is drawn here.
// The style reads it from an image file as the menu bar is built, and that
// first image read loads every image format plugin (JPEG, GIF, ICO and
// their libraries) while the window starts.
#pragma once

#include <QProxyStyle>

namespace ostrin {

class AppStyle : public QProxyStyle {
 public:
  AppStyle() = default;

  QIcon standardIcon(StandardPixmap standardIcon, const QStyleOption* option = nullptr,
                     const QWidget* widget = nullptr) const override;
};

}  // namespace ostrin
