#include "data/session/local_session_store.h"

#include <gtest/gtest.h>
#include <map>
#include <set>

#include <QRegularExpression>
#include <QString>

#include "common/temp_dir.h"
#include "data/storage/preferences_store.h"
#include "data/storage/secure_assistant_store.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

using testing_support::awaitTask;

// A secret store whose calls stay open until the test releases them, so that order and
// overlap of the token writes can be seen.
class GatedSecretStore : public AssistantSecretStore {
 public:
  struct Call {
    std::string what;  // "write <key>=<value>" or "delete <key>"
    Completer<> gate;
    bool fail = false;
  };

  QCoro::Task<void> writeSecret(std::string key, std::string value) override {
    co_await run("write " + key + "=" + value);
    secrets[key] = value;
  }
  QCoro::Task<std::optional<std::string>> readSecret(std::string key) override {
    auto it = secrets.find(key);
    if (it == secrets.end()) co_return std::nullopt;
    co_return it->second;
  }
  QCoro::Task<void> deleteSecret(std::string key) override {
    co_await run("delete " + key);
    secrets.erase(key);
  }

  QCoro::Task<void> run(std::string what) {
    calls.push_back(Call{what, Completer<>{}, failNext});
    failNext = false;
    Completer<> gate = calls.back().gate;
    bool fail = calls.back().fail;
    ++running;
    maxRunning = std::max(maxRunning, running);
    co_await gate;
    --running;
    if (fail) throw std::runtime_error("store refused " + what);
  }
  void releaseAll() {
    // Releasing may queue the next call; keep going until every call has been let through.
    for (size_t i = 0; i < calls.size(); ++i) {
      Completer<> gate = calls[i].gate;
      gate.complete();
    }
  }

  std::map<std::string, std::string> secrets;
  std::vector<Call> calls;
  bool failNext = false;
  int running = 0;
  int maxRunning = 0;
};

ComputerNameSource names(std::map<std::string, std::string> env, std::string host = "") {
  return ComputerNameSource{[env](const std::string& name) -> std::optional<std::string> {
                              auto it = env.find(name);
                              if (it == env.end()) return std::nullopt;
                              return it->second;
                            },
                            [host] { return host; }};
}

class LocalSessionStoreTest : public ::testing::Test {
 protected:
  QString path() const { return QString::fromStdString((dir / "prefs.json").string()); }
  testing_support::TempDir dir;
  std::unique_ptr<PreferencesStore> preferences = PreferencesStore::open(path());
  GatedSecretStore secrets;
  LocalSessionStore store{*preferences, secrets, names({})};
};

TEST_F(LocalSessionStoreTest, DeviceIdIsCreatedOnceAndKept) {
  std::string first = awaitTask(store.deviceId());
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                  .match(QString::fromStdString(first))
                  .hasMatch())
      << first;
  EXPECT_EQ(awaitTask(store.deviceId()), first);
  // Kept on disk: a new run of the app finds the same id.
  auto reopened = PreferencesStore::open(path());
  LocalSessionStore again(*reopened, secrets, names({}));
  EXPECT_EQ(awaitTask(again.deviceId()), first);
}

TEST_F(LocalSessionStoreTest, EmptyStoredDeviceIdIsReplaced) {
  ASSERT_TRUE(preferences->setString(LocalSessionStore::kDeviceIdKey, ""));
  std::string id = awaitTask(store.deviceId());
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(preferences->getString(LocalSessionStore::kDeviceIdKey), id);
}

TEST(LocalSessionStoreFailures, UnstorablePreferencesFailTheCall) {
  testing_support::TempDir dir;
  testing_support::writeFile(dir / "blocked", "x");  // a file where the folder should be
  auto preferences = PreferencesStore::open(QString::fromStdString((dir / "blocked/prefs.json").string()));
  GatedSecretStore secrets;
  LocalSessionStore store(*preferences, secrets, names({}));
  EXPECT_THROW(awaitTask(store.deviceId()), SessionStoreError);
  EXPECT_THROW(awaitTask(store.rememberPhone("13800000000")), SessionStoreError);
  EXPECT_THROW(awaitTask(store.setCloudRelay(AssistantScope("prod", "1", "d"), false)), SessionStoreError);
}

TEST(RandomUuid, DistinctVersion4Values) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = randomUuidV4();
    ASSERT_EQ(id[14], '4');
    ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(LocalSessionStoreTest, ReadTokenRemovesStalePlainEntries) {
  ASSERT_TRUE(preferences->setString("auth_token", "old-plain"));
  ASSERT_TRUE(preferences->setString("lan_access_token", "old-lan"));
  EXPECT_EQ(awaitTask(store.readToken()), std::nullopt);
  EXPECT_FALSE(preferences->contains("auth_token"));
  EXPECT_FALSE(preferences->contains("lan_access_token"));
  secrets.secrets[LocalSessionStore::kTokenKey] = "tok";
  EXPECT_EQ(awaitTask(store.readToken()), std::optional<std::string>("tok"));
}

TEST_F(LocalSessionStoreTest, TokenOperationsReachTheStoreOneAfterAnotherInCallOrder) {
  auto write = store.writeToken("t1");
  auto remove = store.deleteToken();
  auto rewrite = store.writeToken("t2");
  // Only the first has started; the others wait for it.
  ASSERT_EQ(secrets.calls.size(), 1u);
  EXPECT_EQ(secrets.calls[0].what, "write prod:auth_token=t1");
  secrets.calls[0].gate.complete();
  ASSERT_TRUE(testing_support::spinUntil([&] { return secrets.calls.size() == 2; }));
  EXPECT_EQ(secrets.calls[1].what, "delete prod:auth_token");
  EXPECT_EQ(secrets.secrets.count("prod:auth_token"), 1u);
  secrets.calls[1].gate.complete();
  ASSERT_TRUE(testing_support::spinUntil([&] { return secrets.calls.size() == 3; }));
  EXPECT_EQ(secrets.calls[2].what, "write prod:auth_token=t2");
  secrets.calls[2].gate.complete();
  awaitTask(std::move(write));
  awaitTask(std::move(remove));
  awaitTask(std::move(rewrite));
  EXPECT_EQ(secrets.maxRunning, 1);
  EXPECT_EQ(secrets.secrets["prod:auth_token"], "t2");
}

TEST_F(LocalSessionStoreTest, WriteThenDeleteLeavesNoTokenEvenWhenNobodyWaits) {
  {
    // Callers that drop their results still get their operations run, in order.
    auto dropWrite = store.writeToken("secret");
    auto dropDelete = store.deleteToken();
  }
  secrets.releaseAll();
  ASSERT_TRUE(testing_support::spinUntil([&] {
    secrets.releaseAll();
    return secrets.calls.size() == 2 && secrets.running == 0;
  }));
  EXPECT_EQ(secrets.secrets.count("prod:auth_token"), 0u);
  EXPECT_EQ(secrets.calls[0].what, "write prod:auth_token=secret");
  EXPECT_EQ(secrets.calls[1].what, "delete prod:auth_token");
}

TEST_F(LocalSessionStoreTest, FailedTokenWriteFailsItsCallerOnlyAndTheChainGoesOn) {
  secrets.failNext = true;
  auto write = store.writeToken("t1");
  auto remove = store.deleteToken();
  secrets.calls[0].gate.complete();
  EXPECT_THROW(awaitTask(std::move(write)), std::runtime_error);
  ASSERT_TRUE(testing_support::spinUntil([&] { return secrets.calls.size() == 2; }));
  secrets.calls[1].gate.complete();
  EXPECT_NO_THROW(awaitTask(std::move(remove)));
}

TEST_F(LocalSessionStoreTest, LastPhoneIsTrimmedAndEmptyWhenNone) {
  EXPECT_EQ(awaitTask(store.lastPhone()), "");
  awaitTask(store.rememberPhone("  13800000000 \n"));
  EXPECT_EQ(awaitTask(store.lastPhone()), "13800000000");
  EXPECT_EQ(preferences->getString(LocalSessionStore::kLastPhoneKey), "13800000000");
}

TEST_F(LocalSessionStoreTest, CloudRelayIsOnUntilSetAndKeptPerAccount) {
  AssistantScope alice("prod", "1", "dev-1");
  AssistantScope bob("prod", "2", "dev-1");
  EXPECT_TRUE(awaitTask(store.cloudRelay(alice)));
  awaitTask(store.setCloudRelay(alice, false));
  EXPECT_FALSE(awaitTask(store.cloudRelay(alice)));
  EXPECT_TRUE(awaitTask(store.cloudRelay(bob)));
  EXPECT_EQ(preferences->getBool("cloud-relay:prod:1:dev-1"), std::optional<bool>(false));
}

TEST(LocalSessionStoreName, DeviceNameFromEnvironmentThenHostName) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string host;
    std::string name;
  };
  const Case cases[] = {
      {{{"COMPUTERNAME", " DESK-1 "}, {"HOSTNAME", "other"}}, "machine", "DESK-1"},
      // Set but blank: the fallback, without asking HOSTNAME or the machine.
      {{{"COMPUTERNAME", "   "}, {"HOSTNAME", "other"}}, "machine", "电脑"},
      {{{"HOSTNAME", "\tbox\n"}}, "machine", "box"},
      {{}, " studio ", "studio"},
      {{}, "", "电脑"},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    auto preferences = PreferencesStore::open(QString::fromStdString((dir / "prefs.json").string()));
    GatedSecretStore secrets;
    LocalSessionStore store(*preferences, secrets, names(c.env, c.host));
    EXPECT_EQ(awaitTask(store.deviceName()), c.name);
  }
}

}  // namespace
}  // namespace velmora
