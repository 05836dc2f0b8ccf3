#include "data/storage/preferences_store.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "core/app_log.h"

namespace velmora {

QString PreferencesStore::defaultPath() {
  QString base = qEnvironmentVariable("XDG_DATA_HOME");
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + "/.local/share";
  return base + "/OrvaneAssistant/shared_preferences.json";
}

std::unique_ptr<PreferencesStore> PreferencesStore::open(const QString& path) {
  std::unique_ptr<PreferencesStore> store(new PreferencesStore(path));
  QFile file(path);
  if (!file.exists()) return store;
  if (!file.open(QIODevice::ReadOnly)) {
    AppLog::write({log_category::kSettings, "preferences unreadable", path.toStdString()});
    return store;
  }
  QByteArray bytes = file.readAll();
  file.close();
  try {
    auto doc = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size());
    if (!doc.is_object()) throw std::runtime_error("not an object");
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      const auto& v = it.value();
      if (v.is_string()) {
        store->values_[it.key()] = v.get<std::string>();
      } else if (v.is_boolean()) {
        store->values_[it.key()] = v.get<bool>();
      } else if (v.is_number_integer()) {
        store->values_[it.key()] = v.get<int64_t>();
      } else if (v.is_number_float()) {
        store->values_[it.key()] = v.get<double>();
      }
    }
  } catch (const std::exception& e) {
    QString aside = path + ".corrupt";
    QFile::remove(aside);
    QFile::rename(path, aside);
    AppLog::write({log_category::kSettings,
                   "preferences file unreadable, kept as " + aside.toStdString() + " and started empty", e.what()});
  }
  return store;
}

std::optional<std::string> PreferencesStore::getString(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end() || !std::holds_alternative<std::string>(it->second)) return {};
  return std::get<std::string>(it->second);
}

std::optional<bool> PreferencesStore::getBool(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end() || !std::holds_alternative<bool>(it->second)) return {};
  return std::get<bool>(it->second);
}

std::optional<int64_t> PreferencesStore::getInt(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end() || !std::holds_alternative<int64_t>(it->second)) return {};
  return std::get<int64_t>(it->second);
}

std::optional<double> PreferencesStore::getDouble(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end() || !std::holds_alternative<double>(it->second)) return {};
  return std::get<double>(it->second);
}

bool PreferencesStore::set(const std::string& key, Value value) {
  auto next = values_;
  next[key] = std::move(value);
  if (!persist(next)) return false;
  values_ = std::move(next);
  return true;
}

bool PreferencesStore::remove(const std::string& key) {
  if (!values_.count(key)) return true;
  auto next = values_;
  next.erase(key);
  if (!persist(next)) return false;
  values_ = std::move(next);
  return true;
}

bool PreferencesStore::persist(const std::map<std::string, Value>& values) const {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& entry : values) {
    // A named reference, not a structured binding: clang (the fuzz build) cannot capture those.
    const std::string& key = entry.first;
    std::visit([&](const auto& v) { doc[key] = v; }, entry.second);
  }
  std::string text;
  try {
    text = doc.dump(2);
  } catch (const nlohmann::json::type_error&) {
    return false;  // a text that is not UTF-8 cannot be written: refused, nothing changes
  }
  QDir().mkpath(QFileInfo(path_).absolutePath());
  QSaveFile file(path_);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
    file.cancelWriting();
    return false;
  }
  return file.commit();
}

}  // namespace velmora
