#include "application/thumbnails/shared_thumbnail_source.h"

#include "application/lan/lan_download_sessions.h"
#include "core/async.h"
#include "core/off_thread.h"
#include "files/linux_archive_file.h"

namespace velmora {

struct SharedThumbnailSource::Flight {
  Completer<void> done;
  std::optional<QByteArray> bytes;
};

struct SharedThumbnailSource::State {
  State(SharedThumbnailCache& c, Probes p, SharedThumbnailEncoder e, SharedFileResolver r)
      : cache(c), probes(std::move(p)), encoder(std::move(e)), resolver(std::move(r)) {}
  SharedThumbnailCache& cache;
  Probes probes;
  SharedThumbnailEncoder encoder;
  SharedFileResolver resolver;
  int generation = 0;
  bool disposed = false;
  std::map<QString, std::shared_ptr<Flight>> pending;  // by account "\n" key

  std::optional<SharedFolder> folder(const QString& localId) const {
    for (const SharedFolder& f : probes.folders()) {
      if (f.localId == localId) return f;
    }
    return std::nullopt;
  }
};

namespace {

using State = SharedThumbnailSource::State;

struct Resolved {
  std::filesystem::path file;
  FileIdentityStamp stamp;
};

std::int64_t modifiedMicros(const FileIdentityStamp& stamp) {
  return stamp.modified * 1'000'000 + stamp.modifiedFraction / 1000;
}

// The file's version now: a regular file at the path, reached without links; nothing else.
std::optional<FileIdentityStamp> versionAt(const std::filesystem::path& file) {
  try {
    return LinuxArchiveFile::pathStamp(file, false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool sameVersion(const FileIdentityStamp& a, const FileIdentityStamp& b) {
  return sameLanFile({std::filesystem::file_type::regular, a}, {std::filesystem::file_type::regular, b}) &&
         a.inode == b.inode && a.volume == b.volume;
}

QCoro::Task<std::optional<QByteArray>> generate(std::shared_ptr<State> state, Resolved resolved, QString account,
                                                QString key, std::function<bool()> retain) {
  std::optional<QByteArray> bytes;
  try {
    bytes = co_await state->encoder(resolved.file);
  } catch (...) {
    bytes.reset();
  }
  if (!bytes || !validFileThumbnail(*bytes) || !retain()) co_return std::nullopt;
  const std::filesystem::path file = resolved.file;
  auto check = [file] { return versionAt(file); };
  const std::optional<FileIdentityStamp> after = co_await offUiThread(std::move(check));
  // Made while the file changed: neither cached nor handed on.
  if (!after || !sameVersion(*after, resolved.stamp) || !retain()) co_return std::nullopt;
  co_await state->cache.write(account, key, *bytes);
  if (!retain()) co_return std::nullopt;
  co_return bytes;
}

}  // namespace

SharedThumbnailSource::SharedThumbnailSource(SharedThumbnailCache& cache, Probes probes, SharedThumbnailEncoder encoder,
                                             SharedFileResolver resolver)
    : state_(std::make_shared<State>(cache, std::move(probes), std::move(encoder), std::move(resolver))) {}

SharedThumbnailSource::~SharedThumbnailSource() {
  state_->disposed = true;
  state_->generation++;
}

std::optional<SharedFolder> SharedThumbnailSource::folder(const QString& localId) const {
  return state_->folder(localId);
}

void SharedThumbnailSource::invalidate() { state_->generation++; }
QString SharedThumbnailSource::scopeKey() const { return state_->probes.scopeKey(); }
SharedThumbnailCache& SharedThumbnailSource::cache() { return state_->cache; }
int SharedThumbnailSource::runningGenerations() const { return static_cast<int>(state_->pending.size()); }

QCoro::Task<std::optional<QByteArray>> SharedThumbnailSource::resolve(QString shareLocalId, QString path,
                                                                      std::optional<SharedThumbnailRevision> expected) {
  std::shared_ptr<State> state = state_;
  const QString account = state->probes.scopeKey();
  const int generation = state->generation;
  const std::optional<SharedFolder> share = state->folder(shareLocalId);
  if (!share || account.isEmpty() || !sharedThumbnailKindOf(path.toStdString())) co_return std::nullopt;
  const QString sharePath = share->path;
  // The account, the generation and the share are still those this resolve started with.
  std::function<bool()> retain = [state, account, generation, shareLocalId, sharePath] {
    if (state->disposed || state->generation != generation || state->probes.scopeKey() != account) return false;
    const auto now = state->folder(shareLocalId);
    return now && now->path == sharePath;
  };
  try {
    auto find = [resolver = state->resolver, relative = path.toStdString(), root = sharePath.toStdString(),
                 kind = share->entryKind]() -> std::optional<Resolved> {
      auto file = resolver.resolveFile(relative, root, kind);
      if (!file) return std::nullopt;
      auto stamp = versionAt(*file);
      if (!stamp) return std::nullopt;
      return Resolved{*file, *stamp};
    };
    const std::optional<Resolved> resolved = co_await offUiThread(std::move(find));
    if (!resolved || !retain()) co_return std::nullopt;
    const std::int64_t micros = modifiedMicros(resolved->stamp);
    if (expected && !matchesThumbnailRevision(*expected, resolved->stamp.size, micros)) co_return std::nullopt;
    const SharedThumbnailRevision revision{resolved->stamp.size, micros, path};
    const QString key = thumbnailKey(state->probes.deviceId(), shareLocalId, revision);

    std::optional<QByteArray> cached = co_await state->cache.read(account, key);
    if (!retain()) co_return std::nullopt;
    if (cached) co_return cached;

    const QString flightKey = account + u'\n' + key;
    if (auto it = state->pending.find(flightKey); it != state->pending.end()) {
      std::shared_ptr<Flight> flight = it->second;
      co_await flight->done;
      if (!retain()) co_return std::nullopt;
      std::optional<QByteArray> shared = flight->bytes;
      co_return shared;
    }
    if (static_cast<int>(state->pending.size()) >= kMaxGenerations) co_return std::nullopt;
    auto flight = std::make_shared<Flight>();
    state->pending.emplace(flightKey, flight);
    std::optional<QByteArray> made;
    try {
      made = co_await generate(state, *resolved, account, key, retain);
    } catch (...) {
      made.reset();
    }
    if (auto it = state->pending.find(flightKey); it != state->pending.end() && it->second == flight) {
      state->pending.erase(it);
    }
    flight->bytes = made;
    flight->done.complete();
    co_return made;
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace velmora
