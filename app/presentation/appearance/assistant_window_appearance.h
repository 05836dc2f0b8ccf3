#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QPointer>

class QQuickWindow;

namespace velmora {

// Reports the brightness of the theme in use after the frame that shows it, once per change.
class AssistantWindowAppearance : public QObject {
  Q_OBJECT
 public:
  using BrightnessCallback = std::function<void(bool dark)>;
  AssistantWindowAppearance(QQuickWindow* window, std::function<bool()> currentlyDark, BrightnessCallback callback,
                            QObject* parent = nullptr);
  // The theme may have changed: check after the next frame (at most one check pending).
  void themeMayHaveChanged();

 private:
  void afterFrame();

  QPointer<QQuickWindow> window_;
  std::function<bool()> currentlyDark_;
  BrightnessCallback callback_;
  std::optional<bool> lastReported_;
  bool scheduled_ = false;
};

// Whether the desktop asks for a dark appearance (GTK_THEME ":dark", or a dark window palette).
bool systemPrefersDark();

}  // namespace velmora
