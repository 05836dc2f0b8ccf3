#include "data/storage/secure_assistant_store.h"

#include <gtest/gtest.h>

#include "channels/argument_reader.h"
#include "common/temp_dir.h"
#include "data/storage/preferences_store.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

using channels::EncodableValue;
using channels::MethodCall;
using channels::MethodResult;
using testing_support::awaitTask;

// The window host's end of the security channel, scripted by the test.
class SecureAssistantStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> r) {
      seen.push_back(call.method + " " + channels::readString(call.arguments, "key") + " " +
                     channels::readString(call.arguments, "value"));
      preferenceSeenByHost = preferences->contains("prod:auth_token");
      answer(call, *r);
    });
  }

  testing_support::TempDir dir;
  std::unique_ptr<PreferencesStore> preferences =
      PreferencesStore::open(QString::fromStdString((dir / "prefs.json").string()));
  channels::InProcessMessenger messenger;
  channels::MethodChannel host{messenger.hostSide(), SecureAssistantStore::kChannel};
  SecureAssistantStore store{*preferences, messenger.appSide()};
  std::function<void(const MethodCall&, MethodResult&)> answer = [](const MethodCall&, MethodResult& r) {
    r.success();
  };
  std::vector<std::string> seen;
  bool preferenceSeenByHost = true;
};

TEST_F(SecureAssistantStoreTest, CallsCarryTheKeyAndValueMap) {
  answer = [](const MethodCall& call, MethodResult& r) {
    if (call.method == "readSecret") {
      r.success(EncodableValue(std::string("stored")));
    } else {
      r.success();
    }
  };
  awaitTask(store.writeSecret("prod:auth_token", "tok"));
  EXPECT_EQ(awaitTask(store.readSecret("prod:auth_token")), std::optional<std::string>("stored"));
  awaitTask(store.deleteSecret("prod:auth_token"));
  EXPECT_EQ(seen, (std::vector<std::string>{"writeSecret prod:auth_token tok", "readSecret prod:auth_token ",
                                            "deleteSecret prod:auth_token "}));
}

TEST_F(SecureAssistantStoreTest, NullReplyMeansNoSecret) {
  answer = [](const MethodCall&, MethodResult& r) { r.success(); };
  EXPECT_EQ(awaitTask(store.readSecret("missing")), std::nullopt);
}

TEST_F(SecureAssistantStoreTest, NonTextReplyFailsInsteadOfGuessing) {
  answer = [](const MethodCall&, MethodResult& r) { r.success(EncodableValue(int32_t{7})); };
  EXPECT_THROW(awaitTask(store.readSecret("k")), std::runtime_error);
}

TEST_F(SecureAssistantStoreTest, DeleteRemovesThePlainEntryFirst) {
  ASSERT_TRUE(preferences->setString("prod:auth_token", "plain"));
  awaitTask(store.deleteSecret("prod:auth_token"));
  EXPECT_FALSE(preferenceSeenByHost);
  EXPECT_FALSE(preferences->contains("prod:auth_token"));
}

TEST_F(SecureAssistantStoreTest, HostErrorsPassUnchanged) {
  answer = [](const MethodCall&, MethodResult& r) {
    r.error("secure_store_failed", "Cannot write Windows credentials");
  };
  try {
    awaitTask(store.writeSecret("k", "v"));
    FAIL() << "no error";
  } catch (const channels::PlatformException& e) {
    EXPECT_EQ(e.code(), "secure_store_failed");
    EXPECT_EQ(e.message(), "Cannot write Windows credentials");
  }
}

TEST(SecureAssistantStoreMissingChannel, FailsAsMissingPlugin) {
  testing_support::TempDir dir;
  auto preferences = PreferencesStore::open(QString::fromStdString((dir / "p.json").string()));
  channels::InProcessMessenger messenger;
  SecureAssistantStore store(*preferences, messenger.appSide());
  EXPECT_THROW(awaitTask(store.readSecret("k")), channels::MissingPluginException);
  EXPECT_THROW(awaitTask(store.writeSecret("k", "v")), channels::MissingPluginException);
  EXPECT_THROW(awaitTask(store.deleteSecret("k")), channels::MissingPluginException);
}

}  // namespace
}  // namespace velmora
