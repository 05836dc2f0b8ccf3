#pragma once

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

#include "data/sharing/shared_file_resolver.h"
#include "domain/session/assistant_scope.h"
#include "domain/sharing/shared_folder.h"

namespace velmora {

class PreferencesStore;
class SharedFolderBookmarkStore;

// A refused share, with the text the user may see.
class ShareAuthorizationError : public std::runtime_error {
 public:
  explicit ShareAuthorizationError(const QString& message)
      : std::runtime_error(message.toStdString()), message_(message) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

// The system's pickers; tests replace them.
class SharePicker {
 public:
  virtual ~SharePicker() = default;
  // The chosen path, or none when the user cancelled.
  virtual QCoro::Task<std::optional<QString>> pickFolder(QString title) = 0;
  virtual QCoro::Task<std::optional<QString>> pickFile(QString title) = 0;
  // Where to save a file offered under the suggested name; a picker without a save dialog
  // answers as if the user cancelled.
  virtual QCoro::Task<std::optional<QString>> pickSaveFile(QString title, QString suggestedName) {
    (void)title;
    (void)suggestedName;
    co_return std::nullopt;
  }
};

// The operations the catalogue coordinator needs of the stored share list.
class FolderCatalog {
 public:
  virtual ~FolderCatalog() = default;
  virtual QCoro::Task<std::vector<SharedFolder>> load(AssistantScope scope) = 0;
  virtual QCoro::Task<void> save(AssistantScope scope, std::vector<SharedFolder> folders) = 0;
  virtual QCoro::Task<std::optional<SharedFolder>> select(AssistantScope scope,
                                                          std::optional<SharedFolder> replacing) = 0;
  virtual QCoro::Task<std::optional<SharedFolder>> pickFile(AssistantScope scope,
                                                            std::optional<SharedFolder> replacing) = 0;
  virtual QCoro::Task<SharedFolder> authorize(AssistantScope scope, QString path,
                                              std::optional<SharedFolder> replacing) = 0;
  virtual QCoro::Task<void> forget(AssistantScope scope, SharedFolder share) = 0;
  virtual QCoro::Task<void> release(AssistantScope scope, std::vector<SharedFolder> shares) = 0;
  virtual bool isAvailable(const QString& path) const = 0;
};

// This account's shares in the preferences store, and the making of new share records.
class LocalFolderCatalog : public FolderCatalog {
 public:
  static constexpr const char* kLegacyKey = "shared_folders_v1";

  LocalFolderCatalog(PreferencesStore& preferences, SharedFolderBookmarkStore& bookmarks, SharePicker& picker,
                     SharedFileResolver resolver = SharedFileResolver());

  static std::string listKey(const AssistantScope& scope) { return "folders:" + scope.storageKey(); }
  // Where a stored list that is not a JSON list at all is kept when a new list replaces it.
  static std::string unreadableKey(const AssistantScope& scope) { return "folders-unreadable:" + scope.storageKey(); }

  // Records that cannot be read are left out (and logged once); they stay stored, and `save`
  // keeps them after the readable ones.

  QCoro::Task<std::vector<SharedFolder>> load(AssistantScope scope) override;
  QCoro::Task<void> save(AssistantScope scope, std::vector<SharedFolder> folders) override;
  QCoro::Task<std::optional<SharedFolder>> select(AssistantScope scope, std::optional<SharedFolder> replacing) override;
  QCoro::Task<std::optional<SharedFolder>> pickFile(AssistantScope scope,
                                                    std::optional<SharedFolder> replacing) override;
  QCoro::Task<SharedFolder> authorize(AssistantScope scope, QString path,
                                      std::optional<SharedFolder> replacing) override;
  QCoro::Task<void> forget(AssistantScope scope, SharedFolder share) override;
  QCoro::Task<void> release(AssistantScope scope, std::vector<SharedFolder> shares) override;
  bool isAvailable(const QString& path) const override;

  const SharedFileResolver& resolver() const { return resolver_; }

 private:
  static QString grantKey(const AssistantScope& scope, const QString& localId);
  void reportUnreadable(const std::string& key, const std::string& raw, const std::string& cause);

  PreferencesStore& preferences_;
  SharedFolderBookmarkStore& bookmarks_;
  SharePicker& picker_;
  SharedFileResolver resolver_;
  std::set<std::string> reported_;
};

}  // namespace velmora
