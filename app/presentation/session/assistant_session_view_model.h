#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

namespace velmora {

class AssistantSessionController;

// What the sign-in screens and the signed-in home show of the session, and what they ask of it.
class AssistantSessionViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool initialized READ initialized NOTIFY changed)
  Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY changed)
  Q_PROPERTY(bool statusIsError READ statusIsError NOTIFY changed)
  Q_PROPERTY(QString nickname READ nickname NOTIFY changed)
  Q_PROPERTY(QString lastPhone READ lastPhone NOTIFY changed)
  Q_PROPERTY(QString deviceName READ deviceName NOTIFY changed)

 public:
  explicit AssistantSessionViewModel(AssistantSessionController& session, QObject* parent = nullptr);

  bool loggedIn() const;
  bool busy() const;
  bool initialized() const;
  // The status line.
  QString statusMessage() const;
  // Whether the status line tells of a failure (shown in the error colour) rather than of
  // progress or success.
  bool statusIsError() const;
  QString nickname() const;
  QString lastPhone() const;
  QString deviceName() const;

  // Neither waits: the session's state shows how they went.
  Q_INVOKABLE void submitLogin(const QString& phone, const QString& password);
  Q_INVOKABLE void requestLogout();

 signals:
  void changed();

 private:
  // The runtime may go away before the view that still shows the screens.
  QPointer<AssistantSessionController> session_;
};

}  // namespace velmora
