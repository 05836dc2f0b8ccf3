#pragma once

// A service gateway whose every call fails as not scripted: tests and benchmarks override only
// the calls their case makes, so any other call shows at once.

#include <stdexcept>

#include "data/remote_files/remote_files_api.h"

namespace velmora::test_support {

class UnscriptedGateway : public RemoteFilesGateway {
 public:
  [[noreturn]] static void unused() { throw std::logic_error("not scripted"); }
  QCoro::Task<std::vector<SharedDeviceFiles>> sharedItems(RemoteFileToken) override { unused(); }
  QCoro::Task<std::vector<RemoteComputerFileEntry>> files(std::int64_t, std::int64_t, QString,
                                                          RemoteFileToken) override {
    unused();
  }
  QCoro::Task<QString> ticket(RemoteComputerFileEntry, RemoteFileToken) override { unused(); }
  QCoro::Task<QString> archiveReadTicket(std::int64_t, std::int64_t, QString, RemoteFileToken) override { unused(); }
  QCoro::Task<RemoteFileRequest> requestFile(RemoteComputerFileEntry) override { unused(); }
  QCoro::Task<RemoteFileRequest> fileRequest(std::int64_t, RemoteFileToken) override { unused(); }
  QCoro::Task<void> cancelFileRequest(std::int64_t) override { unused(); }
  QCoro::Task<ComputerP2PSession> createP2PSession(RemoteComputerFileEntry, QString) override { unused(); }
  QCoro::Task<ComputerP2PSession> createP2PArchive(std::int64_t, std::int64_t, QString, QString) override { unused(); }
  QCoro::Task<ComputerP2PSession> createP2PThumbnail(std::int64_t, std::int64_t, QString, QString) override {
    unused();
  }
  QCoro::Task<ComputerP2PSession> createP2PRange(RemoteComputerFileEntry, QString, RemoteFileToken) override {
    unused();
  }
  QCoro::Task<ComputerP2PSession> p2pSession(std::int64_t, RemoteFileToken) override { unused(); }
  QCoro::Task<void> sendP2PCandidates(std::int64_t, QStringList, RemoteFileToken) override { unused(); }
  QCoro::Task<void> finishP2PSession(std::int64_t, QString, QString) override { unused(); }
  QCoro::Task<IceConfiguration> iceConfiguration(RemoteFileToken) override { unused(); }
  QCoro::Task<RemoteUploadSlot> createUpload(std::int64_t, QString, QString, std::int64_t, std::int64_t, QString,
                                             RemoteTransferConflictPolicy) override {
    unused();
  }
  QCoro::Task<ShareUploadIntent> startShareUpload(QString, QString, RemoteTransferConflictPolicy, std::int64_t,
                                                  ShareCopyTarget, bool, std::optional<std::int64_t>) override {
    unused();
  }
  QCoro::Task<ShareUploadIntent> startArchive(ShareCopyTarget, QString, std::int64_t, RemoteTransferConflictPolicy,
                                              std::optional<std::int64_t>) override {
    unused();
  }
  QCoro::Task<ShareUploadIntent> startInboxUpload(bool, RemoteComputerFileDevice, QString, QString,
                                                  RemoteTransferConflictPolicy, std::int64_t, QString,
                                                  std::optional<std::int64_t>) override {
    unused();
  }
  QCoro::Task<ShareUploadIntent> uploadStatus(std::int64_t, RemoteFileToken) override { unused(); }
  QCoro::Task<std::vector<ShareUploadIntent>> pendingShareUploads(QString, RemoteFileToken) override { unused(); }
  QCoro::Task<void> cancelUpload(std::int64_t) override { unused(); }
  QCoro::Task<void> failUpload(std::int64_t, QString) override { unused(); }
};

}  // namespace velmora::test_support
