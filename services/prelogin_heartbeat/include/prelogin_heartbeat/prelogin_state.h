#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "prelogin_heartbeat/binding.h"
#include "prelogin_heartbeat/device_keys.h"

namespace orvane::prelogin {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxCommandBytes = 1024;

// The signed text of a heartbeat or an enrolment proof: eight lines, each ended by a line feed.
std::string buildSignedText(std::string_view scope, std::string_view installationId, std::string_view deviceId,
                            uint64_t keyVersion, std::string_view line7, std::string_view line8);

// The one binding of this computer, its keys and the lock both threads take: the socket thread
// for every command, the heartbeat loop to read the binding and to act on a revocation.
class PreloginState {
 public:
  // The binding lives in `<stateFolder>/binding`, keys in `<stateFolder>/keys`.
  explicit PreloginState(fs::path stateFolder, std::unique_ptr<DeviceKeys> keys = nullptr);

  // Makes the key folder, loads the binding and deletes key files no slot names; false when
  // the state folder or the key folder cannot be used.
  bool open();

  // One command of a caller (its uid in decimal); takes the lock for the whole command.
  std::string handleCommand(const std::string& caller, std::string_view command);

  std::mutex& mutex() { return mutex_; }
  // The binding in memory; read and change only under mutex().
  const BindingRecord& record() const { return record_; }
  DeviceKeys& keys() { return *keys_; }
  // The disable command's work, under mutex(): its reply.
  std::string disableLocked();
  std::string statusLineLocked() const;

 private:
  bool save(const BindingRecord& record);
  void sweepKeysLocked();
  std::string prepare(const std::string& caller, std::string_view deviceId);
  std::string prove(std::string_view deviceId, std::string_view challenge, uint64_t version);
  std::string activate(std::string_view deviceId, std::string_view installationId, uint64_t version);
  std::string cancel(std::string_view deviceId, std::string_view installationId);

  fs::path stateFolder_;
  fs::path bindingPath_;
  std::unique_ptr<DeviceKeys> keys_;
  std::mutex mutex_;
  BindingRecord record_;
  uint64_t provedVersion_ = 0;  // memory only: a restart asks for a new proof
};

}  // namespace orvane::prelogin
