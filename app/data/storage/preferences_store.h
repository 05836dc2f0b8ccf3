#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <QString>

namespace velmora {

// The app's key-value preferences: one JSON file, read once at start and rewritten atomically
// on every change. A write that cannot be stored leaves the value unchanged and reports false.
class PreferencesStore {
 public:
  using Value = std::variant<std::string, bool, int64_t, double>;

  // Opens (or starts) the store at `path`. A file that cannot be parsed is kept aside as
  // "<name>.corrupt" and the store starts empty, so nothing the user had is destroyed.
  static std::unique_ptr<PreferencesStore> open(const QString& path);
  // "$XDG_DATA_HOME/OrvaneAssistant/shared_preferences.json" (XDG default when unset).
  static QString defaultPath();

  std::optional<std::string> getString(const std::string& key) const;
  std::optional<bool> getBool(const std::string& key) const;
  std::optional<int64_t> getInt(const std::string& key) const;
  std::optional<double> getDouble(const std::string& key) const;
  bool contains(const std::string& key) const { return values_.count(key) != 0; }

  bool setString(const std::string& key, const std::string& value) { return set(key, value); }
  bool setBool(const std::string& key, bool value) { return set(key, value); }
  bool setInt(const std::string& key, int64_t value) { return set(key, value); }
  bool setDouble(const std::string& key, double value) { return set(key, value); }
  bool remove(const std::string& key);

  const QString& path() const { return path_; }

 private:
  explicit PreferencesStore(QString path) : path_(std::move(path)) {}
  bool set(const std::string& key, Value value);
  bool persist(const std::map<std::string, Value>& values) const;

  QString path_;
  std::map<std::string, Value> values_;
};

}  // namespace velmora
