#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

namespace velmora {

class QrLoginController;

// What the QR sign-in panel shows of a QR sign-in, and what it asks of it.
class QrLoginViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(QString qrPayload READ qrPayload NOTIFY changed)
  Q_PROPERTY(QString remainingLabel READ remainingLabel NOTIFY changed)
  Q_PROPERTY(bool active READ active NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool hasSession READ hasSession NOTIFY changed)

 public:
  explicit QrLoginViewModel(QrLoginController& controller, QObject* parent = nullptr);

  // The status's name: "idle", "pending", "scanned" and so on.
  QString status() const;
  QString message() const;
  QString qrPayload() const;
  QString remainingLabel() const;
  bool active() const;
  bool busy() const;
  bool hasSession() const;

  // None waits: the status shows how they went.
  Q_INVOKABLE void startFromScreen();
  Q_INVOKABLE void refreshFromScreen();
  Q_INVOKABLE void cancelFromScreen();
  Q_INVOKABLE void startOverFromScreen();

 signals:
  void changed();

 private:
  // The runtime may go away before the view that still shows the panel.
  QPointer<QrLoginController> controller_;
};

}  // namespace velmora
