#include "transport/remote_desktop/native_rtc_adapter.h"

#include <QFileInfo>

namespace velmora::native_rtc {

NativeRtcRemoteTransportAdapter::NativeRtcRemoteTransportAdapter(QString program,
                                                                 std::map<QString, QString> environment,
                                                                 NativeRtcConnection::Options options)
    : program_(std::move(program)), environment_(std::move(environment)), options_(std::move(options)) {}

bool NativeRtcRemoteTransportAdapter::available() const { return QFileInfo::exists(program_); }

QCoro::Task<std::unique_ptr<NativeRtcConnection>> NativeRtcRemoteTransportAdapter::open(
    NativeRtcLease lease, std::function<void(const std::string&)> log,
    std::map<QString, QString> processEnvironment) const {
  std::map<QString, QString> env = environment_;
  for (auto& [key, value] : processEnvironment) env[key] = std::move(value);
  NativeRtcConnection::Options options = options_;
  options.log = std::move(log);
  // Started before the first suspension: nothing of this adapter is used after it, and a start
  // error reaches the awaiting caller before any connection exists.
  auto transport = ProcessNativeRtcTransport::start(program_, env);
  co_return co_await NativeRtcConnection::start(std::move(transport), std::move(lease), std::move(options));
}

}  // namespace velmora::native_rtc
