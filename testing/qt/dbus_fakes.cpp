// Fake desktop services for tests, on the bus named by DBUS_SESSION_BUS_ADDRESS:
//   velmora_dbus_fakes logind   — org.freedesktop.login1 with one session; stdin lines "lock",
//                                 "unlock", "shutdown", "remove" emit the matching signals.
//   velmora_dbus_fakes watcher  — org.kde.StatusNotifierWatcher with a registered host; prints
//                                 "registered <service>" for every item that registers.
// Prints "ready" once its names are owned.
#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QSocketNotifier>
#include <QStringList>

namespace {

const QString kSessionPath = "/org/freedesktop/login1/session/_31";

class LoginManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
 public slots:
  Q_SCRIPTABLE QDBusObjectPath GetSessionByPID(uint) { return QDBusObjectPath(kSessionPath); }
  Q_SCRIPTABLE QDBusObjectPath GetSession(const QString&) { return QDBusObjectPath(kSessionPath); }
};

class Watcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
 public:
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items() const { return items_; }
 public slots:
  Q_SCRIPTABLE void RegisterStatusNotifierItem(const QString& service) {
    items_ << service;
    std::printf("registered %s\n", service.toUtf8().constData());
    std::fflush(stdout);
  }
  Q_SCRIPTABLE void RegisterStatusNotifierHost(const QString&) {}

 private:
  QStringList items_;
};

void emitSignal(const QString& path, const QString& iface, const QString& name, const QVariantList& args = {}) {
  QDBusMessage message = QDBusMessage::createSignal(path, iface, name);
  message.setArguments(args);
  QDBusConnection::sessionBus().send(message);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) return 2;
  std::string mode = argv[1];
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::fprintf(stderr, "no bus\n");
    return 1;
  }
  LoginManager manager;
  Watcher watcher;
  if (mode == "logind") {
    bus.registerObject("/org/freedesktop/login1", &manager, QDBusConnection::ExportScriptableSlots);
    if (!bus.registerService("org.freedesktop.login1")) return 1;
  } else if (mode == "watcher") {
    bus.registerObject("/StatusNotifierWatcher", &watcher,
                       QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportAllProperties);
    if (!bus.registerService("org.kde.StatusNotifierWatcher")) return 1;
  } else {
    return 2;
  }
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    std::string line;
    if (!std::getline(std::cin, line)) {
      app.quit();
      return;
    }
    if (line == "lock") emitSignal(kSessionPath, "org.freedesktop.login1.Session", "Lock");
    if (line == "unlock") emitSignal(kSessionPath, "org.freedesktop.login1.Session", "Unlock");
    if (line == "shutdown") {
      emitSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForShutdown", {true});
    }
    if (line == "remove") {
      emitSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "SessionRemoved",
                 {QString("31"), QVariant::fromValue(QDBusObjectPath(kSessionPath))});
    }
    std::printf("done %s\n", line.c_str());
    std::fflush(stdout);
  });
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}

#include "dbus_fakes.moc"
