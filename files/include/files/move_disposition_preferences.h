#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "files/move_disposition.h"

namespace velmora {

// The one boolean of the key-value preferences store this setting needs; the app hands its
// PreferencesStore in through PreferencesMoveDispositionStorage.
class MoveDispositionStorage {
 public:
  virtual ~MoveDispositionStorage() = default;
  virtual std::optional<bool> readBool(const std::string& key) = 0;
  // False (or an exception) when the value could not be stored.
  virtual bool writeBool(const std::string& key, bool value) = 0;
};

// The user's choice, kept under "remote_files.move_permanent_delete", whether a moved source
// goes to the trash or is deleted for good; a change notifier for the settings screen.
class MoveDispositionPreferences {
 public:
  static constexpr const char* kKey = "remote_files.move_permanent_delete";
  static constexpr const char* kSaveFailedNote = "保存失败，请重试";

  using Listener = std::function<void()>;
  using ListenerId = std::uint64_t;

  explicit MoveDispositionPreferences(MoveDispositionStorage& storage);

  MoveDisposition disposition() const { return disposition_; }
  bool saving() const { return saving_; }
  bool saveFailed() const { return saveFailed_; }

  void select(MoveDisposition disposition);
  void dispose();

  ListenerId addListener(Listener listener);
  void removeListener(ListenerId id);

 private:
  void notify();

  MoveDispositionStorage& storage_;
  MoveDisposition disposition_;
  bool saving_ = false;
  bool saveFailed_ = false;
  bool disposed_ = false;
  std::map<ListenerId, Listener> listeners_;
  ListenerId nextId_ = 1;
};

}  // namespace velmora
