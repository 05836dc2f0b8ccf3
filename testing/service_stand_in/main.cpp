// The service stand-in as a program, for scripts/run and demos. Not part of the product.
//   velmora_service_stand_in --demo [--port N]
// prints "url=<api base> ca=<ca pem path>" (with --demo then "demo-token=<the demo account's
// token>") and reads commands on standard input:
//   qr-scan, qr-confirm (the newest QR session, for the demo account), qr-confirm <session id>,
//   quit; it prints "qr-ready <session id>" once a QR sign-in's app listens for the answer;
//   prelogin-bind <installation id> <device id> <key version> <public key text>,
//   prelogin-revoke <installation id>, prelogin-answer <status> [<X-Orvane-Prelogin-Status>]
//   (every heartbeat from then on), prelogin-answer clear;
//   phone-fetch <share> <path> <file>: fetches a shared file as a phone does (a LAN ticket, then
//   the owner's LAN server) into <file> and prints "phone-fetch ok <bytes> <sha-256>" or
//   "phone-fetch failed <why>"; words are split at tabs when the line has any (for names with
//   spaces), else at spaces;
//   wake-relay <address> <port> (a loopback address that takes the wakes' magic packets),
//   wake-relay off; both print "wake-relay done" or "wake-relay failed";
//   phone-remote <computer> <name>: the demo's phone, named <name>, asks to control the
//   computer of that name (as for phone-fetch, tabs split the words when there are any); prints
//   "phone-remote ok <session id>" or "phone-remote failed <why>";
//   asleep <computer>: the computer of that name is listed offline, saved and asleep with a
//   made-up wake address, and the wake relay is set to a loopback receiver of the stand-in's
//   own; prints "asleep ok <wake address>" (or "asleep failed <why>"), then "wake-packet
//   <bytes> <address>" for every magic packet the receiver gets;
// and prints "prelogin-heartbeat <ms since start> <status>" for each pre-login heartbeat. With
// --demo its LAN tickets are real ones, which the computers' LAN servers take, and it sends the
// signalling sockets' "ready" as the service does. --mac-host <name> lists the computer of that
// name with the platform "macos" (its platform field only), so that another computer may open a
// viewing session to it.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QStringList>
#include <QUdpSocket>

#include "service_stand_in/service_stand_in.h"

using velmora::stand_in::ServiceStandIn;
using velmora::stand_in::StandInAccount;

namespace {

// A termination signal ends the event loop, so that the stand-in removes its certificate folder
// as it ends (Ctrl-C reaches it with the demo script that started it).
int signalPipe[2] = {-1, -1};
void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription("Local stand-in of the service, for tests and demos");
  parser.addHelpOption();
  QCommandLineOption demo("demo", "Start with the demo account.");
  QCommandLineOption port("port", "Port on 127.0.0.1 (0: any free port).", "port", "0");
  QCommandLineOption macHost("mac-host", "List the computer of this name as a Mac host.", "name");
  parser.addOption(demo);
  parser.addOption(port);
  parser.addOption(macHost);
  parser.process(app);

  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return 1;
  QSocketNotifier termination(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&termination, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  ServiceStandIn standIn;
  QString error;
  if (!standIn.start(static_cast<quint16>(parser.value(port).toUInt()), &error)) {
    std::fprintf(stderr, "stand-in: %s\n", qPrintable(error));
    return 1;
  }
  QString demoToken;
  if (parser.isSet(demo)) {
    demoToken = QString::number(QRandomGenerator::system()->generate64(), 16) +
                QString::number(QRandomGenerator::system()->generate64(), 16);
    StandInAccount account;
    account.phone = QStringLiteral("13800000000");
    account.password = QStringLiteral("velmora-demo");
    account.token = demoToken;
    account.profile = {{"id", 10001}, {"nickname", "演示账号"}};
    standIn.addAccount(account);
    standIn.setRealLanTickets(true);
    standIn.setSignalReady(true);
  }
  for (const QString& name : parser.values(macHost)) standIn.presentPlatform(name, QStringLiteral("macos"));
  std::printf("url=%s ca=%s\n", qPrintable(standIn.apiBase().toString()), qPrintable(standIn.caPath()));
  // The demo account's token, for a demo computer that starts signed in.
  if (parser.isSet(demo)) std::printf("demo-token=%s\n", qPrintable(demoToken));
  std::fflush(stdout);

  QObject::connect(&standIn, &ServiceStandIn::qrSocketOpened, [](const QString& id) {
    std::printf("qr-ready %s\n", qPrintable(id));
    std::fflush(stdout);
  });
  standIn.setPreloginObserver([](const velmora::stand_in::StandInPreloginHeartbeat& heartbeat) {
    std::printf("prelogin-heartbeat %lld %d\n", static_cast<long long>(heartbeat.atMs), heartbeat.status);
    std::fflush(stdout);
  });
  auto prelogin = [&](const QStringList& words) {
    if (words[0] == "prelogin-bind" && words.size() == 5) {
      standIn.addPreloginBinding({words[1], words[2], words[3].toLongLong(), words[4].toLatin1(), false});
      return true;
    }
    if (words[0] == "prelogin-revoke" && words.size() == 2) return standIn.revokePrelogin(words[1]);
    if (words[0] == "prelogin-answer" && words.size() == 2 && words[1] == "clear") {
      standIn.clearScripts();
      return true;
    }
    if (words[0] == "prelogin-answer" && (words.size() == 2 || words.size() == 3)) {
      auto reply = velmora::stand_in::ScriptedReply::plain(words[1].toInt(), {});
      if (words.size() == 3) reply.headers = {{"X-Orvane-Prelogin-Status", words[2].toLatin1()}};
      if (reply.status == 301)
        reply.headers.append(qMakePair(QByteArray("Location"), QByteArray("https://127.0.0.1:1/elsewhere")));
      standIn.clearScripts();
      standIn.script("POST", "/warehouse/computers/prelogin-heartbeat", reply);
      return true;
    }
    return false;
  };
  // The wakes' receiver of `asleep`, made at its first use.
  QUdpSocket* wakes = nullptr;
  auto reply = [](const QString& text) {
    std::fprintf(stderr, "stand-in: %s\n", qPrintable(text));
    std::printf("%s\n", qPrintable(text));
    std::fflush(stdout);
  };
  auto command = [&](const std::string& line) {
    auto session = standIn.newestQrSession();
    const QStringList words = QString::fromStdString(line).split(' ', Qt::SkipEmptyParts);
    const bool tabs = line.find('\t') != std::string::npos;
    const QStringList parts = tabs ? QString::fromStdString(line).split('\t') : words;
    if (!words.isEmpty() && words[0].startsWith("prelogin-")) {
      bool ok = prelogin(words);
      std::fprintf(stderr, "stand-in: %s %s\n", qPrintable(words[0]), ok ? "done" : "failed");
      std::printf("%s %s\n", qPrintable(words[0]), ok ? "done" : "failed");
      std::fflush(stdout);
    } else if (line.rfind("phone-remote", 0) == 0) {
      if (parts.size() != 3) return reply(QStringLiteral("phone-remote failed usage: phone-remote <computer> <name>"));
      const QString device = standIn.deviceNamed(parts[1]);
      if (device.isEmpty()) return reply(QStringLiteral("phone-remote failed no computer named %1").arg(parts[1]));
      velmora::stand_in::StandInRemoteSession asked;
      asked.computerId = standIn.computerIdOf(device);
      asked.controllerDeviceId = QStringLiteral("demo-phone");
      asked.controllerDeviceName = parts[2];
      const std::int64_t id = standIn.requestRemoteSession(demoToken, device, asked);
      reply(QStringLiteral("phone-remote ok %1").arg(id));
    } else if (line.rfind("asleep", 0) == 0) {
      if (parts.size() != 2) return reply(QStringLiteral("asleep failed usage: asleep <computer>"));
      if (standIn.deviceNamed(parts[1]).isEmpty())
        return reply(QStringLiteral("asleep failed no computer named %1").arg(parts[1]));
      if (!wakes) {
        wakes = new QUdpSocket(&app);
        if (!wakes->bind(QHostAddress::LocalHost, 0)) return reply(QStringLiteral("asleep failed no wake receiver"));
        QObject::connect(wakes, &QUdpSocket::readyRead, wakes, [wakes, reply] {
          while (wakes->hasPendingDatagrams()) {
            const QByteArray packet = wakes->receiveDatagram().data();
            // A magic packet: six 0xFF bytes, then the address sixteen times.
            reply(QStringLiteral("wake-packet %1 %2")
                      .arg(packet.size())
                      .arg(QString::fromLatin1(packet.mid(6, 6).toHex(':'))));
          }
        });
      }
      // A locally administered address (02:…), which no real network card has.
      const QString address = QStringLiteral("02:00:5e:10:00:02");
      standIn.putToSleep(parts[1], address);
      if (!standIn.setWakeRelay(QStringLiteral("127.0.0.1"), wakes->localPort()))
        return reply(QStringLiteral("asleep failed no wake relay"));
      reply(QStringLiteral("asleep ok %1").arg(address));
    } else if (line.rfind("phone-fetch", 0) == 0) {
      if (parts.size() != 4) {
        std::printf("phone-fetch failed usage: phone-fetch <share> <path> <file>\n");
        std::fflush(stdout);
        return;
      }
      standIn.phoneFetch(parts[1], parts[2], parts[3], [](const QString& result) {
        std::fprintf(stderr, "stand-in: phone-fetch %s\n", qPrintable(result));
        std::printf("phone-fetch %s\n", qPrintable(result));
        std::fflush(stdout);
      });
    } else if (!words.isEmpty() && words[0] == "wake-relay") {
      bool ok = false;
      if (words.size() == 2 && words[1] == "off") {
        standIn.clearWakeRelay();
        ok = true;
      } else if (words.size() == 3) {
        const uint port = words[2].toUInt(&ok);
        ok = ok && port <= 65535 && standIn.setWakeRelay(words[1], static_cast<quint16>(port));
      }
      std::fprintf(stderr, "stand-in: wake-relay %s\n", ok ? "done" : "failed");
      std::printf("wake-relay %s\n", ok ? "done" : "failed");
      std::fflush(stdout);
    } else if (line == "quit") {
      app.quit();
    } else if (words.size() == 2 && words[0] == "qr-confirm") {
      bool ok = standIn.qrConfirm(words[1], demoToken);
      std::fprintf(stderr, "stand-in: qr-confirm %s %s\n", qPrintable(words[1]), ok ? "done" : "failed");
    } else if (line == "qr-scan" || line == "qr-confirm") {
      bool ok =
          session && (line == "qr-scan" ? standIn.qrScan(session->id) : standIn.qrConfirm(session->id, demoToken));
      std::fprintf(stderr, "stand-in: %s %s\n", line.c_str(), ok ? "done" : "failed");
    } else if (!line.empty()) {
      std::fprintf(stderr, "stand-in: unknown command %s\n", line.c_str());
    }
  };
  // Standard input is read on a thread of its own; commands run on the event loop. At the end
  // of input the stand-in keeps serving (a caller without a pipe gives /dev/null).
  std::thread([&app, command] {
    std::string line;
    while (std::getline(std::cin, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      QMetaObject::invokeMethod(
          &app, [command, line] { command(line); }, Qt::QueuedConnection);
    }
  }).detach();
  return app.exec();
}
