#include "domain/session/realtime_event.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(RealtimeEvent, DecodesTheEnvelopeAndRefusesEverythingElse) {
  struct Case {
    const char* message;
    bool decodes;
    const char* id;
    const char* type;
  };
  std::vector<Case> cases = {
      {R"({"event_id":"e1","type":"warehouse_shared_changed","payload":{"a":1},"created_at":"x"})", true, "e1",
       "warehouse_shared_changed"},
      {R"({"type":"t"})", true, "", "t"},
      {R"({"event_id":"e2"})", true, "e2", ""},
      {R"({})", true, "", ""},
      {R"({"event_id":7,"type":"t"})", false, "", ""},
      {R"({"event_id":"e","type":null})", false, "", ""},
      {R"([{"type":"t"}])", false, "", ""},
      {R"("text")", false, "", ""},
      {R"({"type":"t")", false, "", ""},
      {"", false, "", ""},
      {"\xff\xfe", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto event = RealtimeEvent::tryDecode(std::string(c.message));
    ASSERT_EQ(event.has_value(), c.decodes);
    if (!event) continue;
    EXPECT_EQ(event->eventId, c.id);
    EXPECT_EQ(event->type, c.type);
  }
  auto deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(RealtimeEvent::tryDecode(deep).has_value());
}

TEST(RealtimeEvent, WarehousePayloadIsTheInnerObject) {
  auto event = RealtimeEvent::tryDecode(std::string(R"({"type":"t","payload":{"device_id":"d","payload":{"id":5}}})"));
  ASSERT_TRUE(event);
  auto inner = warehouseEventPayload(*event);
  ASSERT_TRUE(inner);
  EXPECT_EQ((*inner)["id"], 5);
  for (const char* m :
       {R"({"type":"t","payload":{"payload":[1]}})", R"({"type":"t","payload":3})", R"({"type":"t"})"}) {
    auto e = RealtimeEvent::tryDecode(std::string(m));
    ASSERT_TRUE(e);
    EXPECT_FALSE(warehouseEventPayload(*e)) << m;
  }
}

TEST(SeenEventIds, KeepsTheLastFiveHundred) {
  SeenEventIds seen(500);
  EXPECT_TRUE(seen.remember("a"));
  EXPECT_FALSE(seen.remember("a"));
  for (int i = 0; i < 499; ++i) seen.remember(QString::number(i));
  EXPECT_FALSE(seen.remember("a"));  // still among the last 500
  seen.remember("one more");
  EXPECT_TRUE(seen.remember("a"));  // forgotten, accepted again
  EXPECT_EQ(seen.size(), 500u);
  seen.clear();
  EXPECT_TRUE(seen.remember("0"));
}

}  // namespace
}  // namespace velmora
