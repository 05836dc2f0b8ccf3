#pragma once

// This computer's thumbnails as the runtime makes them: its own source over a cache in the
// test's folder and the app's side of the window host's thumbnail channel on the in-process
// messenger. No host answers there (the host's component is not the app's to link), so the
// pictures come from the app's own fallback. Other devices' cards keep their icons unless a
// loader of theirs is given (OtherComputersThumbnails has the real one).
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include "application/thumbnails/shared_thumbnail_controller.h"
#include "application/thumbnails/shared_thumbnail_source.h"
#include "channels/binary_messenger.h"
#include "core/clock.h"
#include "data/thumbnails/native_shared_thumbnail.h"
#include "data/thumbnails/shared_thumbnail_cache.h"
#include "presentation/thumbnails/shared_thumbnail_images.h"
#include "tests/support/pool_computers.h"
#include "tests/support/receiving_computer.h"

namespace test_pool {

struct ThisComputersThumbnails {
  class NoRemoteThumbnails : public RemoteThumbnailLoader {
   public:
    QCoro::Task<std::vector<std::optional<QByteArray>>> load(std::vector<SharedThumbnailRequest> jobs,
                                                             std::shared_ptr<RemoteFileCancellation>) override {
      std::vector<std::optional<QByteArray>> none(jobs.size());
      co_return none;
    }
    void reset() override {}
  };
  static SharedThumbnailSource::Probes probesOf(PoolComputer& here) {
    SharedThumbnailSource::Probes probes;
    probes.deviceId = [&here] { return QString::fromStdString(here.scope.deviceId()); };
    probes.folders = [&here] { return here.coordinator->folders(); };
    probes.scopeKey = [&here] { return QString::fromStdString(here.scope.storageKey()); };
    return probes;
  }
  // Of `here`, this computer, with the cache under `folder`; other devices' thumbnails by
  // `others`, which must outlive these, else none.
  ThisComputersThumbnails(PoolComputer& here, const std::filesystem::path& folder, Clock& clock,
                          channels::InProcessMessenger& messengers, RemoteThumbnailLoader* others = nullptr)
      : cache(folder / "thumbnails"),
        native(messengers.appSide(), clock),
        source(cache, probesOf(here), native.encoder(), test_receiving::resolver()),
        controller(source, others ? *others : remote, cache, clock) {}

  NoRemoteThumbnails remote;
  SharedThumbnailCache cache;
  NativeSharedThumbnail native;
  SharedThumbnailSource source;
  SharedThumbnailController controller;
  std::shared_ptr<SharedThumbnailImages> images = std::make_shared<SharedThumbnailImages>();
};

}  // namespace test_pool
