#pragma once

// The "全部设备" page's sources as the app makes them, against the service stand-in on loopback:
// the viewing controller with its device directory, the screen-picture controller over a real
// picture folder, the wake controller, and the page's model; for the page's screen tests, its
// goldens and its benchmark. Nothing starts a viewer program: the launcher offers none.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QStringList>

#include "application/remote_desktop/desktop_preview_controller.h"
#include "application/remote_desktop/desktop_remote_controller.h"
#include "application/remote_desktop/desktop_wake_controller.h"
#include "application/session/assistant_realtime_gateway.h"
#include "common/temp_dir.h"
#include "core/async.h"
#include "core/clock.h"
#include "data/remote_desktop/desktop_preview_thumbnail_store.h"
#include "data/service/assistant_api.h"
#include "data/session/warehouse_desktop_remote_api.h"
#include "data/storage/user_cache_folder.h"
#include "presentation/remote_desktop/desktop_preview_image_provider.h"
#include "presentation/remote_desktop/desktop_remote_computers_model.h"
#include "service_stand_in/service_stand_in.h"

namespace test_remote_computers {

using nlohmann::ordered_json;
using namespace velmora;

inline constexpr const char* kToken = "token-computers";
inline const QString kScope = QStringLiteral("computers:user:device");

// A computer entry of GET /warehouse/computers.
struct Entry {
  std::int64_t id = 0;
  std::string name;
  std::string platform = "windows";
  std::string status = "online";  // "online" or "offline"
  bool ready = true;              // remote status "ready" with a host key (online only)
  bool prelogin = false;          // offline but up, nobody signed in
  bool saved = false;
  bool wakeable = false;

  ordered_json json() const {
    ordered_json e = {{"id", id},
                      {"device_id", "dev-" + std::to_string(id)},
                      {"platform", platform},
                      {"status", status},
                      {"name", name}};
    if (ready && status == "online") {
      e["remote_status"] = "ready";
      e["remote_public_key"] = "host-key-" + std::to_string(id);
    }
    if (prelogin) e["prelogin_online"] = true;
    if (saved) e["saved"] = true;
    if (wakeable) e["wake_on_lan_mac"] = "aa:bb:cc:dd:ee:0" + std::to_string(id % 10);
    return e;
  }
};

inline ordered_json listOf(const std::vector<Entry>& entries) {
  ordered_json list = ordered_json::array();
  for (const Entry& e : entries) list.push_back(e.json());
  return list;
}

// A screen-like picture of the given size: a title bar and a window on a tinted desk.
inline QByteArray screenPng(int seed, int width = 640, int height = 360) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(QColor::fromHsv((seed * 47) % 360, 60, 200));
  QPainter painter(&image);
  painter.fillRect(0, 0, width, height / 12, QColor::fromHsv((seed * 47 + 120) % 360, 140, 120));
  painter.fillRect(width / 8, height / 5, width / 2, height / 2, Qt::white);
  painter.setPen(QColor(60, 60, 60));
  for (int line = 0; line < 12; ++line) {
    painter.drawLine(width / 8 + 10, height / 5 + 12 + line * (height / 30), width / 8 + width / 3,
                     height / 5 + 12 + line * (height / 30));
  }
  painter.end();
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return buffer.data();
}

// Offers no viewer program: the page never starts a session.
struct NoViewerLauncher : DesktopRemoteWindowLauncher {
  bool available() const override { return false; }
  bool supports(const DesktopRemoteComputer&) const override { return false; }
  QCoro::Task<std::unique_ptr<DesktopRemoteWindow>> open(DesktopRemoteComputer, DesktopRemoteCredential,
                                                         std::optional<DesktopCodecFallback>,
                                                         DesktopRemotePreferences) override {
    throw DesktopRemoteFailure("no viewer");
    co_return std::unique_ptr<DesktopRemoteWindow>();
  }
};

// The account socket is not needed to list computers.
struct QuietRealtime : RealtimeEventGateway {
  Broadcast<RealtimeEvent> stream;
  Broadcast<RealtimeConnectionState> states;
  Broadcast<RealtimeEvent>& events() override { return stream; }
  Broadcast<RealtimeConnectionState>& connectionStates() override { return states; }
  void connect() override {}
  void disconnect() override {}
};

class RemoteComputersRig {
 public:
  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  testing_support::TempDir dir{"velmora-computers"};
  std::filesystem::path base = dir / "device-previews";
  std::filesystem::path account = base / accountFolderName(kScope);
  NoViewerLauncher launcher;
  QuietRealtime realtime;
  std::unique_ptr<DesktopPreviewController> previews;
  std::unique_ptr<DesktopRemoteController> remote;
  std::unique_ptr<DesktopWakeController> wake;
  std::shared_ptr<DesktopPreviewImages> images = std::make_shared<DesktopPreviewImages>();
  std::unique_ptr<DesktopRemoteComputersModel> model;
  QStringList notices;
  std::vector<std::int64_t> opened;

  // False (with the reason) when the stand-in cannot start.
  bool start(QString* error = nullptr) {
    if (!standIn.start(0, error)) return false;
    standIn.addAccount({"1", "pw", kToken, ordered_json{{"id", 7}}});
    api = std::make_unique<AssistantApi>([] {}, [] { return QString::fromUtf8(kToken); },
                                         ServiceConfig(standIn.apiBase(), standIn.caCertificates()));
    api->bindSession(kToken);
    std::filesystem::create_directories(account);
    previews = std::make_unique<DesktopPreviewController>(std::make_shared<DesktopPreviewThumbnailStore>(base));
    previews->bind(kScope);
    AssistantApi* service = api.get();
    auto calls = [service] { return std::make_shared<WarehouseDesktopRemoteApi>(service->httpClient(), false, false); };
    DesktopPreviewController* pictures = previews.get();
    remote = std::make_unique<DesktopRemoteController>(
        [calls]() -> std::shared_ptr<DesktopRemoteSessionApi> { return calls(); },
        [calls]() -> std::unique_ptr<DesktopRemoteApi> {
          return std::make_unique<WarehouseDesktopRemoteApi>(*calls());
        },
        [] { return std::string("this-computer"); }, launcher,
        [this, pictures](const std::vector<DesktopRemoteComputer>& list) {
          if (wake) wake->reconcileDevices(list);
          detach(pictures->load(list));
        },
        nullptr, [] { return DesktopRemotePreferences{}; }, realtime, Clock::instance());
    DesktopRemoteController* viewer = remote.get();
    wake = std::make_unique<DesktopWakeController>([viewer] { return viewer->computers(); },
                                                   [calls]() -> std::unique_ptr<DesktopWakeGateway> {
                                                     return std::make_unique<WarehouseDesktopRemoteApi>(*calls());
                                                   },
                                                   [viewer]() -> QCoro::Task<void> { return viewer->refresh(true); },
                                                   Clock::instance());
    return true;
  }

  void makeModel() {
    DesktopRemoteComputersSources s;
    s.viewer = remote.get();
    s.directory = &remote->devices();
    s.previews = previews.get();
    s.images = images;
    s.wake = wake.get();
    s.open = [this](const DesktopRemoteComputer& c) { opened.push_back(c.id); };
    s.notice = [this](const QString& text) { notices << text; };
    model = std::make_unique<DesktopRemoteComputersModel>(std::move(s));
  }

  void setComputers(const std::vector<Entry>& entries) {
    standIn.setComputers(QString::fromUtf8(kToken), listOf(entries));
  }
  void storePicture(std::int64_t id, const QByteArray& png) {
    QFile file(QString::fromStdString((account / (std::to_string(id) + ".png")).string()));
    file.open(QIODevice::WriteOnly);
    file.write(png);
  }

  // Requests to one computer's paths ("/api/v1/warehouse/computers/<id>…").
  std::vector<stand_in::RecordedRequest> requestsTo(const QString& path) const { return standIn.requestsTo(path); }

  // The model and the page go first; then the controllers, as the runtime ends them.
  void stop() {
    model.reset();
    if (remote) remote->dispose();
    if (wake) wake->dispose();
    if (previews) previews->dispose();
  }
  ~RemoteComputersRig() { stop(); }
};

}  // namespace test_remote_computers
