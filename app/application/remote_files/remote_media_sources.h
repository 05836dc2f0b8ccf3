#pragma once

// The byte source of one remote media playback: exact runs of bytes at given offsets of a file
// another device shares, read over that device's LAN file server while it answers (one ranged
// request per read, guarded by the file's tag) and otherwise over a peer-to-peer range session
// for the rest of the playback. A proof that the file changed ends every road.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include "application/remote_files/remote_media_source.h"
#include "core/clock.h"
#include "data/remote_files/remote_files_api.h"
#include "domain/remote_files/remote_files.h"

namespace velmora {

class RemoteWebRtcDownload;

// What a LAN file server's tag of a media file says: "<size>-<modified µs>[-<hex>]" in double
// quotes. A number too large for 64 bits is none.
struct LanMediaRevision {
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> modifiedMicros;
};

// The tag read by its one pattern, ^"([0-9]+)-(-?[0-9]+)(?:-[a-f0-9]+)?"$; nothing when it does
// not match. The bytes come from the network.
std::optional<LanMediaRevision> lanMediaRevision(std::string_view etag);

// Whether the tag names a file of this size and, when both times are known, this modification
// time (the tag's microseconds divided by 1,000, truncated, against the listing's whole
// milliseconds).
bool lanMediaRevisionMatches(std::string_view etag, std::int64_t size, std::optional<std::int64_t> modifiedMs);

// When a LAN ticket expires, in ms since the epoch: the integer "exp" of the JSON object that its
// first part (up to the first ".") carries as base64url. Nothing for anything else; such a
// ticket is used until the device refuses it. The text comes from the network.
std::optional<std::int64_t> lanMediaTicketExpiry(std::string_view ticket);

struct RemoteMediaSourcesOptions {
  Clock* clock = nullptr;  // null: the process clock
};

// UI thread only. Owned by the playback's stream proxy once handed to it.
class RemoteMediaSources final : public RemoteMediaSource {
 public:
  using Options = RemoteMediaSourcesOptions;

  static constexpr const char* kUnavailable = "无法连接远端预览，可下载后使用本机播放器打开";
  static constexpr const char* kChanged = "源文件已变化或已停止共享，请刷新共享池";
  // The LAN road is left quickly when it does not answer.
  static constexpr std::chrono::milliseconds kLanConnectLimit{850};
  static constexpr std::chrono::milliseconds kLanCheckLimit{900};
  static constexpr std::chrono::milliseconds kLanReadLimit{6'000};  // from sending to the head, and between pieces
  static constexpr std::chrono::milliseconds kTicketLimit{950};
  // A ticket with less than this much of its lifetime left is renewed before use.
  static constexpr std::chrono::milliseconds kTicketMargin{30'000};
  static constexpr int kLanConnections = 8;

  // `connector` outlives the sources; `isCurrent` turns false once the playback is stale, and
  // every call then ends with RemoteFileCancelled.
  RemoteMediaSources(std::shared_ptr<RemoteFilesGateway> api, RemoteWebRtcDownload& connector,
                     RemoteComputerFileDevice device, RemoteComputerFileEntry entry, std::function<bool()> isCurrent,
                     Options options = {});
  // Cancels what still runs and drops the LAN connections at once; the range session closes in
  // the background.
  ~RemoteMediaSources() override;
  RemoteMediaSources(const RemoteMediaSources&) = delete;
  RemoteMediaSources& operator=(const RemoteMediaSources&) = delete;

  QCoro::Task<void> prepare(std::shared_ptr<RemoteFileCancellation> cancellation) override;
  QCoro::Task<QByteArray> read(std::int64_t offset, std::int64_t length,
                               std::shared_ptr<RemoteFileCancellation> cancellation) override;
  // Every call waits for the same close: LAN connections dropped, range session finished.
  QCoro::Task<void> close() override;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace velmora
