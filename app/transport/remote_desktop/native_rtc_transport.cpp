#include "transport/remote_desktop/native_rtc_transport.h"

#include <stdexcept>

#include <QProcessEnvironment>

#include "platform/text.h"

namespace velmora::native_rtc {

std::optional<std::string> LineSplitter::complete(std::string line) {
  if (line.size() > kMaxLineBytes) {
    failure_ = "line is too long";
    return std::nullopt;
  }
  if (strict_ && !::text::isValidUtf8(line)) {
    failure_ = "output is not UTF-8";
    return std::nullopt;
  }
  return line;
}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  for (char c : bytes) {
    if (!failure_.empty()) break;
    if (afterCr_) {
      afterCr_ = false;
      if (c == '\n') continue;  // the second half of "\r\n"
    }
    if (c == '\n' || c == '\r') {
      afterCr_ = c == '\r';
      if (auto line = complete(std::exchange(partial_, std::string()))) lines.push_back(std::move(*line));
      continue;
    }
    partial_.push_back(c);
    if (partial_.size() > kMaxLineBytes) failure_ = "line is too long";
  }
  if (!failure_.empty()) lines.clear();
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  if (!failure_.empty() || partial_.empty()) return std::nullopt;
  return complete(std::exchange(partial_, std::string()));
}

ProcessNativeRtcTransport::ProcessNativeRtcTransport() : process_(std::make_unique<QProcess>()) {}

std::unique_ptr<ProcessNativeRtcTransport> ProcessNativeRtcTransport::start(
    const QString& program, const std::map<QString, QString>& environment) {
  std::unique_ptr<ProcessNativeRtcTransport> t(new ProcessNativeRtcTransport());
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const auto& [key, value] : environment) env.insert(key, value);
  QProcess& p = *t->process_;
  p.setProcessEnvironment(env);
  p.setProgram(program);
  p.setArguments({});
  p.setProcessChannelMode(QProcess::SeparateChannels);
  ProcessNativeRtcTransport* self = t.get();
  QObject::connect(&p, &QProcess::readyReadStandardOutput, self, [self] { self->readOutput(); });
  QObject::connect(&p, &QProcess::readyReadStandardError, self, [self] { self->readErrors(); });
  QObject::connect(&p, &QProcess::finished, self,
                   [self](int code, QProcess::ExitStatus status) { self->finished(code, status); });
  p.start(QIODevice::ReadWrite);
  if (!p.waitForStarted(-1)) {
    throw std::runtime_error("native RTC program did not start: " + p.errorString().toStdString());
  }
  t->pid_ = p.processId();
  return t;
}

ProcessNativeRtcTransport::~ProcessNativeRtcTransport() {
  process_->disconnect(this);
  if (process_->state() != QProcess::NotRunning) {
    process_->kill();
    process_->waitForFinished(1000);
  }
}

void ProcessNativeRtcTransport::readOutput() {
  if (outputDone_) {
    process_->readAllStandardOutput();
    return;
  }
  const QByteArray bytes = process_->readAllStandardOutput();
  const std::vector<std::string> lines =
      out_.feed(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
  for (const std::string& line : lines) emit outputLine(line);
  if (!out_.failure().empty()) {
    outputDone_ = true;
    emit outputFailed("stdout " + out_.failure());
  }
}

void ProcessNativeRtcTransport::readErrors() {
  const QByteArray bytes = process_->readAllStandardError();
  for (const std::string& line : err_.feed(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())))) {
    // Malformed bytes are replaced: the error stream only feeds diagnostics.
    emit errorLine(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())).toStdString());
  }
}

void ProcessNativeRtcTransport::finished(int code, QProcess::ExitStatus status) {
  readOutput();
  readErrors();
  if (!outputDone_) {
    if (auto last = out_.finish()) emit outputLine(*last);
    if (!out_.failure().empty()) {
      emit outputFailed("stdout " + out_.failure());
    } else {
      emit outputEnded();
    }
    outputDone_ = true;
  }
  if (auto last = err_.finish()) emit errorLine(QString::fromStdString(*last).toStdString());
  // On a crash Qt reports the signal as the code.
  exit_ = status == QProcess::CrashExit ? 128 + code : code;
  exited_.complete();
}

QCoro::Task<void> ProcessNativeRtcTransport::writeLine(std::string line) {
  if (process_->state() != QProcess::Running) throw std::runtime_error("native RTC program input is closed");
  line.push_back('\n');
  if (process_->write(line.data(), static_cast<qint64>(line.size())) != static_cast<qint64>(line.size())) {
    throw std::runtime_error("native RTC program input is closed");
  }
  co_return;
}

QCoro::Task<void> ProcessNativeRtcTransport::close() {
  process_->closeWriteChannel();
  co_return;
}

void ProcessNativeRtcTransport::forceClose() {
  if (process_->state() != QProcess::NotRunning) process_->kill();
}

QCoro::Task<int> ProcessNativeRtcTransport::exitCode() {
  Completer<> done = exited_;
  co_await done;
  int code = *exit_;
  co_return code;
}

std::optional<int64_t> ProcessNativeRtcTransport::processId() const {
  return pid_ > 0 ? std::optional<int64_t>(pid_) : std::nullopt;
}

}  // namespace velmora::native_rtc
