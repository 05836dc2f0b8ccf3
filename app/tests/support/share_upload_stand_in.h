#pragma once

// The relay roads' temporary shares and upload-task wait for tests, over the service stand-in:
// the shares are only counted (the receiver that would pull them is the test), and the wait
// reads the task's status from the stand-in each time the test says the task moved.
#include <vector>

#include "application/remote_files/share_upload_roads.h"
#include "core/async.h"
#include "files/remote_files_failure.h"

namespace velmora::test_support {

class CountedOutboundSources final : public velmora::OutboundFileSources {
 public:
  struct Offer {
    QString localPath;
    std::int64_t targetComputer = 0;
    std::int64_t folderId = 0;
  };
  std::vector<Offer> offers;
  int withdrawn = 0;

  QCoro::Task<QString> withFile(QString localPath, std::int64_t targetComputer, velmora::RemoteFileToken cancellation,
                                std::function<QCoro::Task<QString>(std::int64_t)> body) override {
    cancellation->check();
    const std::int64_t folderId = 900 + static_cast<std::int64_t>(offers.size());
    offers.push_back({localPath, targetComputer, folderId});
    std::exception_ptr failure;
    try {
      QCoro::Task<QString> running = body(folderId);
      QString result = co_await running;
      ++withdrawn;
      co_return result;
    } catch (...) {
      failure = std::current_exception();
    }
    ++withdrawn;
    std::rethrow_exception(failure);
  }
  QCoro::Task<std::optional<QString>> withArchive(QString localFolder, std::int64_t targetComputer, std::int64_t,
                                                  std::int64_t, velmora::RemoteFileToken cancellation,
                                                  ArchiveBody body) override {
    cancellation->check();
    const std::int64_t folderId = 900 + static_cast<std::int64_t>(offers.size());
    offers.push_back({localFolder, targetComputer, folderId});
    std::exception_ptr failure;
    try {
      QCoro::Task<std::optional<QString>> running = body(folderId);
      std::optional<QString> result = co_await running;
      ++withdrawn;
      co_return result;
    } catch (...) {
      failure = std::current_exception();
    }
    ++withdrawn;
    std::rethrow_exception(failure);
  }
  void reset() override {}
};

class PolledUploadStatus final : public velmora::ShareUploadStatus {
 public:
  // The task may have moved on the service: every wait reads its status again.
  void wake() {
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& completer : waiting) completer.complete();
  }
  int waits() const { return waits_; }

  QCoro::Task<QString> wait(std::shared_ptr<velmora::RemoteFilesGateway> api, velmora::ShareUploadIntent task,
                            velmora::RemoteFileToken cancellation) override {
    ++waits_;
    for (;;) {
      cancellation->check();
      velmora::Completer<void> next;
      waiting_.push_back(next);
      velmora::CancellationListenerScope listening(*cancellation, [next]() mutable { next.complete(); });
      QCoro::Task<velmora::ShareUploadIntent> reading = api->uploadStatus(task.id, cancellation);
      const velmora::ShareUploadIntent now = co_await reading;
      if (now.status == QLatin1String("completed")) co_return now.storedName.isEmpty() ? now.fileName : now.storedName;
      if (now.status == QLatin1String("failed") || now.status == QLatin1String("expired") ||
          now.status == QLatin1String("cancelled")) {
        throw velmora::ShareUploadTerminal(now.errorMessage.isEmpty() ? std::string("接收端未完成复制")
                                                                      : now.errorMessage.toStdString());
      }
      co_await next;
    }
  }

 private:
  std::vector<velmora::Completer<void>> waiting_;
  int waits_ = 0;
};

}  // namespace velmora::test_support
