#include "application/remote_files/player_process.h"

#include <csignal>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include "platform/process_job.h"

namespace velmora {

PlayerEvent PlayerOutputReader::eventOf(std::string_view line) {
  if (line == R"({"event":"ready"})") return PlayerEvent::ready;
  if (line == R"({"event":"download"})") return PlayerEvent::download;
  return PlayerEvent::none;
}

PlayerEvent PlayerOutputReader::complete() {
  const PlayerEvent event = overlong_ ? PlayerEvent::none : eventOf(partial_);
  partial_.clear();
  overlong_ = false;
  return event;
}

std::vector<PlayerEvent> PlayerOutputReader::feed(std::string_view bytes) {
  std::vector<PlayerEvent> events;
  for (const char c : bytes) {
    const bool wasCr = afterCr_;
    afterCr_ = c == '\r';
    if (c == '\n' && wasCr) continue;  // the second half of "\r\n"
    if (c == '\n' || c == '\r') {
      if (const PlayerEvent event = complete(); event != PlayerEvent::none) events.push_back(event);
      continue;
    }
    if (overlong_) continue;
    if (partial_.size() == kMaxLineBytes) {
      overlong_ = true;
      partial_.clear();
      continue;
    }
    partial_.push_back(c);
  }
  return events;
}

PlayerEvent PlayerOutputReader::finish() {
  if (partial_.empty() && !overlong_) return PlayerEvent::none;
  return complete();
}

namespace {

class QProcessPlayer : public PlayerProcess {
 public:
  explicit QProcessPlayer(std::unique_ptr<QProcess> process) : process_(std::move(process)) {
    QProcess* p = process_.get();
    QObject::connect(p, &QProcess::readyReadStandardOutput, p, [this] { readOutput(); });
    QObject::connect(p, &QProcess::readyReadStandardError, p, [this] { process_->readAllStandardError(); });
    // Only the current read channel (output) reports its own end; the error stream ends with
    // the process.
    QObject::connect(p, &QProcess::readChannelFinished, p, [this] { endOutput(); });
    QObject::connect(p, &QProcess::finished, p, [this] {
      readOutput();
      endOutput();
      errorEnded.complete();
      exited.complete();
    });
  }

  ~QProcessPlayer() override {
    process_->disconnect();
    if (process_->state() != QProcess::NotRunning) killGroup();
    // May run inside one of the process's own signals.
    process_.release()->deleteLater();
  }

  void start() {
    process_->start(QIODevice::ReadWrite);
    if (!process_->waitForStarted(-1)) {
      throw std::runtime_error("player did not start: " + process_->errorString().toStdString());
    }
    pid_ = process_->processId();
  }

  std::int64_t processId() const override { return pid_; }

  void writeInput(const QByteArray& bytes) override {
    if (process_->state() != QProcess::Running || process_->write(bytes) != bytes.size()) throw PlayerInputClosed();
  }

  void closeInput() override { process_->closeWriteChannel(); }

  void killGroup() override {
    // The group id is the leader's pid, which stays taken while anything of the group lives.
    if (pid_ > 0) ::kill(-static_cast<pid_t>(pid_), SIGKILL);
    if (process_->state() != QProcess::NotRunning) process_->kill();
  }

  void closeOutputs() override {
    QObject::disconnect(process_.get(), &QProcess::readyReadStandardOutput, nullptr, nullptr);
    QObject::disconnect(process_.get(), &QProcess::readyReadStandardError, nullptr, nullptr);
    outputEnded.complete();
    errorEnded.complete();
  }

 private:
  void readOutput() {
    const QByteArray bytes = process_->readAllStandardOutput();
    for (const PlayerEvent event : reader_.feed(std::string_view(bytes.constData(), bytes.size()))) deliver(event);
  }

  void endOutput() {
    if (outputEnded.isCompleted()) return;
    deliver(reader_.finish());
    outputEnded.complete();
  }

  void deliver(PlayerEvent event) {
    if (event != PlayerEvent::none && onEvent) onEvent(event);
  }

  std::unique_ptr<QProcess> process_;
  PlayerOutputReader reader_;
  std::int64_t pid_ = 0;
};

}  // namespace

std::unique_ptr<PlayerProcess> startPlayerProcess(const QString& program,
                                                  const std::map<QString, QString>& environment) {
  const QFileInfo info(program);
  if (!info.isFile() || !info.isExecutable()) throw std::runtime_error("no player program");
  auto process = std::make_unique<QProcess>();
  process->setProgram(info.absoluteFilePath());
  process->setArguments({});
  process->setWorkingDirectory(info.absolutePath());
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const auto& [name, value] : environment) env.insert(name, value);
  process->setProcessEnvironment(env);
  process->setProcessChannelMode(QProcess::SeparateChannels);
  const pid_t parent = ::getpid();
  process->setChildProcessModifier([parent] {
    if (!platform::joinParentLifetime(parent)) ::_exit(127);
  });
  auto player = std::make_unique<QProcessPlayer>(std::move(process));
  player->start();
  return player;
}

QString defaultPlayerProgram() {
  return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("player/orvane_player"));
}

}  // namespace velmora
