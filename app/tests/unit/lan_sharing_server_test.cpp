// The LAN base URL of the heartbeat: the server's port on the preferred LAN address.
#include <gtest/gtest.h>

#include "application/lan_sharing_server.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

using testing_support::awaitTask;

struct FakeServer : LanSharingServer {
  std::optional<std::uint16_t> port = 48200;
  int starts = 0;
  int disposals = 0;
  QCoro::Task<std::optional<std::uint16_t>> start() override {
    ++starts;
    std::optional<std::uint16_t> answer = port;
    co_return answer;
  }
  QCoro::Task<void> close() override { co_return; }
  QCoro::Task<void> dispose() override {
    ++disposals;
    co_return;
  }
};

TEST(LanServerAddress, BaseUrlFromPortAndPreferredAddress) {
  FakeServer server;
  std::vector<LanSystemInterface> nics = {{"eth0", 2, {"192.168.1.20"}}};
  LanInterfaceSelector selector([&] { return nics; }, [] { return std::map<QString, LanAdapterFacts>(); });
  LanServerAddress lan(server, selector);
  EXPECT_EQ(awaitTask(lan.refreshAddress()), "");  // not started
  EXPECT_EQ(awaitTask(lan.start()), "http://192.168.1.20:48200");
  nics = {{"eth0", 2, {"10.0.0.9"}}};
  EXPECT_EQ(awaitTask(lan.refreshAddress()), "http://10.0.0.9:48200");
  nics = {{"docker0", 3, {"172.17.0.1"}}};
  EXPECT_EQ(awaitTask(lan.refreshAddress()), "");  // no address qualifies
  awaitTask(lan.dispose());
  EXPECT_EQ(server.disposals, 1);
  server.port.reset();  // cannot listen
  nics = {{"eth0", 2, {"10.0.0.9"}}};
  EXPECT_EQ(awaitTask(lan.start()), "");
}

}  // namespace
}  // namespace velmora
