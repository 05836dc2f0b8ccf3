#pragma once

#include <functional>

#include <QObject>
#include <QPointer>
#include <QWindow>

#include "presentation/workspace/assistant_workspace_model.h"

namespace velmora {

// Makes the signed-in workspace's model when the workspace screen appears and lets it go when
// the screen goes, and tells it whether the window is in the foreground (shown, not minimised).
class WorkspaceHost : public QObject {
  Q_OBJECT
 public:
  using SourcesFactory = std::function<WorkspaceSources()>;
  WorkspaceHost(SourcesFactory sources, QWindow* window, QObject* parent = nullptr);

  // Parts whose controllers the runtime does not build yet (tests hand in their own).
  void setExtraSources(std::function<void(WorkspaceSources&)> extra) { extra_ = std::move(extra); }

  Q_INVOKABLE QObject* open();
  Q_INVOKABLE void close(QObject* model);
  AssistantWorkspaceModel* current() const { return current_; }

  static bool foreground(QWindow::Visibility visibility) {
    return visibility != QWindow::Hidden && visibility != QWindow::Minimized;
  }

 private:
  SourcesFactory sources_;
  std::function<void(WorkspaceSources&)> extra_;
  QPointer<QWindow> window_;
  QPointer<AssistantWorkspaceModel> current_;
};

}  // namespace velmora
