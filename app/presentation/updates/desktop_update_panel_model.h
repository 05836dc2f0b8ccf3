#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

namespace velmora {

class DesktopUpdateController;

// What the update panel shows, derived from the update controller on every change.
class DesktopUpdatePanelModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString currentVersion READ currentVersion NOTIFY changed)
  Q_PROPERTY(QString availableVersion READ availableVersion NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(QString releaseNotes READ releaseNotes NOTIFY changed)
  Q_PROPERTY(bool downloading READ downloading NOTIFY changed)
  Q_PROPERTY(double progress READ progress NOTIFY changed)
  Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
  Q_PROPERTY(QString actionText READ actionText NOTIFY changed)
  Q_PROPERTY(bool actionEnabled READ actionEnabled NOTIFY changed)
  Q_PROPERTY(bool automaticUpdates READ automaticUpdates NOTIFY changed)
  Q_PROPERTY(bool switchEnabled READ switchEnabled NOTIFY changed)

 public:
  explicit DesktopUpdatePanelModel(DesktopUpdateController& controller, QObject* parent = nullptr);

  QString currentVersion() const;
  QString availableVersion() const;
  QString message() const;
  QString releaseNotes() const;
  bool downloading() const;
  // received ÷ total in 0…1, or -1 when the bar is indeterminate.
  double progress() const;
  QString progressText() const;
  bool installMode() const;
  QString actionText() const;
  bool actionEnabled() const;
  bool automaticUpdates() const;
  bool switchEnabled() const;

  Q_INVOKABLE void runAction();
  Q_INVOKABLE void setAutomaticUpdates(bool value);

 signals:
  void changed();

 private:
  // The runtime may go away before the view that still shows the panel.
  QPointer<DesktopUpdateController> controller_;
};

}  // namespace velmora
