#pragma once

// Stand-ins for the controllers the workspace shows but the runtime does not build yet: each
// holds the state a test sets and records the calls it gets.
#include <QString>
#include <QStringList>

#include "application/inbox/receive_folder_settings.h"
#include "application/remote_desktop/desktop_remote_controllers.h"
#include "application/thumbnails/thumbnail_cache_setting.h"

namespace test_workspace {

using namespace velmora;

class Viewer : public DesktopViewerSession {
 public:
  DesktopRemotePhase phaseNow = DesktopRemotePhase::idle;
  std::optional<DesktopRemoteComputer> active;
  std::optional<QString> message;
  bool connectable = true;
  QStringList calls;

  DesktopRemotePhase phase() const override { return phaseNow; }
  std::optional<DesktopRemoteComputer> activeComputer() const override { return active; }
  bool canConnectDesktop(const DesktopRemoteComputer&) const override { return connectable; }
  void connect(const DesktopRemoteComputer& c) override { calls << "connect " + QString::fromStdString(c.name); }
  void stop() override { calls << "stop"; }
  std::optional<QString> messageFor(const DesktopRemoteComputer&) const override { return message; }
  void clearMessage() override {
    if (!message) return;
    message.reset();
    emit changed();
  }
  void set(DesktopRemotePhase p, std::optional<DesktopRemoteComputer> c) {
    phaseNow = p;
    active = std::move(c);
    emit changed();
  }
};

class Peripheral : public PeripheralInputSession {
 public:
  bool busy = false;
  std::optional<DesktopRemoteComputer> borrowed;
  bool keyboard = false;
  int cleared = 0;
  bool engaged() const override { return busy; }
  std::optional<DesktopRemoteComputer> target() const override { return borrowed; }
  bool keyboardActive() const override { return keyboard; }
  bool mouseActive() const override { return false; }
  std::optional<QString> messageFor(const DesktopRemoteComputer&) const override { return std::nullopt; }
  void clearMessage() override { ++cleared; }
  PeripheralInputSnapshot state;
  QStringList calls;
  PeripheralInputSnapshot snapshot(const DesktopRemoteComputer&) const override {
    PeripheralInputSnapshot s = state;
    s.target = borrowed;
    s.keyboardActive = keyboard;
    return s;
  }
  void pressKeyboard(const DesktopRemoteComputer& c, bool on) override {
    calls << QStringLiteral("keyboard %1 %2").arg(QString::fromStdString(c.name)).arg(on);
  }
  void pressMouse(const DesktopRemoteComputer& c, bool on) override {
    calls << QStringLiteral("mouse %1 %2").arg(QString::fromStdString(c.name)).arg(on);
  }
  void pressModifierMapping(bool on) override { calls << QStringLiteral("mapping %1").arg(on); }
};

class Quality : public DesktopRemoteQualitySetting {
 public:
  RemoteQuality value = RemoteQuality::balanced;
  bool busy = false;
  RemoteQuality quality() const override { return value; }
  bool saving() const override { return busy; }
  void saveQuality(RemoteQuality q) override {
    value = q;
    emit changed();
  }
};

class Folder : public FolderPreferenceSetting {
 public:
  QString defaultPath;
  QString custom;
  bool editing = false;
  QString error;
  QString shownPath() const override { return custom.isEmpty() ? defaultPath : custom; }
  bool isCustom() const override { return !custom.isEmpty(); }
  bool busy() const override { return editing; }
  QString lastError() const override { return error; }
  void chooseFolder() override {
    editing = true;
    emit changed();
  }
  void resetFolder() override {
    custom.clear();
    emit changed();
  }
  void update() { emit changed(); }
};

class Inbox : public DeviceInboxStatus {
 public:
  InboxAvailability state = InboxAvailability::available;
  Broadcast<UploadReceipt> stream;
  InboxAvailability availability() const override { return state; }
  Broadcast<UploadReceipt>& receipts() override { return stream; }
  void set(InboxAvailability a) {
    state = a;
    emit changed();
  }
};

class Thumbnails : public ThumbnailCacheClearer {
 public:
  bool running = false;
  QString message;
  bool clearing() const override { return running; }
  QString statusMessage() const override { return message; }
  void clear() override {
    running = true;
    message.clear();
    emit changed();
  }
  void finish() {
    running = false;
    message = QStringLiteral("已清除文件缩略图缓存");
    emit changed();
  }
};

}  // namespace test_workspace
