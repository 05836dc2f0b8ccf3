#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include "application/pool/pool_previews.h"
#include "application/remote_files/remote_media_source.h"
#include "application/remote_files/remote_preview_cache.h"
#include "application/remote_files/windows_player_sidecar.h"
#include "channels/binary_messenger.h"
#include "core/clock.h"
#include "data/remote_files/remote_files_api.h"
#include "domain/pool/shared_pool_item.h"

namespace velmora {

class NativeMediaPreview;
class RemoteWebRtcDownload;

struct RemotePoolPreviewOptions {
  RemotePreviewCacheOptions cache;
  // How the player program starts; empty: the one beside the executable.
  WindowsPlayerSidecar::StartFunction startPlayer;
  Clock* clock = nullptr;  // the process clock when null
};

// Looks into other devices' files without saving them: pictures as bytes for the app's
// viewer, documents as temporary copies to open, audio and video streamed through a loopback
// proxy to the player program or the window host's preview window. `stop` ends every preview;
// work that began before it (or before an account change) comes to nothing. UI thread only.
class RemotePoolPreview : public PoolPreviews {
 public:
  using Fetch = RemotePreviewCache::Fetch;
  using ApiGetter = std::function<std::shared_ptr<RemoteFilesGateway>()>;
  // The signed-in account's scope key; "" while signed out.
  using AccountGetter = std::function<QString()>;
  // The byte sources of one playback; `isCurrent` turns false once the playback is stale.
  using SourcesFactory = std::function<std::unique_ptr<RemoteMediaSource>(
      std::shared_ptr<RemoteFilesGateway> api, RemoteWebRtcDownload* connector, RemoteComputerFileDevice device,
      RemoteComputerFileEntry entry, std::function<bool()> isCurrent)>;

  using Options = RemotePoolPreviewOptions;

  static constexpr std::int64_t kMaxImageBytes = 100'663'296;  // 96 MiB
  static constexpr const char* kSignedOut = "请先登录";
  static constexpr const char* kGone = "预览文件已失效";
  static constexpr const char* kImageTooLarge = "图片超过预览大小限制，请下载后打开";
  static constexpr const char* kNoDecoder = "系统缺少此图片格式的解码器，可下载后打开";

  // `connector` (may be null) and the messenger outlive this object.
  RemotePoolPreview(Fetch fetch, ApiGetter api, RemoteWebRtcDownload* connector, AccountGetter account,
                    SourcesFactory sources, channels::BinaryMessenger& messenger, Options options = {});
  // dispose(), then ends at once what still runs: players, proxies, fetches.
  ~RemotePoolPreview() override;
  RemotePoolPreview(const RemotePoolPreview&) = delete;
  RemotePoolPreview& operator=(const RemotePoolPreview&) = delete;

  // The picture's bytes (PNG for formats the window host decodes). Throws RemoteFilesFailure
  // with the user's text, RemoteFileCancelled once `cancel` fires or `stop` runs.
  QCoro::Task<QByteArray> image(SharedPoolItem item, std::shared_ptr<RemoteFileCancellation> cancel);
  // The path of a temporary copy to open; throws as `image`.
  QCoro::Task<std::optional<QString>> document(SharedPoolItem item) override;
  // True when a player or preview window shows the media; `download` runs when the window asks
  // to download the file and open it locally (still under the same account).
  QCoro::Task<bool> play(SharedPoolItem item, std::function<QCoro::Task<void>()> download);
  QCoro::Task<std::optional<bool>> play(SharedPoolItem item, std::function<QCoro::Task<void>()> downloadAndOpen,
                                        std::function<QCoro::Task<void>()> save) override;
  // Ends every preview: windows and players closed, fetches cancelled, copies deleted. Later
  // previews work again.
  QCoro::Task<void> stop();
  // Stops listening to the window host, then stops.
  void dispose();

  // Open playbacks, for the window host's events and for tests.
  std::size_t playbacks() const;
  NativeMediaPreview& native();
  RemotePreviewCache& cache();

 private:
  struct Core;
  struct Playback;
  static QCoro::Task<void> onNative(std::shared_ptr<Core> core, QString event, QString previewId);
  static QCoro::Task<void> closePlayback(std::shared_ptr<Core> core, QString previewId, bool closeWindow = true);
  static QCoro::Task<bool> startPlayback(std::shared_ptr<Core> core, SharedPoolItem item,
                                         std::function<QCoro::Task<void>()> download);
  static QCoro::Task<QByteArray> loadImage(std::shared_ptr<Core> core, SharedPoolItem item,
                                           std::shared_ptr<RemoteFileCancellation> cancel);
  static QCoro::Task<void> stopAll(std::shared_ptr<Core> core);

  std::shared_ptr<Core> core_;
};

}  // namespace velmora
