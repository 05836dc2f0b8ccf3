#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QCoro/QCoroTask>
#include <QString>

#include "transport/remote_desktop/native_rtc_connection.h"

namespace velmora::native_rtc {

// One kind of native RTC program: its file and the variables every start gets. Made once and
// kept by whoever launches that kind.
class NativeRtcRemoteTransportAdapter {
 public:
  // `options.log` is replaced by the log given to each `open`.
  NativeRtcRemoteTransportAdapter(QString program, std::map<QString, QString> environment,
                                  NativeRtcConnection::Options options = {});

  const QString& program() const { return program_; }
  const std::map<QString, QString>& environment() const { return environment_; }
  // Whether the program file exists, looked at on every call.
  bool available() const;
  // Starts the program with the base variables, `processEnvironment` on top (its entries win),
  // and waits for the connection as NativeRtcConnection::start does. A program that cannot be
  // started throws std::runtime_error before any connection exists.
  QCoro::Task<std::unique_ptr<NativeRtcConnection>> open(NativeRtcLease lease,
                                                         std::function<void(const std::string&)> log,
                                                         std::map<QString, QString> processEnvironment = {}) const;

 private:
  QString program_;
  std::map<QString, QString> environment_;
  NativeRtcConnection::Options options_;
};

}  // namespace velmora::native_rtc
