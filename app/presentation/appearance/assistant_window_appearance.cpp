#include "presentation/appearance/assistant_window_appearance.h"

#include <QGuiApplication>
#include <QPalette>
#include <QQuickWindow>

namespace velmora {

AssistantWindowAppearance::AssistantWindowAppearance(QQuickWindow* window, std::function<bool()> currentlyDark,
                                                     BrightnessCallback callback, QObject* parent)
    : QObject(parent), window_(window), currentlyDark_(std::move(currentlyDark)), callback_(std::move(callback)) {
  // frameSwapped comes from the render thread; the check runs on ours.
  connect(window, &QQuickWindow::frameSwapped, this, &AssistantWindowAppearance::afterFrame, Qt::QueuedConnection);
}

void AssistantWindowAppearance::themeMayHaveChanged() {
  if (scheduled_) return;
  scheduled_ = true;
  if (window_) window_->update();
}

void AssistantWindowAppearance::afterFrame() {
  if (!scheduled_) return;
  scheduled_ = false;
  if (!window_) return;
  bool dark = currentlyDark_();
  if (lastReported_ == dark) return;
  lastReported_ = dark;
  callback_(dark);
}

bool systemPrefersDark() {
  QString gtkTheme = qEnvironmentVariable("GTK_THEME");
  if (gtkTheme.endsWith(":dark", Qt::CaseInsensitive)) return true;
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

}  // namespace velmora
