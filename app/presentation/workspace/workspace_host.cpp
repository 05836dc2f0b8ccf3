#include "presentation/workspace/workspace_host.h"

#include <QQmlEngine>

#include "presentation/remote_desktop/screen_backdrop_item.h"

namespace velmora {

WorkspaceHost::WorkspaceHost(SourcesFactory sources, QWindow* window, QObject* parent)
    : QObject(parent), sources_(std::move(sources)), window_(window) {
  // The overview and the computers page draw screen pictures; registered before either loads.
  registerRemoteScreenQmlTypes();
  if (window_) {
    connect(window_, &QWindow::visibilityChanged, this, [this](QWindow::Visibility visibility) {
      if (current_) current_->setForeground(foreground(visibility));
    });
  }
}

QObject* WorkspaceHost::open() {
  WorkspaceSources sources = sources_();
  if (extra_) extra_(sources);
  auto* model = new AssistantWorkspaceModel(std::move(sources), this);
  QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
  if (window_) model->setForeground(foreground(window_->visibility()));
  current_ = model;
  return model;
}

void WorkspaceHost::close(QObject* model) {
  if (!model || model->parent() != this) return;
  // Bindings of the screen that is going may still read it in this turn.
  model->deleteLater();
}

}  // namespace velmora
