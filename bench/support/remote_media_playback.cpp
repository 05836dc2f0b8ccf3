#include "remote_media_playback.h"

#include <cstdlib>
#include <sys/mount.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QSocketNotifier>

#include "application/lan/lan_file_server.h"
#include "application/transfers/transfer_observer.h"
#include "tests/support/fixed_ticket_gateway.h"
#include "transfer_bench.h"

namespace remote_media_playback {

using namespace velmora;

int serveIfAskedTo() {
  const char* folder = std::getenv(kServeVariable);
  if (!folder) return -1;
  TransferObserver observer;
  LanFileServer server(transfer_bench::loopbackServer(transfer_bench::servedFolder("f1", "share", folder), &observer));
  transfer_bench::run(server.start());
  std::printf("%u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&input] {
    char byte;
    if (::read(STDIN_FILENO, &byte, 1) <= 0) {
      input.setEnabled(false);
      QCoreApplication::quit();
    }
  });
  QCoreApplication::exec();
  transfer_bench::run(server.dispose());
  return 0;
}

RunTmpfs::~RunTmpfs() {
  if (dir_.empty()) return;
  ::umount(dir_.c_str());
  ::rmdir(dir_.c_str());
}

OtherComputer::OtherComputer(const fs::path& folder) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(kServeVariable, QString::fromStdString(folder.string()));
  process_.setProcessEnvironment(environment);
  process_.setStandardErrorFile(QProcess::nullDevice());
  process_.start(QCoreApplication::applicationFilePath(), {});
  if (process_.waitForReadyRead(30000)) port_ = static_cast<std::uint16_t>(process_.readLine().trimmed().toUInt());
}

OtherComputer::~OtherComputer() {
  process_.closeWriteChannel();
  if (!process_.waitForFinished(30000)) process_.kill();
}

QString OtherComputer::directUrl(const QString& relativePath) const {
  return transfer_bench::ticketUrl(
      transfer_bench::loopbackBase(port_), "files",
      {{"folder", "f1"}, {"path", relativePath.toStdString()}, {"exp", transfer_bench::ticketExpiry()}});
}

Playbacks::Playbacks(const OtherComputer& b, const fs::path& file, const QString& mimeType) : mimeType_(mimeType) {
  const QString name = QString::fromStdString(file.filename().string());
  direct_ = b.directUrl(name);
  const QFileInfo info(QString::fromStdString(file.string()));
  size_ = info.size();
  extension_ = QStringLiteral(".") + info.suffix();
  gateway_ = std::make_shared<test_support::FixedTicketGateway>(direct_);
  device_.computerId = 7;
  entry_.computerId = 7;
  entry_.folderId = 1;
  entry_.size = size_;
  entry_.relativePath = name;
  entry_.name = name;
  entry_.modifiedAt = QDateTime::fromMSecsSinceEpoch(info.lastModified().toMSecsSinceEpoch(), Qt::UTC);
}

Playbacks::~Playbacks() = default;

std::unique_ptr<RemoteMediaStreamProxy> Playbacks::open() {
  auto sources = std::make_unique<RemoteMediaSources>(gateway_, connector_, device_, entry_, [] { return true; });
  return transfer_bench::run(RemoteMediaStreamProxy::open(mimeType_, extension_, size_, std::move(sources)));
}

void Playbacks::close(std::unique_ptr<RemoteMediaStreamProxy> proxy) { transfer_bench::run(proxy->close()); }

}  // namespace remote_media_playback
