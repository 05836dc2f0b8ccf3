// A host that installs its own library log subscriber before its first player: the library keeps
// it, the records go to the host, and the diagnostics package's log stays empty. The subscriber
// is process-wide, so this is a test program of its own; every case installs it before it makes
// a player.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "player_host.h"

namespace {
namespace diagnostics_host_log {

using namespace player_host;
using PS = pl::PlaybackState;

// Before any player of this process: whether the host's counter is the library's subscriber.
bool host_subscriber_first() {
  static const bool installed = install_log_counter();
  return installed;
}

void expect_no_logs(Player& p, const char* when) {
  EXPECT_EQ(p.export_diagnostics().logs, std::vector<std::string>{}) << when;
  auto text = p.export_diagnostics_json();
  ASSERT_TRUE(std::holds_alternative<std::string>(text)) << when;
  const auto& json = std::get<std::string>(text);
  EXPECT_NE(json.find("\n  \"logs\": []\n}"), std::string::npos) << when << ": " << json;
  EXPECT_EQ(nlohmann::json::parse(json)["logs"], nlohmann::json::array()) << when;
}

TEST(HostLogSubscriber, InstalledBeforeTheFirstPlayerEveryReportsLogIsEmpty) {
  ASSERT_TRUE(host_subscriber_first());
  RecordingListener la, lb;
  auto a = Player::create(la);
  auto b = Player::create(lb);
  expect_no_logs(a, "after new");

  const uint64_t counted = log_lines_counted();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(log_line(1, "zandrel::host_log_test", "to the host", {int_field("i", i)}), "");
  EXPECT_GE(log_lines_counted(), counted + 10);  // the host's subscriber took them
  expect_no_logs(a, "after host-visible records");
  expect_no_logs(b, "the other player");

  // A load logs from the player's own threads; still nothing reaches the ring.
  ASSERT_EQ(describe(a.load(mp4_fixture().string())), "none");
  ASSERT_TRUE(la.wait_state(PS::Ready)) << joined(la.described());
  EXPECT_TRUE(a.export_diagnostics().media_info.has_value());
  expect_no_logs(a, "when ready");
  const size_t before_stop = la.events().size();
  a.stop();
  ASSERT_TRUE(la.wait_state(PS::Idle, before_stop));
  expect_no_logs(a, "after stop");
  expect_no_logs(b, "the other player at the end");
}

}  // namespace diagnostics_host_log
}  // namespace
