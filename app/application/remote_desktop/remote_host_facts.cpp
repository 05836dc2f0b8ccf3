#include "application/remote_desktop/remote_host_facts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "data/remote_desktop/platform_remote_host_adapter.h"
#include "data/remote_desktop/remote_host_identity.h"

namespace velmora {

RemoteHostFacts::RemoteHostFacts(RemoteHostIdentityStore& identity, PlatformRemoteHostAdapter& adapter,
                                 std::function<bool()> peripheralProgramPresent)
    : identity_(identity), adapter_(adapter), peripheralProgramPresent_(std::move(peripheralProgramPresent)) {}

QCoro::Task<QString> RemoteHostFacts::remoteHostPublicKey() {
  co_await identity_.ensureLoaded();
  co_return QString::fromStdString(identity_.publicKey());
}

QCoro::Task<std::optional<RemoteHostCapabilities>> RemoteHostFacts::remoteCapabilities() {
  std::optional<RemoteHostCapabilities> reading = co_await adapter_.capabilities();
  co_return reading;
}

QCoro::Task<QString> RemoteHostFacts::wakeAddress(QString lanBaseUrl) {
  co_return co_await adapter_.wakeAddress(std::move(lanBaseUrl));
}

bool RemoteHostFacts::peripheralAvailable() { return peripheralProgramPresent_ && peripheralProgramPresent_(); }

QString nativeRtcProgramPath(const QString& name) {
  return QDir(QCoreApplication::applicationDirPath()).filePath(name);
}

bool nativeRtcProgramPresent(const QString& name) {
  const QFileInfo info(nativeRtcProgramPath(name));
  return info.isFile() && info.isExecutable();
}

}  // namespace velmora
