#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include "application/remote_files/windows_player_sidecar.h"
#include "channels/binary_messenger.h"
#include "channels/method_channel.h"
#include "core/clock.h"

namespace velmora {

// The app's side of the window host's "com.velmora.desktop/media_preview" channel, and the
// player program hand-off: a playback opens in the player program, else in the host's own
// preview window. UI thread only.
class NativeMediaPreview {
 public:
  static constexpr const char* kChannel = "com.velmora.desktop/media_preview";
  static constexpr const char* kThumbnailChannel = "com.velmora.desktop/file_thumbnail";

  // (event name, preview id): "closed", "download" or "failed".
  using EventHandler = std::function<QCoro::Task<void>(QString event, QString previewId)>;

  // The sidecar starts players with `start` (by default the player beside the executable).
  explicit NativeMediaPreview(channels::BinaryMessenger& messenger, WindowsPlayerSidecar::StartFunction start = {},
                              Clock& clock = Clock::instance());
  // Ends every player at once.
  ~NativeMediaPreview();
  NativeMediaPreview(const NativeMediaPreview&) = delete;
  NativeMediaPreview& operator=(const NativeMediaPreview&) = delete;

  // Events of the host's windows and of the players go to `handler`; every call of the host is
  // answered with nothing.
  void listen(EventHandler handler);
  // No event reaches the handler any more.
  void detach();
  // The player program, else the host's window; true when one shows the media.
  QCoro::Task<bool> open(QString previewId, QString title, QUrl url);
  // Ends the player of the id, else asks the host to close its window.
  QCoro::Task<void> close(QString previewId);
  // The text the host's window shows for a failed playback.
  QCoro::Task<void> failureReason(QString previewId, QString message);
  // PNG bytes of a picture the host decodes; none when it cannot.
  QCoro::Task<std::optional<QByteArray>> decodeImage(std::filesystem::path path);

  // "attachPlayerJob": the host puts the player into the job that ends it with the app. True
  // only when the host answers true; an error or no handler is false.
  QCoro::Task<bool> attachJob(std::int64_t processId);
  // The sidecar's attach function over this channel; the preview must outlive the sidecar.
  WindowsPlayerSidecar::AttachFunction attachFunction() {
    return [this](std::int64_t processId) { return attachJob(processId); };
  }
  // Detaches, kills every player now and never uses the channel again: what still runs may
  // outlive the messenger.
  void shutDown();

 private:
  QCoro::Task<void> notify(std::string method, channels::EncodableValue argument);

  channels::BinaryMessenger& messenger_;
  Clock& clock_;
  channels::MethodChannel events_;
  std::unique_ptr<WindowsPlayerSidecar> sidecar_;
  bool listening_ = false;
  bool shutDown_ = false;
};

}  // namespace velmora
