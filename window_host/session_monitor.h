#pragma once

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>

namespace velmora::host {

// Tells of the desktop session being locked, unlocked and ended.
class SessionMonitor : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Subscribes; false when lock and unlock cannot be followed (the end may still be).
  virtual bool start() = 0;

 signals:
  void locked();
  void unlocked();
  void ending();
};

// systemd-logind on the system bus: Lock/Unlock of this process's session, and the end of the
// session (PrepareForShutdown(true), or the session being removed).
class LogindSessionMonitor : public SessionMonitor {
  Q_OBJECT
 public:
  explicit LogindSessionMonitor(QDBusConnection bus, QObject* parent = nullptr);
  bool start() override;
  const QString& sessionPath() const { return sessionPath_; }

 private slots:
  void onLock();
  void onUnlock();
  void onPrepareForShutdown(bool start);
  void onSessionRemoved(const QString& id, const QDBusObjectPath& path);

 private:
  QString findSession();

  QDBusConnection bus_;
  QString sessionPath_;
};

}  // namespace velmora::host
