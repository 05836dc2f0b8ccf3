#pragma once

#include <utility>

#include <QString>

#include "tests/support/unscripted_gateway.h"

namespace velmora::test_support {

// The service as a LAN road sees it: the same ticket URL for every file, nothing else.
class FixedTicketGateway final : public UnscriptedGateway {
 public:
  explicit FixedTicketGateway(QString url) : url_(std::move(url)) {}
  QCoro::Task<QString> ticket(RemoteComputerFileEntry, RemoteFileToken) override {
    QString url = url_;
    co_return url;
  }

 private:
  QString url_;
};

}  // namespace velmora::test_support
