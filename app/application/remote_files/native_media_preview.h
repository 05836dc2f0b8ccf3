#pragma once

#include <cstdint>

#include <qcoro/qcorotask.h>

#include "application/remote_files/windows_player_sidecar.h"
#include "channels/binary_messenger.h"

namespace velmora {

// The app's side of the window host's "com.velmora.desktop/media_preview" channel.
class NativeMediaPreview {
 public:
  static constexpr const char* kChannel = "com.velmora.desktop/media_preview";

  explicit NativeMediaPreview(channels::BinaryMessenger& messenger) : messenger_(messenger) {}

  // "attachPlayerJob": the host puts the player into the job that ends it with the app. True
  // only when the host answers true; an error or no handler is false.
  QCoro::Task<bool> attachJob(std::int64_t processId);
  // The sidecar's attach function over this channel; the preview must outlive the sidecar.
  WindowsPlayerSidecar::AttachFunction attachFunction() {
    return [this](std::int64_t processId) { return attachJob(processId); };
  }

 private:
  channels::BinaryMessenger& messenger_;
};

}  // namespace velmora
