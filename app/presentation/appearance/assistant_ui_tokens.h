#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

namespace velmora {

// The colour scheme roles of one brightness.
struct AssistantColorScheme {
  QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
  QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
  QColor error, onError, errorContainer, onErrorContainer;
  QColor surface, onSurface, surfaceContainerLow, surfaceContainer, surfaceContainerHigh, surfaceContainerHighest,
      onSurfaceVariant, outline, outlineVariant, background, onBackground;
};

// The scheme plus the app's own colour roles.
struct AssistantPalette {
  bool dark = false;
  AssistantColorScheme scheme;
  QColor canvas, sidebar, success, successSurface, warning, warningSurface, sidebarSelected, sidebarHover;

  static const AssistantPalette& light();
  static const AssistantPalette& darkPalette();
  static const AssistantPalette& of(bool dark) { return dark ? darkPalette() : light(); }

  // Every role interpolated at t (0 = this, 1 = other).
  AssistantPalette lerp(const AssistantPalette* other, double t) const;

  // Derived roles.
  QColor outlineRole() const;  // hairline borders
  QColor secondaryText() const;
  QColor muted() const;
  QColor surfaceSoft() const;
  QColor activeOutline() const;
  QColor activeTint() const;
  QColor onActiveTint() const;

  // Every role by name, for the screens.
  QVariantMap toVariantMap() const;
};

// The one byte-size format of transfer rows, rates and shared-pool cards.
std::string transferBytes(int64_t bytes);
// "window" for "windows", "laptop" for any other platform.
const char* assistantDeviceIcon(const std::string& platform);

// The theme the screens draw with: the palette of the brightness in use, the type scale and
// the font families. Exposed to QML as `theme`.
class AssistantUiTokens : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool dark READ dark NOTIFY changed)
  Q_PROPERTY(QVariantMap colors READ colors NOTIFY changed)
  Q_PROPERTY(QStringList fontFamilies READ fontFamilies CONSTANT)
  Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)

 public:
  explicit AssistantUiTokens(QObject* parent = nullptr);
  bool dark() const { return dark_; }
  void setDark(bool dark);
  QVariantMap colors() const { return colors_; }
  QStringList fontFamilies() const;
  QString fontFamily() const;
  Q_INVOKABLE QString transferBytes(double bytes) const;
  Q_INVOKABLE QString deviceIcon(const QString& platform) const;
  // The look of a shared item's icon (FileIconLook::toVariantMap). `dark` is passed in, not read,
  // so that a binding calling this follows the theme.
  Q_INVOKABLE QVariantMap fileIcon(const QString& name, const QString& mimeType, bool isDirectory, double side,
                                   bool dark) const;
  // The wake button's label and whether it can be pressed (DesktopWakeActionLook) for a wake
  // state {message, seconds, sending}.
  Q_INVOKABLE QVariantMap wakeAction(const QVariantMap& state) const;
  // Gives the palette of `owner` (an item or a popup) the theme's colours, now and on every
  // change of theme: Qt's own controls (plain buttons, dialogs, tooltips) draw from it, and a
  // popup here inherits no palette from the page it opens over.
  Q_INVOKABLE void paint(QObject* owner);

 signals:
  void changed();

 private:
  void paintNow(QObject* owner) const;

  bool dark_ = false;
  QVariantMap colors_;
  std::vector<QPointer<QObject>> painted_;
};

}  // namespace velmora
