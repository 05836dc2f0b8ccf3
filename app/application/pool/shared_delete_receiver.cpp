#include "application/pool/shared_delete_receiver.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <vector>

#include "application/lan/lan_worker.h"
#include "application/pool/shared_export_source.h"
#include "application/session/assistant_realtime_gateway.h"
#include "core/async.h"
#include "core/off_thread.h"
#include "files/remote_files_failure.h"
#include "files/shared_export_snapshot.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// What one read works with. Its callbacks and the export source are reached only while the
// read is not cancelled: the receiver cancels it before it goes away.
struct ReadContext {
  RemoteFileToken token;
  QString key;
  SharedDeleteReceiver::AccountKey accountKey;
  std::shared_ptr<SharedDeleteApi> api;
  SharedExportSource* source = nullptr;
  SharedDeleteReceiver::EntryMoved entryMoved;
  Clock* clock = nullptr;

  // Ends the read once it was stopped or the account changed under it.
  void verify() const {
    if (token->isCancelled() || accountKey() != key) throw RemoteFileCancelled();
  }
};
using Read = std::shared_ptr<ReadContext>;

QCoro::Task<void> postReceipt(Read r, QString taskId, SharedDeleteReceipt receipt) {
  for (int attempt = 1;; ++attempt) {
    r->verify();
    try {
      QCoro::Task<void> posting = r->api->update(taskId, SharedDeleteUpdate::receipt, r->token, std::nullopt, receipt);
      co_await posting;
      co_return;
    } catch (const RemoteApiFailure& failure) {
      // Only a service that did not answer or failed itself may take it on a second try.
      const std::optional<int> status = failure.statusCode();
      if (attempt >= SharedDeleteReceiver::kReceiptAttempts || (status && *status < 500)) throw;
    }
    QCoro::Task<void> waiting = waitCancellable(*r->token, SharedDeleteReceiver::kReceiptPause, *r->clock);
    co_await waiting;
  }
}

// Proves what the item is before the exporter copies it; an item that cannot be proven counts
// as changed.
QCoro::Task<void> prepare(Read r, SharedDeleteTask task, std::optional<SharedFolder> share) {
  std::optional<SharedExportSnapshot> snapshot;
  if (share) {
    try {
      QCoro::Task<fs::path> resolving = r->source->resolve(*share, task.relativePath, task.directory);
      const fs::path path = co_await resolving;
      const RemoteFileToken token = r->token;
      const bool directory = task.directory;
      QCoro::Task<SharedExportSnapshot> taking = offUiThread(
          [path, token, directory] { return snapshotSharedExport(path, *token, directory, std::nullopt, true); });
      snapshot = co_await taking;
    } catch (const RemoteFileCancelled&) {
      throw;
    } catch (const std::exception&) {
    }
  }
  r->verify();
  if (!snapshot) {
    QCoro::Task<void> refusing = r->api->update(task.id, SharedDeleteUpdate::receipt, r->token, std::nullopt,
                                                SharedDeleteReceipt::sourceChanged);
    co_await refusing;
    co_return;
  }
  QCoro::Task<void> preparing =
      r->api->update(task.id, SharedDeleteUpdate::prepare, r->token, QString::fromStdString(snapshot->digest),
                     std::nullopt, QString::fromStdString(snapshot->stamp));
  co_await preparing;
}

QCoro::Task<void> claim(Read r, QString taskId, std::shared_ptr<bool> claimed) {
  QCoro::Task<void> claiming = r->api->update(taskId, SharedDeleteUpdate::claim, r->token);
  co_await claiming;
  *claimed = true;
}

// Removes the item the exporter authorized, once the service accepted the claim, and says how
// it ended.
QCoro::Task<void> remove(Read r, SharedDeleteTask task, std::optional<SharedFolder> share) {
  std::optional<SharedDeleteReceipt> receipt;
  auto claimed = std::make_shared<bool>(false);
  if (!share) {
    receipt = SharedDeleteReceipt::sourceChanged;
  } else {
    try {
      SharedExportSource::Check check = [r] { r->verify(); };
      SharedExportSource::Claim claiming = [r, id = task.id, claimed] { return claim(r, id, claimed); };
      QCoro::Task<void> removing = r->source->remove(r->token, task.directory, task.disposition, task.sourceStamp,
                                                     *share, task.relativePath, check, claiming, true);
      co_await removing;
      receipt = SharedDeleteReceipt::deleted;
    } catch (const SharedExportSourceChanged&) {
      receipt = SharedDeleteReceipt::sourceChanged;
    } catch (const RemoteFileCancelled&) {
      throw;
    } catch (const RemoteApiFailure&) {
      // A claim the service refused or never answered: the task stays for a later read.
      if (!*claimed) throw;
      receipt = SharedDeleteReceipt::deleteFailed;
    } catch (const std::exception&) {
      receipt = *claimed ? SharedDeleteReceipt::deleteFailed : SharedDeleteReceipt::sourceChanged;
    }
  }

  std::exception_ptr failure;
  try {
    QCoro::Task<void> posting = postReceipt(r, task.id, *receipt);
    co_await posting;
  } catch (...) {
    failure = std::current_exception();
  }
  // The item is gone whether or not the service heard of it: the share's listing follows.
  if (*receipt == SharedDeleteReceipt::deleted && share && !r->token->isCancelled() && r->entryMoved) {
    r->verify();
    QCoro::Task<void> telling = r->entryMoved(*share, task.relativePath);
    co_await telling;
  }
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> handle(Read r, SharedDeleteTask task) {
  std::optional<SharedFolder> share = r->source->folderById(task.folderLocalId);
  if (task.status == SharedDeleteStatus::pending) {
    QCoro::Task<void> preparing = prepare(r, std::move(task), std::move(share));
    co_await preparing;
  } else if (task.status == SharedDeleteStatus::ready) {
    QCoro::Task<void> removing = remove(r, std::move(task), std::move(share));
    co_await removing;
  }
}

QCoro::Task<void> run(Read r, std::shared_ptr<bool> alive, std::function<void()> ended) {
  try {
    QCoro::Task<std::vector<SharedDeleteTask>> listing = r->api->pending(r->token);
    const std::vector<SharedDeleteTask> tasks = co_await listing;
    r->verify();
    for (const SharedDeleteTask& task : tasks) {
      r->verify();
      try {
        QCoro::Task<void> handling = handle(r, task);
        co_await handling;
      } catch (const RemoteFilesFailure&) {
        // This task waits for a later read; the next one follows.
      }
    }
  } catch (...) {
    // Stopped, signed out, or the service unreachable: the next tick tries again.
  }
  if (*alive) ended();
}

}  // namespace

SharedDeleteReceiver::SharedDeleteReceiver(RealtimeEventGateway& socket, AccountKey accountKey,
                                           SharedDeleteApiFactory deleteApi, SharedExportSource& source,
                                           EntryMoved entryMoved, Clock& clock)
    : socket_(socket),
      accountKey_(std::move(accountKey)),
      deleteApi_(std::move(deleteApi)),
      source_(source),
      entryMoved_(std::move(entryMoved)),
      clock_(clock) {}

SharedDeleteReceiver::~SharedDeleteReceiver() {
  *alive_ = false;
  stop();
}

void SharedDeleteReceiver::start() {
  stop();
  started_ = true;
  events_ = socket_.events().listen([this](const RealtimeEvent& event) {
    if (event.type == QLatin1String(kPendingEvent)) read();
  });
  states_ = socket_.connectionStates().listen([this](const RealtimeConnectionState& state) {
    if (state == RealtimeConnectionState::connected) read();
  });
  timer_ = clock_.createTimer([this] { read(); });
  timer_->start(kPollInterval, true);
  read();
}

void SharedDeleteReceiver::stop() {
  started_ = false;
  timer_.reset();
  events_.cancel();
  states_.cancel();
  if (RemoteFileToken reading = std::exchange(reading_, nullptr)) reading->cancel();
}

void SharedDeleteReceiver::read() {
  const QString key = accountKey_ ? accountKey_() : QString();
  if (!started_ || reading_ || key.isEmpty()) return;
  auto r = std::make_shared<ReadContext>();
  r->token = std::make_shared<RemoteFileCancellation>();
  r->key = key;
  r->accountKey = accountKey_;
  r->api = deleteApi_ ? deleteApi_() : nullptr;
  if (!r->api) return;
  r->source = &source_;
  r->entryMoved = entryMoved_;
  r->clock = &clock_;
  reading_ = r->token;
  detach(run(r, alive_, [this, token = r->token] { ended(token); }));
}

void SharedDeleteReceiver::ended(const RemoteFileToken& token) {
  if (reading_ == token) reading_.reset();
}

}  // namespace velmora
