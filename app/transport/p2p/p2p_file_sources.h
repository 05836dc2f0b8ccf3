#pragma once

#include <filesystem>

#include "transport/p2p/p2p_transfer_source.h"

namespace velmora {

// A whole shared file: "meta", its content in 1 MiB blocks read and hashed off the UI thread (one
// block on its way at a time, so the send window paces the reading), and "done" with its
// SHA-256. A file whose facts changed by the end fails with "文件在传输中发生变化".
class P2PSingleFile : public P2PTransferSource {
 public:
  static constexpr std::int64_t kBlock = 1 << 20;
  P2PSingleFile(QString name, std::filesystem::path path) : name_(std::move(name)), path_(std::move(path)) {}

  Kind kind() const override { return Kind::singleFile; }
  QString name() const override { return name_; }
  QCoro::Task<P2PJson> stream(std::shared_ptr<RemoteFileCancellation> cancellation,
                              P2PSendOperations operations) override;

 private:
  QString name_;
  std::filesystem::path path_;
};

}  // namespace velmora
