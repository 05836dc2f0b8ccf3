#include "application/inbox/device_inbox.h"

#include <filesystem>
#include <sys/stat.h>

#include <QDir>

#include "files/safe_file_system.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

bool strictlyInside(const std::string& inner, const std::string& outer) {
  if (inner.size() <= outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
  return outer == "/" || inner[outer.size()] == '/';
}

}  // namespace

DeviceInbox::DeviceInbox(std::unique_ptr<RemoteDownloadPreferences> preferences, Folders folders,
                         SharedFileResolver resolver, QObject* parent)
    : DeviceInboxStatus(parent),
      preferences_(std::move(preferences)),
      folders_(std::move(folders)),
      resolver_(std::move(resolver)) {
  preferenceListener_ = connect(preferences_.get(), &RemoteDownloadPreferences::changed, this, [this] { refresh(); });
}

DeviceInbox::~DeviceInbox() { dispose(); }

std::string DeviceInbox::comparisonPath(const std::string& path) {
  // A share without a path (one whose folder is unknown) names nothing to compare with.
  if (path.empty()) return {};
  return safe_fs::normalised(fs::path(path)).string();
}

bool DeviceInbox::identicalAncestor(const std::string& share, const std::string& receive) {
  struct stat shareStatus {};
  if (::stat(share.c_str(), &shareStatus) != 0) return false;
  fs::path current = safe_fs::normalised(fs::path(receive));
  for (;;) {
    struct stat status {};
    if (::stat(current.c_str(), &status) == 0 && status.st_dev == shareStatus.st_dev &&
        status.st_ino == shareStatus.st_ino) {
      return true;
    }
    const fs::path parent = current.parent_path();
    if (parent == current || parent.empty()) return false;
    current = parent;
  }
}

bool DeviceInbox::coversInbox(const std::string& receive, const std::string& share, SharedEntryKind kind) const {
  if (share.empty()) return false;
  const std::string receiveForm = comparisonPath(receive);
  const std::string shareForm = comparisonPath(share);
  if (receiveForm == shareForm) return true;
  if (kind != SharedEntryKind::folder) return false;
  if (strictlyInside(shareForm, receiveForm)) return false;
  if (strictlyInside(receiveForm, shareForm)) return true;
  return identicalAncestor(share, receive);
}

DeviceInbox::Inspection DeviceInbox::inspect(const std::optional<QString>& chosen) {
  const int generation = generation_;
  try {
    if (!chosen || chosen->isEmpty()) return {};
    const std::optional<std::string> receive = resolver_.canonicalShare(chosen->toStdString(), SharedEntryKind::folder);
    if (!receive) return {};
    for (const SharedFolder& share : folders_ ? folders_() : std::vector<SharedFolder>()) {
      if (share.entryKind == SharedEntryKind::file) continue;
      const std::string path = share.path.toStdString();
      if (coversInbox(*receive, path, share.entryKind)) return {InboxAvailability::overlap, std::nullopt};
      const std::optional<std::string> canonical = resolver_.canonicalShare(path, share.entryKind);
      if (canonical && coversInbox(*receive, *canonical, share.entryKind)) {
        return {InboxAvailability::overlap, std::nullopt};
      }
    }
    if (disposed_ || generation != generation_) return {InboxAvailability::checking, std::nullopt};
    return {InboxAvailability::available, QString::fromStdString(*receive)};
  } catch (...) {
    return {};
  }
}

void DeviceInbox::publish(InboxAvailability state) {
  if (disposed_ || state == availability_) return;
  availability_ = state;
  emit changed();
}

QCoro::Task<std::optional<QString>> DeviceInbox::checkCapability() {
  const int generation = generation_;
  const QString chosen = co_await preferences_->resolve();
  const Inspection result = inspect(chosen);
  if (!disposed_ && generation == generation_) publish(result.state);
  if (result.state == InboxAvailability::available) co_return QString::fromUtf8(kAvailableWord);
  if (result.state == InboxAvailability::overlap) co_return QString::fromUtf8(kOverlapWord);
  co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> DeviceInbox::resolve() {
  const QString chosen = co_await preferences_->resolve();
  for (int attempt = 0; attempt < 3; ++attempt) {
    const Inspection result = inspect(chosen);
    if (result.state == InboxAvailability::checking) continue;
    std::optional<QString> path = result.state == InboxAvailability::available ? result.path : std::nullopt;
    co_return path;
  }
  co_return std::nullopt;
}

std::optional<QString> DeviceInbox::resolveNow() {
  const Inspection result = inspect(preferences_->path());
  return result.state == InboxAvailability::available ? result.path : std::nullopt;
}

bool DeviceInbox::retains(const QString& root) {
  const std::optional<QString> now = resolveNow();
  return now && comparisonPath(now->toStdString()) == comparisonPath(root.toStdString());
}

bool DeviceInbox::acceptsArrival(const InboxItem& item) {
  if (!QDir::isAbsolutePath(item.path)) return false;
  const std::string path = comparisonPath(item.path.toStdString());
  if (fs::path(path).parent_path().string() != comparisonPath(item.root.toStdString())) return false;
  const std::optional<std::string> canonical = resolver_.canonicalShare(item.path.toStdString(), item.kind);
  if (!canonical || *canonical != path) return false;
  return retains(item.root);
}

bool DeviceInbox::permitsPublicShare(const QString& path, SharedEntryKind kind) {
  const std::optional<QString> chosen = preferences_->path();
  if (!chosen) return true;
  const std::optional<std::string> receive = resolver_.canonicalShare(chosen->toStdString(), SharedEntryKind::folder);
  if (!receive) return true;
  return !coversInbox(*receive, path.toStdString(), kind);
}

void DeviceInbox::received(const QString& path, const QString& sender) {
  if (disposed_) return;
  const QString name = QString::fromStdString(fs::path(path.toStdString()).filename().string());
  arrivals_.add(InboxArrival{name, path, sender});
  receipts_.add(UploadReceipt{name, path, sender});
}

void DeviceInbox::refresh() {
  if (disposed_) return;
  const std::optional<QString> chosen = preferences_->path();
  QStringList inputs{chosen.value_or(QString())};
  const std::string receiveForm = chosen ? comparisonPath(chosen->toStdString()) : std::string();
  for (const SharedFolder& share : folders_ ? folders_() : std::vector<SharedFolder>()) {
    if (share.entryKind == SharedEntryKind::file) continue;
    if (share.path.isEmpty()) continue;
    if (chosen && strictlyInside(comparisonPath(share.path.toStdString()), receiveForm)) continue;
    inputs << share.path;
  }
  const QString key = inputs.join(QChar(u'\0'));
  if (lastInputs_ == key) return;
  lastInputs_ = key;
  const int generation = ++generation_;
  const Inspection result = inspect(chosen);
  if (!disposed_ && generation == generation_) publish(result.state);
}

void DeviceInbox::dispose() {
  if (disposed_) return;
  disposed_ = true;
  disconnect(preferenceListener_);
  arrivals_.close();
  preferences_->dispose();
}

}  // namespace velmora
