#include "data/sharing/local_folder_catalog.h"

#include <sys/stat.h>

#include "core/app_log.h"
#include "data/session/local_session_store.h"
#include "data/sharing/shared_folder_bookmark_store.h"
#include "data/storage/preferences_store.h"
#include "files/shared_path_policy.h"

namespace velmora {

using nlohmann::ordered_json;

LocalFolderCatalog::LocalFolderCatalog(PreferencesStore& preferences, SharedFolderBookmarkStore& bookmarks,
                                       SharePicker& picker, SharedFileResolver resolver)
    : preferences_(preferences), bookmarks_(bookmarks), picker_(picker), resolver_(std::move(resolver)) {}

QString LocalFolderCatalog::grantKey(const AssistantScope& scope, const QString& localId) {
  return QString::fromStdString(scope.storageKey()) + ":" + localId;
}

namespace {

bool readable(const ordered_json& record) {
  try {
    (void)SharedFolder::fromJson(record);
    return true;
  } catch (const SharedFolderReadError&) {
    return false;
  }
}

}  // namespace

void LocalFolderCatalog::reportUnreadable(const std::string& key, const std::string& raw, const std::string& cause) {
  // Once per record: every sign-in loads the list again.
  if (!reported_.insert(key + '\n' + raw).second) return;
  AppLog::info(log_category::kSharing, "left out an unreadable share record of " + key + ": " + cause);
}

QCoro::Task<std::vector<SharedFolder>> LocalFolderCatalog::load(AssistantScope scope) {
  preferences_.remove(kLegacyKey);
  const std::string key = listKey(scope);
  std::string text = preferences_.getString(key).value_or("[]");
  ordered_json list = ordered_json::parse(text, nullptr, false);
  std::vector<SharedFolder> folders;
  // What cannot be read is left out and left on disk, so that one damaged record never keeps
  // the account from signing in and can still be looked at.
  if (list.is_discarded() || !list.is_array()) {
    reportUnreadable(key, text, list.is_discarded() ? "the list is not JSON" : "the list is not a JSON list");
    co_return folders;
  }
  for (const auto& item : list) {
    try {
      folders.push_back(SharedFolder::fromJson(item));
    } catch (const SharedFolderReadError& e) {
      reportUnreadable(key, item.dump(), e.what());
    }
  }
  co_return folders;
}

QCoro::Task<void> LocalFolderCatalog::save(AssistantScope scope, std::vector<SharedFolder> folders) {
  const std::string key = listKey(scope);
  ordered_json list = ordered_json::array();
  for (const auto& folder : folders) list.push_back(folder.toJson());
  // Records the load left out stay as they are, after the readable ones; a stored text that is
  // no list at all moves aside before the new list takes its key.
  if (std::optional<std::string> stored = preferences_.getString(key)) {
    ordered_json old = ordered_json::parse(*stored, nullptr, false);
    if (old.is_array()) {
      for (const auto& item : old) {
        if (!readable(item)) list.push_back(item);
      }
    } else {
      const std::string aside = unreadableKey(scope);
      const std::optional<std::string> earlier = preferences_.getString(aside);
      if (!earlier || *earlier != *stored) {
        if (!preferences_.setString(aside, earlier ? *earlier + "\n" + *stored : *stored)) {
          throw std::runtime_error("cannot keep the unreadable share list");
        }
      }
    }
  }
  if (!preferences_.setString(key, list.dump())) {
    throw std::runtime_error("cannot store the share list");
  }
  co_return;
}

QCoro::Task<std::optional<SharedFolder>> LocalFolderCatalog::select(AssistantScope scope,
                                                                    std::optional<SharedFolder> replacing) {
  std::optional<QString> path = co_await picker_.pickFolder(QStringLiteral("选择只读共享文件夹"));
  if (!path || path->isEmpty()) co_return std::nullopt;
  co_return co_await authorize(scope, *path, replacing);
}

QCoro::Task<std::optional<SharedFolder>> LocalFolderCatalog::pickFile(AssistantScope scope,
                                                                      std::optional<SharedFolder> replacing) {
  std::optional<QString> path = co_await picker_.pickFile(QStringLiteral("选择要共享的文件"));
  if (!path || path->isEmpty()) co_return std::nullopt;
  co_return co_await authorize(scope, *path, replacing);
}

QCoro::Task<SharedFolder> LocalFolderCatalog::authorize(AssistantScope scope, QString path,
                                                        std::optional<SharedFolder> replacing) {
  const std::string raw = path.toStdString();
  struct stat info {};
  SharedEntryKind kind;
  if (raw.find('\0') == std::string::npos && ::stat(raw.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    kind = SharedEntryKind::file;
  } else if (raw.find('\0') == std::string::npos && ::stat(raw.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    kind = SharedEntryKind::folder;
  } else {
    throw ShareAuthorizationError(QStringLiteral("请选择普通文件或文件夹"));
  }
  std::optional<std::string> canonical = resolver_.canonicalShare(raw, kind);
  const std::string lastName = canonical ? std::filesystem::path(*canonical).filename().string() : "";
  if (!canonical || !SharedPathPolicy::allows(lastName)) {
    throw ShareAuthorizationError(QStringLiteral("所选位置不可共享"));
  }
  const QString canonicalText = QString::fromStdString(*canonical);
  if (replacing) {
    bool same = replacing->entryKind == kind &&
                (!replacing->path.isEmpty() ? replacing->path == canonicalText
                                            : replacing->name == QString::fromStdString(lastName));
    if (!same) throw ShareAuthorizationError(QStringLiteral("请选择原共享项"));
  }
  SharedFolder share;
  share.entryKind = kind;
  share.localId = replacing ? replacing->localId : QString::fromStdString(randomUuidV4());
  co_await bookmarks_.record(grantKey(scope, share.localId), canonicalText);
  std::int64_t size = 0;
  if (kind == SharedEntryKind::file) {
    struct stat fileInfo {};
    if (::stat(canonical->c_str(), &fileInfo) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot read the file's size");
    }
    size = fileInfo.st_size;
  }
  share.name = QString::fromStdString(lastName);
  share.path = canonicalText;
  share.fileCount = kind == SharedEntryKind::file ? 1 : 0;
  share.totalBytes = size;
  co_return share;
}

QCoro::Task<void> LocalFolderCatalog::forget(AssistantScope scope, SharedFolder share) {
  co_await bookmarks_.forget(grantKey(scope, share.localId));
}

QCoro::Task<void> LocalFolderCatalog::release(AssistantScope scope, std::vector<SharedFolder> shares) {
  for (const auto& share : shares) co_await bookmarks_.release(grantKey(scope, share.localId));
}

bool LocalFolderCatalog::isAvailable(const QString& path) const {
  struct stat info {};
  return !path.isEmpty() && ::stat(path.toStdString().c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace velmora
