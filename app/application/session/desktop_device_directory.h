#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "domain/session/desktop_remote_api.h"
#include "domain/session/desktop_remote_computer.h"

namespace velmora {

// The account's other computers as the service reports them, and the user's list actions on
// them. A generation counter and per-entry tokens make late results of superseded work
// harmless. UI thread only.
class DesktopDeviceDirectory {
 public:
  using ComputerList = std::vector<DesktopRemoteComputer>;
  // A new API object per call, bound to the current session.
  using RemoteApiFactory = std::function<std::unique_ptr<DesktopRemoteApi>()>;
  // This computer's device id while signed in, else empty.
  using OwnDeviceIdProbe = std::function<std::string()>;
  using Notify = std::function<void()>;
  using Changed = std::function<void(const ComputerList&)>;

  static constexpr const char* kListError = "无法读取设备列表，请重试";

  DesktopDeviceDirectory(RemoteApiFactory remoteApi, OwnDeviceIdProbe ownDeviceId, Notify notify, Changed changed);
  ~DesktopDeviceDirectory();
  DesktopDeviceDirectory(const DesktopDeviceDirectory&) = delete;
  DesktopDeviceDirectory& operator=(const DesktopDeviceDirectory&) = delete;

  // Loads the list; ignored while signed out or while a refresh runs. A silent refresh that
  // fails keeps a list already shown without an error.
  QCoro::Task<void> refresh(bool silent = false);
  // One action per computer at a time; fails with the API's failure unless a reset came first.
  QCoro::Task<void> apply(int64_t computerId, ComputerDirectoryAction action);
  bool pending(int64_t computerId) const { return pending_.count(computerId) != 0; }
  // Forgets everything (sign-out). Does not notify: the owner does.
  void reset();
  // The user dismissed the list's error.
  void clearError();

  const ComputerList& computers() const { return computers_; }
  bool loading() const { return loading_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  void publish(ComputerList list);

  RemoteApiFactory remoteApi_;
  OwnDeviceIdProbe ownDeviceId_;
  Notify notify_;
  Changed changed_;
  ComputerList computers_;
  bool loading_ = false;
  std::optional<std::string> error_;
  uint64_t generation_ = 0;
  std::map<int64_t, std::shared_ptr<int>> pending_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
