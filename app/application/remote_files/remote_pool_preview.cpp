#include "application/remote_files/remote_pool_preview.h"

#include <algorithm>
#include <exception>
#include <fcntl.h>
#include <map>
#include <unistd.h>
#include <utility>
#include <vector>

#include <QMimeDatabase>

#include "application/remote_files/native_media_preview.h"
#include "application/remote_files/remote_media_stream_proxy.h"
#include "core/async.h"
#include "core/off_thread.h"
#include "files/remote_download_targets.h"
#include "files/remote_files_failure.h"
#include "files/safe_file_system.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

using Token = std::shared_ptr<RemoteFileCancellation>;

QCoro::Task<void> noEvent() { co_return; }

// At most `limit` + 1 bytes of a plain file: enough to tell that it is too long.
QByteArray readBounded(const fs::path& path, std::int64_t limit) {
  safe_fs::Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) throw RemoteFilesFailure(RemotePreviewCache::kUnusableCopy);
  QByteArray bytes;
  bytes.resize(static_cast<qsizetype>(limit + 1));
  const long long got = safe_fs::readFullyAt(file.get(), bytes.data(), static_cast<std::size_t>(bytes.size()), 0);
  if (got < 0) throw RemoteFilesFailure(RemotePreviewCache::kUnusableCopy);
  bytes.truncate(static_cast<qsizetype>(got));
  return bytes;
}

QString mimeTypeOf(const QString& name) {
  const QMimeType type = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
  return type.isValid() && !type.isDefault() ? type.name() : QStringLiteral("application/octet-stream");
}

}  // namespace

struct RemotePoolPreview::Playback {
  QString account;
  std::function<QCoro::Task<void>()> download;
  std::unique_ptr<RemoteMediaStreamProxy> proxy;
};

struct RemotePoolPreview::Core {
  Core(Fetch fetch, ApiGetter a, RemoteWebRtcDownload* c, AccountGetter ac, SourcesFactory s,
       channels::BinaryMessenger& messenger, Options options)
      : api(std::move(a)),
        connector(c),
        account(std::move(ac)),
        sources(std::move(s)),
        clock(options.clock ? *options.clock : Clock::instance()),
        cache(std::move(fetch), options.cache),
        native(std::make_unique<NativeMediaPreview>(messenger, std::move(options.startPlayer), clock)) {}

  ApiGetter api;
  RemoteWebRtcDownload* connector;
  AccountGetter account;
  SourcesFactory sources;
  Clock& clock;
  RemotePreviewCache cache;
  std::unique_ptr<NativeMediaPreview> native;
  std::map<QString, std::shared_ptr<Playback>> playbacks;
  std::uint64_t generation = 0;
  std::vector<Token> active;  // of running image and document previews
  bool disposed = false;

  QString currentAccount() const { return account && !disposed ? account() : QString(); }

  QString signedIn() const {
    if (disposed) throw RemoteFileCancelled();
    QString key = currentAccount();
    if (key.isEmpty()) throw RemoteFilesFailure(kSignedOut);
    return key;
  }

  static RemoteComputerFileEntry fileOf(const SharedPoolItem& item) {
    const std::optional<RemoteComputerFileEntry> entry = item.local() ? std::nullopt : item.file();
    if (!entry) throw RemoteFilesFailure(kGone);
    return *entry;
  }

  void forget(const Token& cancel) {
    const auto found = std::find(active.begin(), active.end(), cancel);
    if (found != active.end()) active.erase(found);
  }
};

namespace {

// Keeps a preview's cancellation in the active set while the preview runs.
class ActivePreview {
 public:
  explicit ActivePreview(std::function<void()> leave) : leave_(std::move(leave)) {}
  ~ActivePreview() { leave_(); }
  ActivePreview(const ActivePreview&) = delete;
  ActivePreview& operator=(const ActivePreview&) = delete;

 private:
  std::function<void()> leave_;
};

}  // namespace

RemotePoolPreview::RemotePoolPreview(Fetch fetch, ApiGetter api, RemoteWebRtcDownload* connector, AccountGetter account,
                                     SourcesFactory sources, channels::BinaryMessenger& messenger, Options options)
    : core_(std::make_shared<Core>(std::move(fetch), std::move(api), connector, std::move(account), std::move(sources),
                                   messenger, std::move(options))) {
  std::weak_ptr<Core> weak = core_;
  core_->native->listen([weak](QString event, QString previewId) -> QCoro::Task<void> {
    if (std::shared_ptr<Core> core = weak.lock()) return onNative(core, std::move(event), std::move(previewId));
    return noEvent();
  });
}

RemotePoolPreview::~RemotePoolPreview() {
  dispose();
  // What still runs holds the core; the players end now, with the app's reference to them.
  core_->native->shutDown();
}

void RemotePoolPreview::dispose() {
  if (core_->disposed) return;
  core_->native->detach();
  detach(stopAll(core_));
  core_->disposed = true;
}

std::size_t RemotePoolPreview::playbacks() const { return core_->playbacks.size(); }
NativeMediaPreview& RemotePoolPreview::native() { return *core_->native; }
RemotePreviewCache& RemotePoolPreview::cache() { return core_->cache; }

QCoro::Task<QByteArray> RemotePoolPreview::image(SharedPoolItem item, std::shared_ptr<RemoteFileCancellation> cancel) {
  return loadImage(core_, std::move(item), std::move(cancel));
}

QCoro::Task<QByteArray> RemotePoolPreview::loadImage(std::shared_ptr<Core> core, SharedPoolItem item, Token cancel) {
  core->signedIn();
  const RemoteComputerFileEntry entry = Core::fileOf(item);
  // Refused before anything is downloaded.
  if (entry.size > kMaxImageBytes) throw RemoteFilesFailure(kImageTooLarge);
  core->active.push_back(cancel);
  ActivePreview running([core, cancel] { core->forget(cancel); });
  QString folder;
  QByteArray bytes;
  std::exception_ptr failure;
  try {
    folder = co_await core->cache.scratch(cancel);
    const QString file = co_await core->cache.fetch(item, folder, cancel);
    const fs::path path(file.toStdString());
    if (isNativeSharedImage(item.name())) {
      auto measure = [path] {
        std::error_code error;
        return static_cast<std::int64_t>(fs::file_size(path, error));
      };
      if (co_await offUiThread(std::move(measure)) > kMaxImageBytes) throw RemoteFilesFailure(kImageTooLarge);
      const std::optional<QByteArray> decoded = co_await core->native->decodeImage(path);
      if (decoded) bytes = *decoded;
    } else {
      auto read = [path] { return readBounded(path, kMaxImageBytes); };
      bytes = co_await offUiThread(std::move(read));
      if (bytes.size() > kMaxImageBytes) throw RemoteFilesFailure(kImageTooLarge);
    }
    cancel->throwIfCancelled();
    if (bytes.isEmpty()) throw RemoteFilesFailure(kNoDecoder);
  } catch (...) {
    failure = std::current_exception();
  }
  // Pictures are never kept.
  if (!folder.isEmpty()) {
    auto removing = [path = fs::path(folder.toStdString())] { RemotePreviewCache::remove(path); };
    co_await offUiThread(std::move(removing));
  }
  if (failure) std::rethrow_exception(failure);
  co_return bytes;
}

QCoro::Task<std::optional<QString>> RemotePoolPreview::document(SharedPoolItem item) {
  std::shared_ptr<Core> core = core_;
  core->signedIn();
  Core::fileOf(item);
  auto cancel = std::make_shared<RemoteFileCancellation>();
  core->active.push_back(cancel);
  ActivePreview running([core, cancel] { core->forget(cancel); });
  const QString path = co_await core->cache.document(item, cancel);
  cancel->throwIfCancelled();
  std::optional<QString> copy = path;
  co_return copy;
}

QCoro::Task<bool> RemotePoolPreview::play(SharedPoolItem item, std::function<QCoro::Task<void>()> download) {
  return startPlayback(core_, std::move(item), std::move(download));
}

QCoro::Task<std::optional<bool>> RemotePoolPreview::play(SharedPoolItem item,
                                                         std::function<QCoro::Task<void>()> downloadAndOpen,
                                                         std::function<QCoro::Task<void>()> /*save*/) {
  const bool started = co_await startPlayback(core_, std::move(item), std::move(downloadAndOpen));
  std::optional<bool> answer = started;
  co_return answer;
}

QCoro::Task<bool> RemotePoolPreview::startPlayback(std::shared_ptr<Core> core, SharedPoolItem item,
                                                   std::function<QCoro::Task<void>()> download) {
  const QString account = core->signedIn();
  const std::uint64_t generation = core->generation;
  const RemoteComputerFileEntry entry = Core::fileOf(item);
  const QString previewId = QString::fromStdString(transferUuidV4());
  std::weak_ptr<Core> weak = core;
  std::function<bool()> isCurrent = [weak, account, generation] {
    const std::shared_ptr<Core> c = weak.lock();
    return c && c->generation == generation && c->currentAccount() == account;
  };
  if (!core->sources) co_return false;
  std::unique_ptr<RemoteMediaSource> sources =
      core->sources(core->api ? core->api() : nullptr, core->connector, item.device, entry, isCurrent);
  const QString name = item.name();
  std::unique_ptr<RemoteMediaStreamProxy> proxy = co_await RemoteMediaStreamProxy::open(
      mimeTypeOf(name), sharedNameExtension(name), entry.size, std::move(sources), core->clock);
  if (!isCurrent()) {
    co_await proxy->close();
    co_return false;
  }
  auto playback = std::make_shared<Playback>(Playback{account, std::move(download), std::move(proxy)});
  core->playbacks[previewId] = playback;
  const QUrl url = playback->proxy->url();
  bool opened = false;
  std::exception_ptr failure;
  try {
    opened = co_await core->native->open(previewId, name, url);
  } catch (...) {
    failure = std::current_exception();
  }
  if (opened && !failure) {
    const auto found = core->playbacks.find(previewId);
    if (found != core->playbacks.end() && found->second == playback) co_return true;
  }
  co_await closePlayback(core, previewId, true);
  if (failure) std::rethrow_exception(failure);
  co_return false;
}

QCoro::Task<void> RemotePoolPreview::onNative(std::shared_ptr<Core> core, QString event, QString previewId) {
  const auto found = core->playbacks.find(previewId);
  if (found == core->playbacks.end()) co_return;
  const std::shared_ptr<Playback> playback = found->second;
  if (event == QLatin1String("failed")) {
    QString message;
    if (const std::exception_ptr last = playback->proxy->lastFailure()) {
      try {
        std::rethrow_exception(last);
      } catch (const RemoteFileIntegrityFailure& integrity) {
        message = QString::fromUtf8(integrity.what());
      } catch (...) {
        // Other failures have nothing to tell the window.
      }
    }
    // The window stays open until the user closes it.
    detach(playback->proxy->close());
    if (!message.isEmpty()) co_await core->native->failureReason(previewId, message);
  } else if (event == QLatin1String("closed") || event == QLatin1String("download")) {
    // The window is gone already.
    detach(closePlayback(core, previewId, false));
    // Only for the account the playback began under.
    if (event == QLatin1String("download") && playback->download && core->currentAccount() == playback->account) {
      std::function<QCoro::Task<void>()> downloading = playback->download;
      detach(downloading());
    }
  }
}

QCoro::Task<void> RemotePoolPreview::closePlayback(std::shared_ptr<Core> core, QString previewId, bool closeWindow) {
  const auto found = core->playbacks.find(previewId);
  if (found == core->playbacks.end()) co_return;
  const std::shared_ptr<Playback> playback = found->second;
  core->playbacks.erase(found);
  std::vector<QCoro::Task<void>> closing;
  closing.push_back(playback->proxy->close());
  if (closeWindow) closing.push_back(core->native->close(previewId));
  co_await allSettled(std::move(closing));
}

QCoro::Task<void> RemotePoolPreview::stop() { return stopAll(core_); }

QCoro::Task<void> RemotePoolPreview::stopAll(std::shared_ptr<Core> core) {
  // Every playback's sources fail their next check at once.
  ++core->generation;
  for (const Token& cancel : std::exchange(core->active, {})) cancel->cancel();
  std::vector<QString> ids;
  for (const auto& [id, playback] : core->playbacks) ids.push_back(id);
  std::vector<QCoro::Task<void>> stopping;
  for (const QString& id : ids) stopping.push_back(closePlayback(core, id, true));
  stopping.push_back(core->cache.close());
  co_await allSettled(std::move(stopping));
}

}  // namespace velmora
