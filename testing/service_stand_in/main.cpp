// The service stand-in as a program, for scripts/run and demos. Not part of the product.
//   velmora_service_stand_in --demo [--port N]
// prints "url=<api base> ca=<ca pem path>" and reads commands on standard input:
//   qr-scan, qr-confirm (the newest QR session, for the demo account), quit.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRandomGenerator>

#include "service_stand_in/service_stand_in.h"

using velmora::stand_in::ServiceStandIn;
using velmora::stand_in::StandInAccount;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription("Local stand-in of the service, for tests and demos");
  parser.addHelpOption();
  QCommandLineOption demo("demo", "Start with the demo account.");
  QCommandLineOption port("port", "Port on 127.0.0.1 (0: any free port).", "port", "0");
  parser.addOption(demo);
  parser.addOption(port);
  parser.process(app);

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
  }
  std::printf("url=%s ca=%s\n", qPrintable(standIn.apiBase().toString()), qPrintable(standIn.caPath()));
  std::fflush(stdout);

  auto command = [&](const std::string& line) {
    auto session = standIn.newestQrSession();
    if (line == "quit") {
      app.quit();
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
