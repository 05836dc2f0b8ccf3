#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>
#include <QProcess>
#include <qcoro/qcorotask.h>

#include "core/async.h"

namespace velmora::native_rtc {

// Splits a byte stream into lines at "\n", "\r\n" and "\r"; a final line without an end is
// delivered by finish(). Strict mode refuses bytes that are not UTF-8; every mode refuses a
// line over the limit.
class LineSplitter {
 public:
  static constexpr size_t kMaxLineBytes = 1 << 20;

  explicit LineSplitter(bool strictUtf8) : strict_(strictUtf8) {}
  // The lines completed by `bytes`; nothing once failed.
  std::vector<std::string> feed(std::string_view bytes);
  std::optional<std::string> finish();
  // Why the stream is refused ("stdout is not UTF-8", "stdout line is too long"), or empty.
  const std::string& failure() const { return failure_; }

 private:
  std::optional<std::string> complete(std::string line);

  bool strict_;
  bool afterCr_ = false;
  std::string partial_;
  std::string failure_;
};

// The line channel to one native RTC program: its standard output and error as lines, one
// line written at a time to its input, and its exit code.
class NativeRtcTransport : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  // Writes the line and its line end; fails when the program's input is gone.
  virtual QCoro::Task<void> writeLine(std::string line) = 0;
  // Ends the program's input.
  virtual QCoro::Task<void> close() = 0;
  // Ends the program at once.
  virtual void forceClose() = 0;
  // The exit code once the program has ended: its own code, or 128 + the signal that ended it.
  virtual QCoro::Task<int> exitCode() = 0;
  virtual std::optional<int64_t> processId() const { return std::nullopt; }

 signals:
  void outputLine(const std::string& line);
  // The output broke (bytes that are not UTF-8, an over-long line): no more lines follow.
  void outputFailed(const std::string& why);
  void outputEnded();
  void errorLine(const std::string& line);
};

// A native RTC program run as a child process with no arguments, in the app's working
// directory, with the app's environment plus `environment` (given entries win).
class ProcessNativeRtcTransport : public NativeRtcTransport {
  Q_OBJECT

 public:
  // Throws std::runtime_error with the process error when the program cannot be started.
  static std::unique_ptr<ProcessNativeRtcTransport> start(const QString& program,
                                                          const std::map<QString, QString>& environment);
  ~ProcessNativeRtcTransport() override;

  QCoro::Task<void> writeLine(std::string line) override;
  QCoro::Task<void> close() override;
  void forceClose() override;
  QCoro::Task<int> exitCode() override;
  std::optional<int64_t> processId() const override;

 private:
  ProcessNativeRtcTransport();
  void readOutput();
  void readErrors();
  void finished(int code, QProcess::ExitStatus status);

  std::unique_ptr<QProcess> process_;
  LineSplitter out_{true};
  LineSplitter err_{false};
  bool outputDone_ = false;
  std::optional<int> exit_;
  Completer<> exited_;
  int64_t pid_ = 0;
};

}  // namespace velmora::native_rtc
