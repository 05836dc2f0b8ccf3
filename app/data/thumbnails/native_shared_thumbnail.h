#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include "channels/binary_messenger.h"
#include "core/clock.h"

namespace velmora {

// Makes the thumbnail of one local file (acceptable JPEG bytes or nothing). The source's
// default is NativeSharedThumbnail::encode; tests give their own.
using SharedThumbnailEncoder = std::function<QCoro::Task<std::optional<QByteArray>>(std::filesystem::path file)>;

// The app's side of the window host's "com.velmora.desktop/file_thumbnail" channel.
class NativeSharedThumbnail {
 public:
  static constexpr const char* kChannel = "com.velmora.desktop/file_thumbnail";
  static constexpr std::chrono::milliseconds kHostWait{8000};

  explicit NativeSharedThumbnail(channels::BinaryMessenger& messenger, Clock& clock = Clock::instance())
      : messenger_(messenger), clock_(clock) {}

  // The host's "generate" answer when it is an acceptable thumbnail within 8 seconds; else,
  // for images only, the app's own fallback decoder and encoder (in a background worker).
  // Nothing for a file without a thumbnail kind. A malformed reply fails.
  QCoro::Task<std::optional<QByteArray>> encode(std::filesystem::path file);
  // The host's "decodeImage" answer (PNG bytes), or nothing: a full queue, a decoding failure,
  // a platform error or a missing handler.
  QCoro::Task<std::optional<QByteArray>> decodeImage(std::filesystem::path file);

  SharedThumbnailEncoder encoder() {
    return [this](std::filesystem::path file) { return encode(std::move(file)); };
  }

 private:
  // The call's bytes, or nothing when the host answered null, had no handler, reported an error
  // or did not answer within the wait.
  QCoro::Task<std::optional<QByteArray>> call(std::string method, std::string path, std::chrono::milliseconds wait);

  channels::BinaryMessenger& messenger_;
  Clock& clock_;
};

}  // namespace velmora
