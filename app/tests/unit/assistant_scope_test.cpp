#include "domain/session/assistant_scope.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(AssistantScope, StorageKeyEncodesEachPart) {
  struct Case {
    std::string user;
    std::string device;
    std::string key;
  };
  const Case cases[] = {
      {"42", "a-b", "prod:42:a-b"},
      {"a:b", "c", "prod:a%3Ab:c"},
      {"u/1", "d?x=1&y", "prod:u%2F1:d%3Fx%3D1%26y"},
      {"-_.!~*'()", "Az09", "prod:-_.!~*'():Az09"},
      {"张 三", "%", "prod:%E5%BC%A0%20%E4%B8%89:%25"},
      {"", "", "prod::"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AssistantScope("prod", c.user, c.device).storageKey(), c.key) << c.user;
  }
}

TEST(AssistantScope, AccountsWithSeparatorsInTheirIdsNeverShareAKey) {
  AssistantScope a("prod", "a:b", "c");
  AssistantScope b("prod", "a", "b:c");
  EXPECT_NE(a.storageKey(), b.storageKey());
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a == AssistantScope("prod", "a:b", "c"));
}

}  // namespace
}  // namespace velmora
