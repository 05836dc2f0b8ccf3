#pragma once

class QWindow;

namespace velmora::host {

// Asks the window manager for a dark or light title bar.
class TitleBarTheme {
 public:
  virtual ~TitleBarTheme() = default;
  // False when no hint can be set (no X11 display, or the property was refused).
  virtual bool apply(QWindow& window, bool dark) = 0;
  // The user's desktop preference, used while the app has forced nothing.
  virtual bool userPrefersDark() const = 0;
};

// The X11 form: the "_GTK_THEME_VARIANT" property ("dark" or "light") on the top-level window,
// which window managers read to pick the title-bar variant.
class X11TitleBarTheme : public TitleBarTheme {
 public:
  bool apply(QWindow& window, bool dark) override;
  bool userPrefersDark() const override;
};

}  // namespace velmora::host
