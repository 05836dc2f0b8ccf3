#include "presentation/remote_desktop/peripheral_input_look.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

DesktopRemoteComputer computer(int64_t id, std::string deviceId, std::string platform = "macos") {
  DesktopRemoteComputer c;
  c.id = id;
  c.name = "PC-" + std::to_string(id);
  c.deviceId = std::move(deviceId);
  c.platform = std::move(platform);
  c.peripheralKeyboard = c.peripheralMouse = true;
  return c;
}

PeripheralInputSnapshot idle() {
  PeripheralInputSnapshot s;
  s.available = true;
  return s;
}

// The pads of computer 5 for what runs: "K" keyboard enabled, "M" mouse enabled, "-" locked.
std::string pads(const PeripheralInputLook& look) {
  return std::string(look.keyboardEnabled ? "K" : "-") + (look.mouseEnabled ? "M" : "-");
}

TEST(PeripheralInputLook, PadsLockWhileAnotherComputerHoldsStartsOrEndsASession) {
  const auto mac = computer(5, "mac-5"), other = computer(6, "pc-6", "windows");
  struct Case {
    const char* name;
    std::function<void(PeripheralInputSnapshot&, DesktopRemoteComputer&, bool&)> set;
    std::string pads;
  };
  const std::vector<Case> cases = {
      {"nothing runs", [](auto&, auto&, bool&) {}, "KM"},
      {"viewing", [](auto&, auto&, bool& viewing) { viewing = true; }, "--"},
      {"waiting for login", [](auto&, auto& c, bool&) { c.waitingForLogin = true; }, "--"},
      {"no program", [](auto& s, auto&, bool&) { s.available = false; }, "--"},
      {"no keyboard lent", [](auto&, auto& c, bool&) { c.peripheralKeyboard = false; }, "-M"},
      {"another connecting",
       [&](auto& s, auto&, bool&) {
         s.target = other;
         s.connecting = s.keyboardRequested = true;
       },
       "--"},
      {"another stopping",
       [&](auto& s, auto&, bool&) {
         s.target = other;
         s.stopping = true;
       },
       "--"},
      {"another running",
       [&](auto& s, auto&, bool&) {
         s.target = other;
         s.hasWindow = s.mouseRequested = true;
       },
       "--"},
      // The pad being borrowed cancels the start; the other waits for the session.
      {"connecting here",
       [&](auto& s, auto&, bool&) {
         s.target = mac;
         s.connecting = s.keyboardRequested = true;
       },
       "K-"},
      {"running here",
       [&](auto& s, auto&, bool&) {
         s.target = mac;
         s.hasWindow = s.keyboardRequested = true;
       },
       "KM"},
      // The same computer by its list id when it has no device id.
      {"another id, no device ids",
       [&](auto& s, auto& c, bool&) {
         c.deviceId.clear();
         DesktopRemoteComputer t = computer(7, "");
         s.target = t;
         s.hasWindow = true;
       },
       "--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeripheralInputSnapshot s = idle();
    DesktopRemoteComputer shown = mac;
    bool viewing = false;
    c.set(s, shown, viewing);
    EXPECT_EQ(pads(PeripheralInputLook::of(shown, s, viewing)), c.pads);
  }
}

TEST(PeripheralInputLook, TheMappingPadAndTheStatusLineFollowTheSession) {
  const auto mac = computer(5, "mac-5"), pc = computer(6, "pc-6", "windows");
  PeripheralInputSnapshot s = idle();
  s.target = mac;
  s.connecting = s.keyboardRequested = true;
  s.supportsMapping = true;
  PeripheralInputLook look = PeripheralInputLook::of(mac, s, false);
  EXPECT_EQ(look.status, QStringLiteral("正在连接"));
  EXPECT_TRUE(look.showMapping);
  EXPECT_FALSE(look.mappingEnabled);  // not while connecting
  EXPECT_TRUE(look.keyboardSelected);
  EXPECT_FALSE(look.mouseSelected);

  s.connecting = false;
  s.hasWindow = s.keyboardActive = true;
  s.mappingEnabled = true;
  look = PeripheralInputLook::of(mac, s, false);
  EXPECT_EQ(look.status, QStringLiteral("调用中"));
  EXPECT_TRUE(look.mappingEnabled);
  EXPECT_TRUE(look.mappingSelected);
  s.rttMs = 12;
  EXPECT_EQ(PeripheralInputLook::of(mac, s, false).status, QStringLiteral("调用中 · 12 ms"));
  // Another computer's block says nothing of this session.
  EXPECT_EQ(PeripheralInputLook::of(pc, s, false).status, QString());
  EXPECT_FALSE(PeripheralInputLook::of(pc, s, false).keyboardSelected);

  // A Windows target, or the mouse alone: no mapping pad.
  s.target = pc;
  s.supportsMapping = false;
  EXPECT_FALSE(PeripheralInputLook::of(pc, s, false).showMapping);
  s.target = mac;
  s.supportsMapping = true;
  s.keyboardRequested = false;
  s.mouseRequested = true;
  EXPECT_FALSE(PeripheralInputLook::of(mac, s, false).showMapping);
  // Requested but not yet active: no status.
  s.keyboardActive = s.mouseActive = false;
  EXPECT_EQ(PeripheralInputLook::of(mac, s, false).status, QString());
}

}  // namespace
}  // namespace velmora
