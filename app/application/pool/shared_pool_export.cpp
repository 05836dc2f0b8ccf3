#include "application/pool/shared_pool_export.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <QUuid>

#include "application/lan/lan_worker.h"
#include "core/async.h"
#include "core/off_thread.h"
#include "files/remote_file_cancellation.h"
#include "files/safe_file_system.h"
#include "files/shared_archive_destination.h"
#include "files/shared_export_snapshot.h"

namespace velmora {

namespace fs = std::filesystem;

const char* toString(SharedExportResult result) {
  switch (result) {
    case SharedExportResult::written:
      return "written";
    case SharedExportResult::cancelled:
      return "cancelled";
    case SharedExportResult::failed:
      return "failed";
  }
  return "failed";
}

namespace {

QString stagedPathText(const fs::path& value) { return QString::fromStdString(value.string()); }

QString quoted(const char* verb, const QString& name) {
  return QString::fromUtf8(verb) + QStringLiteral("「") + name + QStringLiteral("」");
}

// A full disk, a quota or a read-only target: the one message the user can act on.
bool outOfSpace(const std::system_error& error) {
  const int code = error.code().value();
  return error.code().category() == std::generic_category() &&
         (code == ENOSPC || code == EDQUOT || code == EFBIG || code == EROFS);
}

QCoro::Task<SharedExportSnapshot> snapshot(fs::path path, RemoteFileToken cancel, bool directory,
                                           std::optional<fs::path> copyTo = std::nullopt) {
  QCoro::Task<SharedExportSnapshot> taking =
      offUiThread([path, cancel, directory, copyTo] { return snapshotSharedExport(path, *cancel, directory, copyTo); });
  SharedExportSnapshot taken = co_await taking;
  co_return taken;
}

// The staging folder of one export, removed at the end only while it is still the folder that
// was made (a folder swapped in under its name is left alone).
struct Staging {
  std::shared_ptr<SharedArchiveDestination> destination;
  FileIdentityStamp stamp;

  QCoro::Task<void> clean() {
    if (!destination) co_return;
    std::shared_ptr<SharedArchiveDestination> held = std::exchange(destination, nullptr);
    try {
      const FileIdentityStamp now = sharedExportStamp(held->stagingDirectory(), true);
      if (now.inode != stamp.inode || now.volume != stamp.volume) co_return;
    } catch (const std::exception&) {
      co_return;  // gone, or no longer a plain folder
    }
    QCoro::Task<void> removing = offUiThread([held] {
      try {
        held->clean();
      } catch (const std::system_error&) {
        // a hidden leftover; the next staging folder of this target sweeps it
      }
    });
    co_await removing;
  }
};

}  // namespace

struct SharedPoolExport::Core {
  AccountKey accountKey;
  SharedExportSource* source = nullptr;
  SharedDeleteApiFactory deleteApi;
  Download download;
  EntryMoved entryMoved;
  Clock* clock = nullptr;
  bool alive = true;
  // The cancellations of the exports running now.
  std::multiset<RemoteFileToken> running;

  // Nothing of the owner is touched once it is gone: the export ends as cancelled.
  void live() const {
    if (!alive) throw RemoteFileCancelled();
  }

  // Where one export stands, for its final clean-up and for how its outcome reads.
  struct Run {
    Run(SharedPoolItem i, SharedExportTarget t, RemoteFileToken c, MoveDisposition d, bool m, QString n)
        : item(std::move(i)), target(std::move(t)), cancel(std::move(c)), disposition(d), move(m), name(std::move(n)) {}

    SharedPoolItem item;
    SharedExportTarget target;
    RemoteFileToken cancel;
    MoveDisposition disposition;
    bool move;
    QString name;
    QString key;
    std::shared_ptr<SharedDeleteApi> api;
    QString taskId;
    bool taskStarted = false;
    Staging staging;
    bool saved = false;
    bool sourceRemoved = false;
    // The shared item on this computer, for a local one.
    std::optional<fs::path> source;
    fs::path staged;
    // What the staged copy must hash to: the source computer's word for a remote move, else what
    // the copy read.
    std::optional<QString> expectedDigest;
    QString sourceStamp;

    bool remoteMove() const { return move && !item.local(); }
  };

  static void verifyAccount(const std::shared_ptr<Core>& self, const Run& run) {
    if (run.cancel->isCancelled() || !self->alive || run.key.isEmpty() || self->accountKey() != run.key) {
      throw RemoteFileCancelled();
    }
  }
  static QCoro::Task<SharedDeleteTask> waitFor(std::shared_ptr<Core> self, std::shared_ptr<SharedDeleteApi> api,
                                               QString taskId, RemoteFileToken cancel, SharedExportSource::Check check,
                                               std::function<bool(const SharedDeleteTask&)> done);
  static QCoro::Task<QString> steps(std::shared_ptr<Core> self, std::shared_ptr<Run> run);
  static void begin(const Core& self, Run& run);
  static QCoro::Task<void> resolveSource(std::shared_ptr<Core> self, std::shared_ptr<Run> run);
  static QCoro::Task<void> prepareRemoteMove(std::shared_ptr<Core> self, std::shared_ptr<Run> run,
                                             SharedExportSource::Check check);
  static QCoro::Task<void> stage(std::shared_ptr<Run> run);
  static QCoro::Task<void> fillStaged(std::shared_ptr<Core> self, std::shared_ptr<Run> run);
  static QCoro::Task<SharedExportSnapshot> verifyStaged(std::shared_ptr<Core> self, std::shared_ptr<Run> run,
                                                        SharedExportSource::Check check);
  static QCoro::Task<SharedExportSnapshot> confirmPublished(std::shared_ptr<Run> run, fs::path published,
                                                            SharedExportSnapshot staged);
  static QCoro::Task<QString> removeSource(std::shared_ptr<Core> self, std::shared_ptr<Run> run,
                                           SharedExportSnapshot placed, SharedExportSource::Check check);
  static QCoro::Task<QString> write(std::shared_ptr<Core> self, std::shared_ptr<Run> run);
};

QCoro::Task<SharedDeleteTask> SharedPoolExport::Core::waitFor(std::shared_ptr<Core> self,
                                                              std::shared_ptr<SharedDeleteApi> api, QString taskId,
                                                              RemoteFileToken cancel, SharedExportSource::Check check,
                                                              std::function<bool(const SharedDeleteTask&)> done) {
  self->live();
  // Measured by a timer, not by the wall clock, which may be set while a move waits.
  bool expired = false;
  const std::unique_ptr<ClockTimer> deadline = self->clock->createTimer([&expired] { expired = true; });
  deadline->start(std::chrono::duration_cast<std::chrono::milliseconds>(kTaskWait), false);
  for (;;) {
    QCoro::Task<SharedDeleteTask> reading = api->status(taskId, cancel);
    SharedDeleteTask task = co_await reading;
    check();
    if (done(task)) co_return task;
    QCoro::Task<void> pausing = waitCancellable(*cancel, kPoll, *self->clock);
    co_await pausing;
    self->live();
    if (expired) break;
  }
  throw RemoteFilesFailure(kSourceTimeout);
}

QCoro::Task<QString> SharedPoolExport::Core::steps(std::shared_ptr<Core> self, std::shared_ptr<Run> run) {
  const SharedExportSource::Check check = [self, run] { verifyAccount(self, *run); };
  begin(*self, *run);
  QCoro::Task<void> resolving = resolveSource(self, run);
  co_await resolving;
  if (run->remoteMove()) {
    QCoro::Task<void> preparing = prepareRemoteMove(self, run, check);
    co_await preparing;
  }
  run->cancel->throwIfCancelled();
  check();

  QCoro::Task<void> staging = stage(run);
  co_await staging;
  self->live();
  QCoro::Task<void> filling = fillStaged(self, run);
  co_await filling;
  check();
  QCoro::Task<SharedExportSnapshot> verifying = verifyStaged(self, run, check);
  const SharedExportSnapshot stagedSnapshot = co_await verifying;

  QCoro::Task<fs::path> publishing = run->target.publish(run->staged, run->cancel, run->item.directory(), run->source);
  const fs::path published = co_await publishing;
  if (!run->move) {
    QString done = quoted("已复制", run->item.name());
    co_return done;
  }
  QCoro::Task<SharedExportSnapshot> confirming = confirmPublished(run, published, stagedSnapshot);
  const SharedExportSnapshot placed = co_await confirming;
  // From here on the copy is in place: whatever follows leaves it and only says why the source
  // stayed.
  run->saved = true;
  run->cancel->throwIfCancelled();
  check();
  QCoro::Task<QString> removing = removeSource(self, run, placed, check);
  QString done = co_await removing;
  co_return done;
}

void SharedPoolExport::Core::begin(const Core& self, Run& run) {
  if (run.remoteMove()) {
    run.api = self.deleteApi ? self.deleteApi() : nullptr;
    if (!run.api) throw RemoteFileCancelled();  // signed out meanwhile
    run.taskId = QUuid::createUuid().toString(QUuid::WithoutBraces);
  }
  run.target.validateName(run.name);
}

// The shared file or folder on this computer; the target must not be it or lie inside it.
QCoro::Task<void> SharedPoolExport::Core::resolveSource(std::shared_ptr<Core> self, std::shared_ptr<Run> run) {
  const SharedPoolItem& item = run->item;
  if (item.local()) {
    QCoro::Task<fs::path> resolving = self->source->resolve(*item.share, item.relativePath(), item.directory());
    run->source = co_await resolving;
    self->live();
  }
  run->target.ensureFree(item.directory(), run->source);
}

// The source computer prepares the delete and names the digest of what it will delete, which the
// copy must match.
QCoro::Task<void> SharedPoolExport::Core::prepareRemoteMove(std::shared_ptr<Core> self, std::shared_ptr<Run> run,
                                                            SharedExportSource::Check check) {
  if (!run->item.device.remoteDeleteEntry) throw RemoteFilesFailure(kNoRemoteMove);
  run->taskStarted = true;
  QCoro::Task<SharedDeleteTask> starting = run->api->start(run->taskId, run->item, run->disposition, run->cancel);
  co_await starting;
  const std::function<bool(const SharedDeleteTask&)> decided = [](const SharedDeleteTask& task) {
    return task.status != SharedDeleteStatus::pending;
  };
  QCoro::Task<SharedDeleteTask> waiting = waitFor(self, run->api, run->taskId, run->cancel, check, decided);
  const SharedDeleteTask prepared = co_await waiting;
  if (prepared.status != SharedDeleteStatus::prepared || prepared.contentDigest.isEmpty()) {
    throw SharedExportSourceChanged();
  }
  run->expectedDigest = prepared.contentDigest;
}

// A staging folder beside the target, pinned by its identity for the final clean-up.
QCoro::Task<void> SharedPoolExport::Core::stage(std::shared_ptr<Run> run) {
  try {
    const fs::path parent = run->target.parent();
    QCoro::Task<SharedArchiveDestination> creating =
        offUiThread([parent] { return SharedArchiveDestination::create(parent); });
    auto destination = std::make_shared<SharedArchiveDestination>(co_await creating);
    try {
      run->staging.stamp = sharedExportStamp(destination->stagingDirectory(), true);
    } catch (...) {
      // Not pinned by its identity, so the final clean-up would leave it: removed now through the
      // descriptors it was made with.
      try {
        destination->clean();
      } catch (const std::exception&) {
      }
      throw;
    }
    run->staging.destination = destination;
    run->staged = destination->stagingDirectory() / run->target.name();
  } catch (const std::system_error&) {
    throw RemoteFilesFailure(SharedExportTarget::kWriteFailed);
  } catch (const RemoteFilesFailure&) {
    throw RemoteFilesFailure(SharedExportTarget::kWriteFailed);
  }
}

// The item into the staging folder: downloaded from its computer, or copied here with the digest
// and stamp of what was read.
QCoro::Task<void> SharedPoolExport::Core::fillStaged(std::shared_ptr<Core> self, std::shared_ptr<Run> run) {
  const SharedPoolItem& item = run->item;
  if (!item.local()) {
    QCoro::Task<std::optional<QString>> fetching = self->download(item, stagedPathText(run->staged), run->cancel);
    const std::optional<QString> written = co_await fetching;
    self->live();
    if (!written || fs::path(written->toStdString()) != run->staged) throw RemoteFilesFailure(kIncomplete);
    co_return;
  }
  SharedExportSnapshot copied;
  try {
    QCoro::Task<SharedExportSnapshot> copying = snapshot(*run->source, run->cancel, item.directory(), run->staged);
    copied = co_await copying;
  } catch (const std::system_error& error) {
    if (outOfSpace(error)) throw RemoteFilesFailure(SharedExportTarget::kWriteFailed);
    throw;
  }
  self->live();
  const std::optional<RemoteComputerFileEntry> record = item.file();
  if (run->move && record) {
    if (copied.root.size != record->size) throw SharedExportSourceChanged();
    if (record->modifiedAt && copied.root.mtimeMs != record->modifiedAt->toMSecsSinceEpoch()) {
      throw SharedExportSourceChanged();
    }
  }
  run->expectedDigest = QString::fromStdString(copied.digest);
  run->sourceStamp = QString::fromStdString(copied.stamp);
}

// The staged copy read back: its digest is the one expected, and it is unchanged since.
QCoro::Task<SharedExportSnapshot> SharedPoolExport::Core::verifyStaged(std::shared_ptr<Core> self,
                                                                       std::shared_ptr<Run> run,
                                                                       SharedExportSource::Check check) {
  const bool directory = run->item.directory();
  QCoro::Task<SharedExportSnapshot> checking = snapshot(run->staged, run->cancel, directory);
  const SharedExportSnapshot stagedSnapshot = co_await checking;
  self->live();
  if (run->expectedDigest && QString::fromStdString(stagedSnapshot.digest) != *run->expectedDigest) {
    throw RemoteFileIntegrityFailure(kCopyMismatch);
  }
  run->cancel->throwIfCancelled();
  check();
  try {
    if (sharedExportStamp(run->staged, directory) != stagedSnapshot.root) {
      throw RemoteFileIntegrityFailure(kStagedChanged);
    }
  } catch (const RemoteFileIntegrityFailure&) {
    throw;
  } catch (const std::exception&) {
    throw RemoteFileIntegrityFailure(kStagedChanged);
  }
  co_return stagedSnapshot;
}

// What was published is still the staged copy, read again at its final place.
QCoro::Task<SharedExportSnapshot> SharedPoolExport::Core::confirmPublished(std::shared_ptr<Run> run, fs::path published,
                                                                           SharedExportSnapshot staged) {
  SharedExportSnapshot placed;
  try {
    QCoro::Task<SharedExportSnapshot> rereading = snapshot(published, run->cancel, run->item.directory());
    placed = co_await rereading;
  } catch (const RemoteFileCancelled&) {
    throw;
  } catch (const std::exception&) {
    throw RemoteFileIntegrityFailure(kPublishedChanged);
  }
  if (placed.digest != staged.digest || placed.root.inode != staged.root.inode ||
      placed.root.volume != staged.root.volume) {
    throw RemoteFileIntegrityFailure(kPublishedChanged);
  }
  co_return placed;
}

// A move's last step: the source computer deletes what it prepared, or the local source is
// removed and the catalogue told.
QCoro::Task<QString> SharedPoolExport::Core::removeSource(std::shared_ptr<Core> self, std::shared_ptr<Run> run,
                                                          SharedExportSnapshot placed,
                                                          SharedExportSource::Check check) {
  const SharedPoolItem& item = run->item;
  if (run->remoteMove()) {
    QCoro::Task<void> authorizing = run->api->update(run->taskId, SharedDeleteUpdate::authorize, run->cancel,
                                                     QString::fromStdString(placed.digest));
    co_await authorizing;
    const std::function<bool(const SharedDeleteTask&)> settled = [](const SharedDeleteTask& task) {
      return task.status != SharedDeleteStatus::ready && task.status != SharedDeleteStatus::claimed;
    };
    QCoro::Task<SharedDeleteTask> waiting = waitFor(self, run->api, run->taskId, run->cancel, check, settled);
    const SharedDeleteTask ended = co_await waiting;
    if (ended.receipt == SharedDeleteReceipt::sourceChanged) throw SharedExportSourceChanged();
    if (ended.status != SharedDeleteStatus::deleted) throw RemoteFilesFailure(kSourceNotDeleted);
    run->sourceRemoved = true;
  } else {
    self->live();
    QCoro::Task<void> removing = self->source->remove(run->cancel, item.directory(), run->disposition, run->sourceStamp,
                                                      *item.share, item.relativePath(), check);
    co_await removing;
    run->sourceRemoved = true;
    if (self->alive && self->accountKey() == run->key) {
      try {
        QCoro::Task<void> telling = self->entryMoved(*item.share, item.relativePath());
        co_await telling;
      } catch (...) {
        QString moved = QString::fromUtf8(kCatalogNotUpdated);
        co_return moved;
      }
    }
  }
  QString done = quoted("已移动", item.name());
  co_return done;
}

QCoro::Task<QString> SharedPoolExport::Core::write(std::shared_ptr<Core> self, std::shared_ptr<Run> run) {
  if (!run->cancel) run->cancel = std::make_shared<RemoteFileCancellation>();
  run->key = self->accountKey();
  if (run->cancel->isCancelled() || run->key.isEmpty()) throw RemoteFileCancelled();
  const auto entry = self->running.insert(run->cancel);

  std::optional<QString> result;
  std::exception_ptr failure;
  try {
    QCoro::Task<QString> running = steps(self, run);
    result = co_await running;
  } catch (...) {
    failure = std::current_exception();
  }

  self->running.erase(entry);
  if (run->taskStarted && !run->sourceRemoved && self->alive && self->accountKey() == run->key) {
    try {
      QCoro::Task<void> cancelling =
          run->api->update(run->taskId, SharedDeleteUpdate::cancel, std::make_shared<RemoteFileCancellation>());
      co_await cancelling;
    } catch (...) {
      // the source computer drops a task it is never authorised for
    }
  }
  QCoro::Task<void> cleaning = run->staging.clean();
  co_await cleaning;

  if (!failure) {
    QString written = *result;
    co_return written;
  }
  if (!run->saved) std::rethrow_exception(failure);
  QString reason = QString::fromUtf8(kNotConfirmed);
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteFilesFailure& error) {
    reason = QString::fromUtf8(error.what());
  } catch (...) {
  }
  QString kept = QString::fromUtf8(kSavedPrefix) + reason;
  co_return kept;
}

SharedPoolExport::SharedPoolExport(AccountKey accountKey, SharedExportSource& source, SharedDeleteApiFactory deleteApi,
                                   Download download, EntryMoved entryMoved, Clock& clock)
    : core_(std::make_shared<Core>()) {
  core_->accountKey = std::move(accountKey);
  core_->source = &source;
  core_->deleteApi = std::move(deleteApi);
  core_->download = std::move(download);
  core_->entryMoved = std::move(entryMoved);
  core_->clock = &clock;
}

SharedPoolExport::~SharedPoolExport() {
  core_->alive = false;
  stop();
}

QCoro::Task<QString> SharedPoolExport::write(SharedPoolItem item, SharedExportTarget target, RemoteFileToken cancel,
                                             MoveDisposition disposition, bool move, QString name) {
  auto run = std::make_shared<Core::Run>(std::move(item), std::move(target), std::move(cancel), disposition, move,
                                         std::move(name));
  return Core::write(core_, std::move(run));
}

void SharedPoolExport::stop() {
  // Copied: a cancelled export may end, and leave the set, inside cancel().
  const std::multiset<RemoteFileToken> running = core_->running;
  for (const RemoteFileToken& cancellation : running) cancellation->cancel();
}

}  // namespace velmora
