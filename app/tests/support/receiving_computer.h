#pragma once

// The pieces of a computer that takes uploads in the tests: its receive folder kept in its
// preferences, the inbox over its shares, the upload coordinator's collaborators and its LAN
// file server on 127.0.0.1. Tests add their own hooks to what these return.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QHostAddress>
#include <QString>
#include <qcoro/qcorotask.h>

#include "application/inbox/device_inbox.h"
#include "application/lan/lan_file_server.h"
#include "application/remote_files/incoming_upload_coordinator.h"
#include "application/remote_files/remote_download_preferences.h"
#include "core/clock.h"
#include "data/storage/preferences_store.h"
#include "qt_test_support.h"

namespace velmora::test_receiving {

using Folders = std::function<std::vector<SharedFolder>()>;

// No folder of this machine counts as sensitive in the tests.
inline SharedFileResolver resolver() {
  return SharedFileResolver(SensitiveLocations{"/nonexistent-home", "/nonexistent"});
}

// The inbox receiving into `receive` (its default folder), over the shares `folders` answers.
inline std::unique_ptr<DeviceInbox> inbox(PreferencesStore& store, std::filesystem::path receive, Folders folders,
                                          bool initialize = true) {
  auto preferences = std::make_unique<RemoteDownloadPreferences>(
      store, []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; },
      [receive]() -> QCoro::Task<QString> {
        QString value = QString::fromStdString(receive.string());
        co_return value;
      });
  auto made = std::make_unique<DeviceInbox>(std::move(preferences), std::move(folders), resolver());
  if (initialize) testing_support::awaitTask(made->preferences().initialize());
  return made;
}

inline IncomingUploadCoordinator::Collaborators uploads(IncomingUploadTasks* api, Folders folders, DeviceInbox* inbox,
                                                        TransferObserver* observer,
                                                        SharedPreferencesIncomingUploadReceiptStore* receipts,
                                                        std::function<QString()> scope, Clock* clock) {
  IncomingUploadCoordinator::Collaborators c;
  c.api = api;
  c.folders = std::move(folders);
  c.inbox = inbox;
  c.observer = observer;
  c.receiptStore = receipts;
  c.scopeKey = std::move(scope);
  c.resolver = resolver();
  c.clock = clock;
  return c;
}

// The LAN file server serving `folders` on 127.0.0.1 with the LAN key `key`.
inline LanFileServer::Collaborators lanServer(Folders folders, TransferObserver* observer, std::string key,
                                              Clock* clock) {
  LanFileServer::Collaborators s;
  s.servedFolders = std::move(folders);
  s.observer = observer;
  s.lanKey = [key] { return QString::fromStdString(key); };
  s.clock = clock;
  s.bindAddress = QHostAddress::LocalHost;
  return s;
}

}  // namespace velmora::test_receiving
