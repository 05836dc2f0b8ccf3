#include "application/remote_desktop/native_rtc_desktop.h"

#include <cerrno>
#include <fcntl.h>
#include <regex>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include "application/remote_desktop/desktop_codec_startup.h"
#include "application/remote_desktop/remote_host_facts.h"

namespace velmora {

using native_rtc::NativeRtcConnection;
using native_rtc::NativeRtcRemoteTransportAdapter;
using native_rtc::NativeRtcStartError;
using native_rtc::NativeRtcStartFailure;

namespace {

bool droppedFromPeerName(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

QString trimmedEnd(QString text) {
  qsizetype end = text.size();
  while (end > 0 && text.at(end - 1).isSpace()) --end;
  text.truncate(end);
  return text;
}

// Appends one line; a failed write is given up silently, as diagnostics must never stop a session.
void appendLine(const std::string& path, const std::string& line) {
  // O_NOFOLLOW: a link planted at the path is not written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string record = line + "\n";
  const char* data = record.data();
  size_t left = record.size();
  while (left > 0) {
    const ssize_t wrote = ::write(fd, data, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    data += wrote;
    left -= static_cast<size_t>(wrote);
  }
  ::close(fd);
}

const QString kVideoCodec = QStringLiteral("M1_VIDEO_CODEC");
const QString kColorDepth = QStringLiteral("M1_COLOR_DEPTH");

bool matrixDriver(const QProcessEnvironment& environment) {
  return environment.value(QStringLiteral("M1_DEV_MATRIX_DRIVER")) == QLatin1String("1");
}

// An inherited value counts when it says something; an empty one is as good as unset.
std::optional<QString> own(const QProcessEnvironment& environment, const QString& name) {
  const QString value = environment.value(name);
  if (value.isEmpty()) return std::nullopt;
  return value;
}

QString flag(bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); }

// Every window of the app's programs groups with the app in the shell.
std::map<QString, QString> viewerWindowEnvironment() {
  return {{QStringLiteral("M1_WINDOWS_APP_USER_MODEL_ID"), QStringLiteral("Orvane.DesktopAssistant.Prod")}};
}

DesktopRemoteFailure startFailureOf(NativeRtcStartFailure failure) {
  if (failure == NativeRtcStartFailure::signalingTimeout) {
    return DesktopRemoteFailure("远程信令连接超时，请检查网络后重试", true);
  }
  return DesktopRemoteFailure("远程会话授权已失效");
}

QString programOr(const QString& given, const char* name) {
  return given.isEmpty() ? nativeRtcProgramPath(QString::fromLatin1(name)) : given;
}

// Whichever of the first frame and the start-up's decision comes first; false unless a frame.
struct FirstFrameRace {
  std::optional<bool> winner;
  Completer<> settled;
};

// Settles the race from the event loop (see context_), and only while the window lives.
void settle(const std::shared_ptr<FirstFrameRace>& race, bool frame, const std::weak_ptr<bool>& alive,
            QObject* context) {
  const auto live = alive.lock();
  if (!live || !*live || race->winner) return;
  race->winner = frame;
  QTimer::singleShot(0, context, [race] { race->settled.complete(); });
}

QCoro::Task<void> raceFrame(QCoro::Task<bool> reached, std::shared_ptr<FirstFrameRace> race, std::weak_ptr<bool> alive,
                            QObject* context) {
  const bool shown = co_await reached;
  settle(race, shown, alive, context);
}

QCoro::Task<void> raceDecision(Completer<> done, std::shared_ptr<FirstFrameRace> race, std::weak_ptr<bool> alive,
                               QObject* context) {
  co_await done;
  settle(race, false, alive, context);
}

}  // namespace

QString viewerDisplayName(const QString& text) {
  QString kept;
  kept.reserve(text.size());
  for (const char32_t c : text.toUcs4()) {
    if (!droppedFromPeerName(c)) kept.append(QString::fromUcs4(&c, 1));
  }
  kept = kept.trimmed();
  const QList<uint> points = kept.toUcs4();
  if (points.size() > 64) kept = QString::fromUcs4(reinterpret_cast<const char32_t*>(points.data()), 64);
  return trimmedEnd(std::move(kept));
}

std::function<void(const std::string&)> peripheralDiagnostics(const QProcessEnvironment& environment) {
  if (environment.value(QStringLiteral("M1_PERIPHERAL_DIAGNOSTICS")) != QLatin1String("1")) return {};
  const QString file = environment.value(QStringLiteral("M1_PERIPHERAL_DIAGNOSTICS_FILE"));
  if (file.isEmpty() || !QDir::isAbsolutePath(file)) return {};
  return [path = file.toStdString()](const std::string& line) {
    static const std::regex timing(
        "^rtc_peripheral_timing stage=(raw_to_send|receive_to_post) count=\\d+ mean_us=\\d+ max_us=\\d+ "
        "seq_gaps=\\d+$");
    static const std::regex events(
        "^(rtc_peripheral_delivery_error stage=(source|channel) count=\\d+|rtc_peripheral_deadline "
        "elapsed_ms=\\d+|peripheral_reclaimed "
        "reason=(local|input_delivery|session_locked|elevated|hook_install|secure_input|permission|peer)(?: "
        "tap_timeouts=\\d+)?)$");
    const std::string trimmed = QString::fromStdString(line).trimmed().toStdString();
    if (std::regex_match(trimmed, timing) || std::regex_match(trimmed, events)) appendLine(path, trimmed);
  };
}

std::map<QString, QString> DesktopRemoteEnvironment::viewer(const DesktopRemotePreferences& preferences,
                                                            std::optional<DesktopCodecFallback> fallback) const {
  const bool matrix = matrixDriver(environment_);
  const QString codec = fallback == DesktopCodecFallback::h264
                            ? QStringLiteral("h264")
                            : own(environment_, kVideoCodec).value_or(QStringLiteral("auto"));
  QString depth;
  if (fallback || codec == QLatin1String("h264")) {
    depth = QStringLiteral("8");
  } else if (const auto inherited = own(environment_, kColorDepth)) {
    depth = *inherited;
  } else {
    depth = preferences.eightBitOnly && !matrix ? QStringLiteral("8") : QStringLiteral("auto");
  }
  std::map<QString, QString> variables{{kVideoCodec, codec}, {kColorDepth, depth}};
  if (matrix) return variables;
  const std::map<QString, QString> wanted{
      {QStringLiteral("M1_VIEWER_INITIAL_QUALITY"), QString::fromLatin1(remoteQualityName(preferences.quality))},
      {QStringLiteral("M1_VIEWER_AUDIO_ENABLED"), flag(preferences.audio)},
      {QStringLiteral("M1_VIEWER_SHOW_STATS"), flag(preferences.hud)},
      {QStringLiteral("M1_VIEWER_CAS"), flag(preferences.cas)},
  };
  // An inherited one reaches the program unchanged.
  for (const auto& [name, value] : wanted) {
    if (!environment_.contains(name)) variables[name] = value;
  }
  return variables;
}

NativeRtcDesktopWindow::NativeRtcDesktopWindow(std::shared_ptr<DesktopCodecStartup> startup,
                                               std::unique_ptr<NativeRtcConnection> connection)
    : startup_(std::move(startup)), connection_(std::move(connection)) {}

NativeRtcDesktopWindow::~NativeRtcDesktopWindow() { *alive_ = false; }

QCoro::Task<void> NativeRtcDesktopWindow::firstFrame() {
  std::weak_ptr<bool> alive = alive_;
  auto race = std::make_shared<FirstFrameRace>();
  detach(raceFrame(connection_->firstFrameReached(), race, alive_, &context_));
  detach(raceDecision(startup_->done(), race, alive_, &context_));
  Completer<> settled = race->settled;
  co_await settled;
  if (race->winner == true) {
    startup_->finish();
    co_return;
  }
  std::optional<DesktopRemoteFailure> failure = startup_->failure();
  if (!failure) {
    const int code = co_await connection_->exited();
    if (alive.expired()) co_return;
    if (code != 0) failure = startup_->failureForExit();
  }
  if (failure) throw *failure;
  throw DesktopRemoteFailure("远程画面未能打开", true);
}

QCoro::Task<std::optional<DesktopRemoteFailure>> NativeRtcDesktopWindow::exited() {
  std::weak_ptr<bool> alive = alive_;
  const int code = co_await connection_->exited();
  std::optional<DesktopRemoteFailure> result;
  if (alive.expired()) co_return result;
  if (startup_->healthFailure()) {
    result = startup_->healthFailure();
  } else if (const auto start = connection_->startFailure()) {
    result = startFailureOf(*start);
  } else if (code == 0) {
    if (connection_->remoteBye()) {
      DesktopRemoteFailure::Flags ended;
      ended.remoteEnded = true;
      result = DesktopRemoteFailure("对端已结束会话", ended);
    }
  } else {
    result = startup_->failureForExit();
    startup_->finish();
    if (!result) result = DesktopRemoteFailure("远程连接已断开", true);
  }
  co_return result;
}

QCoro::Task<void> NativeRtcDesktopWindow::close() {
  startup_->finish();
  co_await connection_->close();
}

DesktopRemoteFailure NativeRtcDesktopWindow::onHostEncoderFailure() const { return startup_->onHostEncoderFailure(); }

DesktopRemoteEngineLauncher::DesktopRemoteEngineLauncher(QUrl apiBase, std::function<QString()> accessToken,
                                                         NativeRtcLauncherOptions options)
    : apiBase_(std::move(apiBase)),
      accessToken_(std::move(accessToken)),
      options_(std::move(options)),
      program_(programOr(options_.program, kNativeRtcViewerProgram)) {}

DesktopRemoteEngineLauncher::~DesktopRemoteEngineLauncher() = default;

bool DesktopRemoteEngineLauncher::available() const { return QFileInfo::exists(program_); }

bool DesktopRemoteEngineLauncher::supports(const DesktopRemoteComputer& computer) const {
  return computer.platform == "macos";
}

const NativeRtcRemoteTransportAdapter& DesktopRemoteEngineLauncher::native() {
  if (!native_) {
    native_ =
        std::make_unique<NativeRtcRemoteTransportAdapter>(program_, std::map<QString, QString>(), options_.connection);
  }
  return *native_;
}

// Nothing of the launcher is used after the first suspension: it may be gone by then.
QCoro::Task<std::unique_ptr<DesktopRemoteWindow>> DesktopRemoteEngineLauncher::open(
    DesktopRemoteComputer computer, DesktopRemoteCredential credential, std::optional<DesktopCodecFallback> fallback,
    DesktopRemotePreferences preferences) {
  if (!available() || !supports(computer)) throw DesktopRemoteFailure("远控组件与当前设备不兼容");
  const std::map<QString, QString> variables = DesktopRemoteEnvironment().viewer(preferences, fallback);
  auto startup = std::make_shared<DesktopCodecStartup>(variables.at(kVideoCodec), variables.at(kColorDepth),
                                                       fallback.has_value(), options_.clock);
  std::unique_ptr<NativeRtcConnection> connection;
  std::exception_ptr error;
  try {
    native_rtc::NativeRtcLease lease = native_rtc::nativeRtcLease(apiBase_, credential.sessionId, accessToken_);
    std::map<QString, QString> process = variables;
    for (auto& [name, value] : viewerWindowEnvironment()) process[name] = value;
    process[QStringLiteral("M1_REMOTE_PEER_NAME")] = viewerDisplayName(QString::fromStdString(computer.name));
    process[QStringLiteral("M1_REMOTE_PLATFORM")] = QString::fromStdString(computer.platform);
    // The start-up is the connection's only log: its lines decide the codec.
    std::function<void(const std::string&)> log = [startup](const std::string& line) { startup->record(line); };
    const NativeRtcRemoteTransportAdapter& adapter = native();
    connection = co_await adapter.open(std::move(lease), std::move(log), std::move(process));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    startup->finish();
    if (startup->failure()) throw *startup->failure();
    try {
      std::rethrow_exception(error);
    } catch (const NativeRtcStartError& e) {
      throw startFailureOf(e.failure());
    } catch (...) {
      throw DesktopRemoteFailure("远控组件启动失败，请重新连接");
    }
  }
  co_return std::make_unique<NativeRtcDesktopWindow>(std::move(startup), std::move(connection));
}

NativeRtcPeripheralRemoteWindow::NativeRtcPeripheralRemoteWindow(std::unique_ptr<NativeRtcConnection> connection)
    : connection_(std::move(connection)) {
  QObject::connect(connection_.get(), &NativeRtcConnection::peripheralEvent, connection_.get(),
                   [this](const std::string& line) { events_.add(line); });
}

NativeRtcPeripheralRemoteWindow::~NativeRtcPeripheralRemoteWindow() = default;

QCoro::Task<int> NativeRtcPeripheralRemoteWindow::exited() { return connection_->exited(); }

QCoro::Task<void> NativeRtcPeripheralRemoteWindow::sendModes(bool keyboard, bool mapping, bool mouse) {
  return connection_->sendControl(QStringLiteral("peripheral\tset\t") + flag(keyboard) + QLatin1Char('\t') +
                                  flag(mouse) + QLatin1Char('\t') + flag(mapping));
}

QCoro::Task<void> NativeRtcPeripheralRemoteWindow::close() { return connection_->close(); }

NativeRtcPeripheralViewerLauncher::NativeRtcPeripheralViewerLauncher(QUrl apiBase, std::function<QString()> accessToken,
                                                                     NativeRtcLauncherOptions options)
    : apiBase_(std::move(apiBase)),
      accessToken_(std::move(accessToken)),
      options_(std::move(options)),
      program_(programOr(options_.program, kNativeRtcPeripheralViewerProgram)) {}

NativeRtcPeripheralViewerLauncher::~NativeRtcPeripheralViewerLauncher() = default;

bool NativeRtcPeripheralViewerLauncher::available() const { return QFileInfo::exists(program_); }

const NativeRtcRemoteTransportAdapter& NativeRtcPeripheralViewerLauncher::helper() {
  if (!helper_) {
    std::map<QString, QString> base{{QStringLiteral("M1_DATA_ONLY"), QStringLiteral("1")}};
    for (auto& [name, value] : viewerWindowEnvironment()) base[name] = value;
    helper_ = std::make_unique<NativeRtcRemoteTransportAdapter>(program_, std::move(base), options_.connection);
  }
  return *helper_;
}

QCoro::Task<std::unique_ptr<PeripheralRemoteWindow>> NativeRtcPeripheralViewerLauncher::open(
    DesktopRemoteCredential credential) {
  if (!available()) throw std::logic_error("Peripheral viewer is unavailable");
  native_rtc::NativeRtcLease lease = native_rtc::nativeRtcLease(apiBase_, credential.sessionId, accessToken_);
  std::function<void(const std::string&)> log = peripheralDiagnostics(QProcessEnvironment::systemEnvironment());
  const NativeRtcRemoteTransportAdapter& adapter = helper();
  std::unique_ptr<NativeRtcConnection> connection = co_await adapter.open(std::move(lease), std::move(log));
  co_return std::make_unique<NativeRtcPeripheralRemoteWindow>(std::move(connection));
}

}  // namespace velmora
