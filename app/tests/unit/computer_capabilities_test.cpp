// The capability words of the computer heartbeat: a word for each wired road, in the fixed
// order, and the remote-host words from the host's facts.
#include "domain/sharing/computer_capabilities.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using R = ServedRoad;

TEST(CapabilityWords, EachWiredRoadBringsItsWordInItsPlace) {
  CapabilityFacts facts;
  facts.lanBaseUrl = QStringLiteral("http://192.168.1.20:48200");
  facts.inboxWord = QStringLiteral("device_inbox_overlap_v1");
  CapabilityFacts noLan = facts;
  noLan.lanBaseUrl.clear();
  CapabilityFacts noInbox = facts;
  noInbox.inboxWord.reset();
  struct Case {
    const char* name;
    ServedRoads roads;
    CapabilityFacts facts;
    QStringList words;
  };
  const std::vector<Case> cases = {
      {"nothing wired", {}, facts, {}},
      {"LAN archives alone", {R::lanArchive}, facts, {"lan_archive_v1"}},
      {"LAN archives without a LAN address", {R::lanArchive}, noLan, {}},
      {"thumbnails join before the LAN archives",
       {R::lanArchive, R::fileThumbnail},
       facts,
       {"file_thumbnail_v1", "lan_archive_v1"}},
      {"the inbox says which word",
       {R::deviceInbox, R::lanArchive},
       facts,
       {"device_inbox_overlap_v1", "lan_archive_v1"}},
      {"an inbox that answers nothing", {R::deviceInbox}, noInbox, {}},
      {"an inbox answer without the inbox wired", {R::p2pRange}, facts, {"p2p_range_v1"}},
      {"every road",
       ServedRoads::all(),
       facts,
       {"shared_file_pull_v1", "p2p_archive_v1", "device_inbox_overlap_v1", "file_thumbnail_v1",
        "remote_delete_entry_v1", "p2p_range_v1", "lan_archive_v1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capabilityWords(c.roads, c.facts), c.words) << c.name;
  }
}

TEST(CapabilityWords, RemoteHostWordsFollowTheRoadsAndTheRetryDropsThem) {
  CapabilityFacts facts;
  facts.lanBaseUrl = QStringLiteral("http://192.168.1.20:48200");
  facts.remote = RemoteHostCapabilities{true, true, false, true, true, true, std::nullopt};
  facts.peripheralWords = true;
  const QStringList words = capabilityWords({R::lanArchive}, facts);
  EXPECT_EQ(words, (QStringList{"lan_archive_v1", "host_helper", "screen_capture", "input_monitoring",
                                "native_rtc_host", "peripheral_keyboard", "peripheral_mouse"}));
  QStringList basic;
  for (const QString& word : words) {
    if (isBasicCapability(word)) basic << word;
  }
  EXPECT_EQ(basic, QStringList{"lan_archive_v1"});
  facts.peripheralWords = false;
  EXPECT_EQ(capabilityWords({}, facts),
            (QStringList{"host_helper", "screen_capture", "input_monitoring", "native_rtc_host"}));
}

}  // namespace
}  // namespace velmora
