#include <unistd.h>

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>

#include "session_monitor.h"

namespace velmora::host {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr int kCallTimeoutMs = 1500;

}  // namespace

LogindSessionMonitor::LogindSessionMonitor(QDBusConnection bus, QObject* parent)
    : SessionMonitor(parent), bus_(std::move(bus)) {}

QString LogindSessionMonitor::findSession() {
  auto call = [this](const char* method, const QVariant& argument) -> QString {
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kManagerPath, kManager, method);
    message << argument;
    QDBusReply<QDBusObjectPath> reply = bus_.call(message, QDBus::Block, kCallTimeoutMs);
    return reply.isValid() ? reply.value().path() : QString();
  };
  QString path = call("GetSessionByPID", QVariant::fromValue(static_cast<uint>(::getpid())));
  if (path.isEmpty()) {
    QString id = qEnvironmentVariable("XDG_SESSION_ID");
    if (!id.isEmpty()) path = call("GetSession", id);
  }
  return path;
}

bool LogindSessionMonitor::start() {
  if (!bus_.isConnected()) return false;
  bus_.connect(kService, kManagerPath, kManager, "PrepareForShutdown", this,
               SLOT(onPrepareForShutdown(bool)));
  bus_.connect(kService, kManagerPath, kManager, "SessionRemoved", this,
               SLOT(onSessionRemoved(QString, QDBusObjectPath)));
  sessionPath_ = findSession();
  if (sessionPath_.isEmpty()) return false;
  bool lock = bus_.connect(kService, sessionPath_, kSession, "Lock", this, SLOT(onLock()));
  bool unlock = bus_.connect(kService, sessionPath_, kSession, "Unlock", this, SLOT(onUnlock()));
  return lock && unlock;
}

void LogindSessionMonitor::onLock() {
  emit locked();
}

void LogindSessionMonitor::onUnlock() {
  emit unlocked();
}

void LogindSessionMonitor::onPrepareForShutdown(bool start) {
  if (start) emit ending();
}

void LogindSessionMonitor::onSessionRemoved(const QString&, const QDBusObjectPath& path) {
  if (path.path() == sessionPath_) emit ending();
}

}  // namespace velmora::host
