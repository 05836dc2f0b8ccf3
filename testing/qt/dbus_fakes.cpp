// Fake desktop services for tests, on the bus named by DBUS_SESSION_BUS_ADDRESS:
//   velmora_dbus_fakes logind   — org.freedesktop.login1 with one session; stdin lines "lock",
//                                 "unlock", "shutdown", "remove" emit the matching signals.
//                                 The session answers Active and LockedHint; "inactive" and
//                                 "locked_hint" change them and emit PropertiesChanged.
//                                 Inhibit hands out a descriptor and prints "inhibit WHAT MODE",
//                                 then "inhibitor released" when its holder closes it; with
//                                 --refuse-inhibit it answers with an access error.
//   velmora_dbus_fakes logind --session=ID,UID,STATE,DISPLAY ... [--seat0=ID]
//                               — sessions by uid: GetSessionByPID answers the session of the
//                                 calling pid's real uid; sessions and seat0 (its ActiveSession)
//                                 answer Properties.Get for Id, State, User, Display.
//   velmora_dbus_fakes systemd1 --unit=NAME,MAINPID,SUBSTATE ...
//                               — org.freedesktop.systemd1: GetUnit answers each unit's path,
//                                 whose properties answer MainPID and SubState.
//   velmora_dbus_fakes watcher  — org.kde.StatusNotifierWatcher with a registered host; prints
//                                 "registered <service>" for every item that registers.
// Prints "ready" once its names are owned.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QSocketNotifier>
#include <QStringList>

namespace {

const QString kSessionPath = "/org/freedesktop/login1/session/_31";

class LoginManager : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
 public:
  bool refuseInhibit = false;
 public slots:
  Q_SCRIPTABLE QDBusObjectPath GetSessionByPID(uint) { return QDBusObjectPath(kSessionPath); }
  Q_SCRIPTABLE QDBusObjectPath GetSession(const QString&) { return QDBusObjectPath(kSessionPath); }
  Q_SCRIPTABLE QDBusUnixFileDescriptor Inhibit(const QString& what, const QString&, const QString&,
                                               const QString& mode) {
    if (refuseInhibit) {
      sendErrorReply("org.freedesktop.DBus.Error.AccessDenied", "inhibit refused");
      return {};
    }
    int fds[2];
    if (::pipe(fds) != 0) {
      sendErrorReply("org.freedesktop.DBus.Error.Failed", "no pipe");
      return {};
    }
    std::printf("inhibit %s %s\n", what.toUtf8().constData(), mode.toUtf8().constData());
    std::fflush(stdout);
    // The held end is the write end; the read end sees the end of file once every copy is closed.
    auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [notifier, fd = fds[0]] {
      char byte;
      if (::read(fd, &byte, 1) > 0) return;
      std::printf("inhibitor released\n");
      std::fflush(stdout);
      notifier->setEnabled(false);
      ::close(fd);
    });
    QDBusUnixFileDescriptor handed(fds[1]);  // keeps its own copy
    ::close(fds[1]);
    return handed;
  }
};

class LoginSession : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Session")
  Q_PROPERTY(bool Active READ active)
  Q_PROPERTY(bool LockedHint READ lockedHint)
 public:
  bool active() const { return active_; }
  bool lockedHint() const { return lockedHint_; }
  bool active_ = true;
  bool lockedHint_ = false;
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

struct FakeSession {
  QString id;
  uint uid = 0;
  QString state;
  QString display;
  QString path() const { return "/org/freedesktop/login1/session/s" + id; }
};

// The real uid of a process, from /proc.
std::optional<uint> uidOf(uint pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Uid:", 0) == 0) return static_cast<uint>(std::stoul(line.substr(4)));
  return std::nullopt;
}

// logind's manager, sessions and seat0 answered message by message: their properties are
// structs that QtDBus's adaptors cannot export without registered types.
class SessionTable : public QDBusVirtualObject {
 public:
  SessionTable(std::vector<FakeSession> sessions, QString seat0) : sessions_(std::move(sessions)), seat0_(seat0) {}
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString path = message.path();
    if (message.member() == "GetSessionByPID" && path == "/org/freedesktop/login1") {
      auto uid = uidOf(message.arguments().value(0).toUInt());
      for (const auto& s : sessions_) {
        if (uid && s.uid == *uid) {
          connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(s.path()))));
          return true;
        }
      }
      connection.send(message.createErrorReply("org.freedesktop.login1.NoSessionForPID", "no session"));
      return true;
    }
    if (message.interface() != "org.freedesktop.DBus.Properties" || message.member() != "Get") return false;
    const QString property = message.arguments().value(1).toString();
    QDBusArgument value;
    QVariant plain;
    if (path == "/org/freedesktop/login1/seat/seat0" && property == "ActiveSession") {
      const FakeSession* active = find(seat0_);
      value.beginStructure();
      value << (active ? active->id : QString()) << QDBusObjectPath(active ? active->path() : "/");
      value.endStructure();
    } else if (const FakeSession* s = byPath(path)) {
      if (property == "Id")
        plain = s->id;
      else if (property == "State")
        plain = s->state;
      else if (property == "Display")
        plain = s->display;
      else if (property == "User") {
        value.beginStructure();
        value << s->uid << QDBusObjectPath("/org/freedesktop/login1/user/_" + QString::number(s->uid));
        value.endStructure();
      } else {
        connection.send(message.createErrorReply("org.freedesktop.DBus.Error.UnknownProperty", property));
        return true;
      }
    } else {
      connection.send(message.createErrorReply("org.freedesktop.DBus.Error.UnknownObject", path));
      return true;
    }
    QVariant inner = plain.isValid() ? plain : QVariant::fromValue(value);
    connection.send(message.createReply(QVariant::fromValue(QDBusVariant(inner))));
    return true;
  }

 private:
  const FakeSession* find(const QString& id) const {
    for (const auto& s : sessions_)
      if (s.id == id) return &s;
    return nullptr;
  }
  const FakeSession* byPath(const QString& path) const {
    for (const auto& s : sessions_)
      if (s.path() == path) return &s;
    return nullptr;
  }
  std::vector<FakeSession> sessions_;
  QString seat0_;
};

struct FakeUnit {
  QString name;
  uint mainPid = 0;
  QString subState;
  QString path() const {
    QString escaped;
    for (QChar c : name)
      escaped += c.isLetterOrNumber() ? QString(c) : QString("_%1").arg(c.unicode(), 2, 16, QChar('0'));
    return "/org/freedesktop/systemd1/unit/" + escaped;
  }
};

// systemd's manager and its units, answered message by message like the sessions above.
class UnitTable : public QDBusVirtualObject {
 public:
  explicit UnitTable(std::vector<FakeUnit> units) : units_(std::move(units)) {}
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() == "GetUnit" && message.path() == "/org/freedesktop/systemd1") {
      for (const auto& u : units_) {
        if (u.name == message.arguments().value(0).toString()) {
          connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(u.path()))));
          return true;
        }
      }
      connection.send(message.createErrorReply("org.freedesktop.systemd1.NoSuchUnit", "no such unit"));
      return true;
    }
    if (message.interface() != "org.freedesktop.DBus.Properties" || message.member() != "Get") return false;
    const QString property = message.arguments().value(1).toString();
    for (const auto& u : units_) {
      if (u.path() != message.path()) continue;
      QVariant value;
      if (property == "MainPID") value = QVariant::fromValue(u.mainPid);
      if (property == "SubState") value = u.subState;
      if (!value.isValid()) {
        connection.send(message.createErrorReply("org.freedesktop.DBus.Error.UnknownProperty", property));
      } else {
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
      }
      return true;
    }
    connection.send(message.createErrorReply("org.freedesktop.DBus.Error.UnknownObject", message.path()));
    return true;
  }

 private:
  std::vector<FakeUnit> units_;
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
  LoginSession session;
  Watcher watcher;
  std::vector<FakeSession> sessions;
  std::vector<FakeUnit> units;
  QString seat0;
  for (int i = 2; i < argc; ++i) {
    const QString arg = QString::fromLocal8Bit(argv[i]);
    if (arg.startsWith("--session=")) {
      const QStringList f = arg.mid(10).split(',');
      if (f.size() != 4) return 2;
      sessions.push_back({f[0], f[1].toUInt(), f[2], f[3]});
    } else if (arg == "--refuse-inhibit") {
      manager.refuseInhibit = true;
    } else if (arg.startsWith("--unit=")) {
      const QStringList f = arg.mid(7).split(',');
      if (f.size() != 3) return 2;
      units.push_back({f[0], f[1].toUInt(), f[2]});
    } else if (arg.startsWith("--seat0=")) {
      seat0 = arg.mid(8);
    } else {
      return 2;
    }
  }
  std::unique_ptr<SessionTable> table;
  std::unique_ptr<UnitTable> unitTable;
  if (mode == "logind" && !sessions.empty()) {
    table = std::make_unique<SessionTable>(sessions, seat0);
    bus.registerVirtualObject("/org/freedesktop/login1", table.get(), QDBusConnection::SubPath);
    if (!bus.registerService("org.freedesktop.login1")) return 1;
  } else if (mode == "logind") {
    bus.registerObject("/org/freedesktop/login1", &manager, QDBusConnection::ExportScriptableSlots);
    bus.registerObject(kSessionPath, &session, QDBusConnection::ExportAllProperties);
    if (!bus.registerService("org.freedesktop.login1")) return 1;
  } else if (mode == "systemd1") {
    unitTable = std::make_unique<UnitTable>(units);
    bus.registerVirtualObject("/org/freedesktop/systemd1", unitTable.get(), QDBusConnection::SubPath);
    if (!bus.registerService("org.freedesktop.systemd1")) return 1;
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
    if (line == "inactive" || line == "locked_hint") {
      const bool inactive = line == "inactive";
      (inactive ? session.active_ : session.lockedHint_) = !inactive;
      emitSignal(kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                 {QString("org.freedesktop.login1.Session"),
                  QVariantMap{{inactive ? "Active" : "LockedHint", QVariant::fromValue(!inactive)}}, QStringList{}});
    }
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
