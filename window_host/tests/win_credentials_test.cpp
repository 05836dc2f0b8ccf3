#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QStringList>
#include <QThread>
#include <QUuid>

#include "channels/method_channel.h"
#include "common/child_process.h"
#include "common/temp_dir.h"
#include "data/remote_desktop/remote_host_identity.h"
#include "data/session/local_session_store.h"
#include "data/storage/preferences_store.h"
#include "data/storage/secure_assistant_store.h"
#include "qt_test_support.h"
#include "quilt_window.h"
#include "win_credentials.h"

namespace velmora::host {
namespace {

using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodResponse;
using testing_support::awaitTask;
using testing_support::ChildProcess;
using Kind = MethodResponse::Kind;

constexpr int kCallTimeoutMs = 30000;

EncodableValue args(std::initializer_list<std::pair<const char*, EncodableValue>> members) {
  EncodableMap map;
  for (const auto& [k, v] : members) map.emplace_back(EncodableValue(k), v);
  return EncodableValue(std::move(map));
}

QCoro::Task<MethodResponse> respond(channels::MethodChannel* channel, std::string method, EncodableValue arguments) {
  co_return co_await channel->respond(std::move(method), std::move(arguments));
}

std::string uniqueKey(const char* name) {
  return std::string("test-") + name + "-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

// The app's end of the channel over an in-process messenger, the host's end on `vault`.
class ChannelHarness {
 public:
  explicit ChannelHarness(std::shared_ptr<CredentialVault> vault) {
    RegisterAssistantCredentials(messenger.hostSide(), std::move(vault));
  }
  MethodResponse call(const std::string& method, EncodableValue arguments = {}) {
    return awaitTask(respond(&app, method, std::move(arguments)), kCallTimeoutMs);
  }
  channels::InProcessMessenger messenger;
  channels::MethodChannel app{messenger.appSide(), "com.velmora.desktop/security"};
};

void expectError(const MethodResponse& r, const std::string& code, const std::string& message) {
  ASSERT_EQ(r.kind, Kind::kError);
  EXPECT_EQ(r.error.code, code);
  EXPECT_EQ(r.error.message.value_or("<none>"), message);
}

void expectValue(const MethodResponse& r, const std::string& value) {
  ASSERT_EQ(r.kind, Kind::kSuccess);
  ASSERT_TRUE(r.value.is<std::string>()) << channels::describeType(r.value);
  EXPECT_EQ(r.value.as<std::string>(), value);
}

void expectNull(const MethodResponse& r) {
  ASSERT_EQ(r.kind, Kind::kSuccess) << r.error.code << " " << r.error.message.value_or("");
  EXPECT_TRUE(r.value.isNull());
}

// ---- Against the real keyring of the test's session bus ----

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema built{};
    built.name = kCredentialSchema;
    built.flags = SECRET_SCHEMA_NONE;
    built.attributes[0].name = kCredentialTargetAttribute;
    built.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return built;
  }();
  return &s;
}

// How many items the keyring holds for a target, asked without the code under test.
int storedItems(const std::string& target) {
  GError* error = nullptr;
  GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &error, kCredentialTargetAttribute,
                                             target.c_str(), nullptr);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return -1;
  }
  int count = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return count;
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "no session bus: run these tests inside dbus-run-session with an unlocked "
           "gnome-keyring (scripts/test does)";
    vault = std::shared_ptr<CredentialVault>(makeSecretServiceVault());
    std::string probe = std::string(kCredentialTargetPrefix) + uniqueKey("probe");
    ASSERT_EQ(vault->write(probe, "probe"), CredentialVault::Status::ok)
        << "no unlocked Secret Service keyring answers on the session bus: start "
           "'gnome-keyring-daemon --unlock --components=secrets' with a newline on stdin "
           "(scripts/test-session does)";
    vault->remove(probe);
    harness = std::make_unique<ChannelHarness>(vault);
  }

  std::shared_ptr<CredentialVault> vault;
  std::unique_ptr<ChannelHarness> harness;
};

TEST_F(KeyringTest, UnknownKeyReadsNullAndDeletesAsDone) {
  std::string key = uniqueKey("never");
  expectNull(harness->call("readSecret", args({{"key", key}})));
  expectNull(harness->call("deleteSecret", args({{"key", key}})));
}

TEST_F(KeyringTest, ValueAtTheLimitReadsBackByteForByteUnderThePrefixedTarget) {
  std::string key = uniqueKey("limit");
  std::string value;
  while (value.size() + 3 <= kMaxCredentialBytes - 2) value += "密a";
  while (value.size() < kMaxCredentialBytes - 2) value += "b";
  value += " \n";  // trailing blanks are part of the value
  ASSERT_EQ(value.size(), kMaxCredentialBytes);
  expectNull(harness->call("writeSecret", args({{"key", key}, {"value", value}})));
  expectValue(harness->call("readSecret", args({{"key", key}})), value);

  // Stored as one item whose target is the prefix followed by the key.
  std::string target = std::string(kCredentialTargetPrefix) + key;
  EXPECT_EQ(storedItems(target), 1);
  GError* error = nullptr;
  gchar* stored =
      secret_password_lookup_sync(schema(), nullptr, &error, kCredentialTargetAttribute, target.c_str(), nullptr);
  ASSERT_EQ(error, nullptr);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(std::string(stored), value);
  secret_password_free(stored);

  expectNull(harness->call("deleteSecret", args({{"key", key}})));
  EXPECT_EQ(storedItems(target), 0);
  expectNull(harness->call("readSecret", args({{"key", key}})));
}

TEST_F(KeyringTest, SecondWriteReplacesTheFirst) {
  std::string key = uniqueKey("twice");
  expectNull(harness->call("writeSecret", args({{"key", key}, {"value", "first"}})));
  expectNull(harness->call("writeSecret", args({{"key", key}, {"value", "second"}})));
  expectValue(harness->call("readSecret", args({{"key", key}})), "second");
  EXPECT_EQ(storedItems(std::string(kCredentialTargetPrefix) + key), 1);
  harness->call("deleteSecret", args({{"key", key}}));
}

TEST_F(KeyringTest, RefusedSizesLeaveTheStoredValue) {
  std::string key = uniqueKey("size");
  expectNull(harness->call("writeSecret", args({{"key", key}, {"value", "keep"}})));
  const EncodableValue refused[] = {EncodableValue(std::string(kMaxCredentialBytes + 1, 'x')),
                                    EncodableValue(std::string()),
                                    EncodableValue(int32_t{7})};  // not text: counts as empty
  for (const auto& value : refused) {
    expectError(harness->call("writeSecret", args({{"key", key}, {"value", value}})), "invalid_argument",
                "Credential size invalid");
  }
  expectValue(harness->call("readSecret", args({{"key", key}})), "keep");
  harness->call("deleteSecret", args({{"key", key}}));
}

TEST_F(KeyringTest, ArgumentChecksComeBeforeTheMethod) {
  struct Case {
    std::string method;
    EncodableValue arguments;
    Kind kind;
    std::string message;
  };
  const std::string nul("a\0b", 3);
  const Case cases[] = {
      {"readSecret", EncodableValue(), Kind::kError, "Missing arguments"},
      {"readSecret", EncodableValue("key"), Kind::kError, "Missing arguments"},
      {"readSecret", args({{"key", ""}}), Kind::kError, "Invalid key"},
      {"readSecret", args({}), Kind::kError, "Invalid key"},
      {"readSecret", args({{"key", int32_t{5}}}), Kind::kError, "Invalid key"},
      {"writeSecret", args({{"key", "\xff\xfe"}, {"value", "v"}}), Kind::kError, "Invalid key"},
      {"writeSecret", args({{"key", ""}, {"value", ""}}), Kind::kError, "Invalid key"},
      {"deleteSecret", args({{"key", "\xc0\xaf"}}), Kind::kError, "Invalid key"},
      {"deleteSecret", args({{"key", nul}}), Kind::kError, "Invalid key"},
      {"listSecrets", EncodableValue(), Kind::kError, "Missing arguments"},
      {"listSecrets", args({{"key", ""}}), Kind::kError, "Invalid key"},
      {"listSecrets", args({{"key", "k"}}), Kind::kNotImplemented, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.message);
    MethodResponse r = harness->call(c.method, c.arguments);
    ASSERT_EQ(r.kind, c.kind);
    if (c.kind == Kind::kError) expectError(r, "invalid_argument", c.message);
  }
  // A refused NUL key never touched the credential of its prefix.
  EXPECT_EQ(storedItems(std::string(kCredentialTargetPrefix) + "a"), 0);
}

TEST_F(KeyringTest, TheMainWindowServesTheChannel) {
  QuiltWindow window(EngineProject{}, nullptr, nullptr);
  ASSERT_TRUE(window.create("velmora_desktop_assistant", QPoint(0, 0), QSize(800, 600)));
  channels::MethodChannel app(window.messenger(), "com.velmora.desktop/security");
  auto ask = [&](const std::string& method, EncodableValue arguments) {
    return awaitTask(respond(&app, method, std::move(arguments)), kCallTimeoutMs);
  };
  expectError(ask("readSecret", EncodableValue()), "invalid_argument", "Missing arguments");
  std::string key = uniqueKey("window");
  expectNull(ask("writeSecret", args({{"key", key}, {"value", "from the window"}})));
  expectValue(ask("readSecret", args({{"key", key}})), "from the window");
  expectNull(ask("deleteSecret", args({{"key", key}})));
}

// The app's stores over the real host channel and keyring.
class AppStoresOverKeyringTest : public KeyringTest {
 protected:
  void SetUp() override {
    KeyringTest::SetUp();
    if (HasFatalFailure()) return;
    // The app's own token key: never clobber a real session in a developer's keyring.
    ASSERT_EQ(vault->read(std::string(kCredentialTargetPrefix) + "prod:auth_token").status,
              CredentialVault::Status::notFound)
        << "this keyring holds a session token: run the tests in a test keyring (scripts/test)";
  }

  testing_support::TempDir dir;
  std::unique_ptr<PreferencesStore> preferences =
      PreferencesStore::open(QString::fromStdString((dir / "prefs.json").string()));
};

TEST_F(AppStoresOverKeyringTest, TokenRoundTripThroughTheHost) {
  SecureAssistantStore secrets(*preferences, harness->messenger.appSide());
  LocalSessionStore sessions(*preferences, secrets);
  std::string token = "tok-" + uniqueKey("token");
  awaitTask(sessions.writeToken(token), kCallTimeoutMs);
  EXPECT_EQ(awaitTask(sessions.readToken(), kCallTimeoutMs), std::optional<std::string>(token));
  EXPECT_EQ(storedItems(std::string(kCredentialTargetPrefix) + "prod:auth_token"), 1);

  // A sign-in's write and a sign-out's delete issued back to back: the delete wins.
  auto write = sessions.writeToken("tok-2");
  auto remove = sessions.deleteToken();
  awaitTask(std::move(remove), kCallTimeoutMs);
  awaitTask(std::move(write), kCallTimeoutMs);
  EXPECT_EQ(awaitTask(sessions.readToken(), kCallTimeoutMs), std::nullopt);

  // Host refusals arrive as the host's error.
  try {
    awaitTask(secrets.writeSecret("", "v"), kCallTimeoutMs);
    FAIL() << "empty key accepted";
  } catch (const channels::PlatformException& e) {
    EXPECT_EQ(e.code(), "invalid_argument");
    EXPECT_EQ(e.message(), "Invalid key");
  }
}

TEST_F(AppStoresOverKeyringTest, HostIdentitySeedIsStoredOnceAndKeepsTheKey) {
  const std::string target = std::string(kCredentialTargetPrefix) + "remote_host_ed25519_seed_v1_prod";
  ASSERT_EQ(vault->read(target).status, CredentialVault::Status::notFound)
      << "this keyring holds a host identity: run the tests in a test keyring (scripts/test)";
  SecureAssistantStore secrets(*preferences, harness->messenger.appSide());
  std::string key;
  {
    RemoteHostIdentityStore identity(secrets, "prod");
    awaitTask(identity.ensureLoaded(), kCallTimeoutMs);
    key = identity.publicKey();
  }
  const auto stored = vault->read(target);
  ASSERT_EQ(stored.status, CredentialVault::Status::ok);
  EXPECT_EQ(stored.value.size(), 44u);
  EXPECT_EQ(storedItems(target), 1);

  // The next start reads the same seed: the same key signs, and the proof verifies with it.
  RemoteHostIdentityStore again(secrets, "prod");
  const RemoteHostChallengeProof proof = awaitTask(again.signChallenge(QStringLiteral(" c-7 ")), kCallTimeoutMs);
  EXPECT_EQ(proof.publicKey.toStdString(), key);
  EXPECT_TRUE(verifyRemoteHostSignature("c-7", key, proof.signature.toStdString()));
  EXPECT_EQ(storedItems(target), 1);
  vault->remove(target);
}

// ---- Other buses: in a child of this program ----
// The Secret Service client binds to the process's session bus once, so each bus of the
// scenarios below gets a child process of this test program, which runs the channel over the
// real vault and prints one line per call.

constexpr const char* kScenarioVariable = "VELMORA_CREDENTIALS_SCENARIO";

std::string describe(const MethodResponse& r) {
  switch (r.kind) {
    case Kind::kSuccess:
      if (r.value.isNull()) return "null";
      if (r.value.is<std::string>()) return "value " + r.value.as<std::string>();
      return "other " + channels::describeType(r.value);
    case Kind::kError:
      return "error " + r.error.code + " " + r.error.message.value_or("");
    default:
      return "kind " + std::to_string(static_cast<int>(r.kind));
  }
}

// Calls separated by ";": "write KEY VALUE", "read KEY", "delete KEY".
class ChildScenario : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* scenario = std::getenv(kScenarioVariable);
    if (!scenario) return;
    ChannelHarness harness(makeSecretServiceVault());
    std::string script = scenario;
    size_t start = 0;
    while (start < script.size()) {
      size_t end = script.find(';', start);
      if (end == std::string::npos) end = script.size();
      QStringList words = QString::fromStdString(script.substr(start, end - start)).split(' ');
      start = end + 1;
      std::string op = words.value(0).toStdString();
      std::string key = words.value(1).toStdString();
      MethodResponse r;
      if (op == "write") {
        r = harness.call("writeSecret", args({{"key", key}, {"value", words.value(2).toStdString()}}));
      } else {
        r = harness.call(op == "read" ? "readSecret" : "deleteSecret", args({{"key", key}}));
      }
      std::printf("scenario: %s\n", describe(r).c_str());
    }
    std::fflush(stdout);
    std::_Exit(0);
  }
};
[[maybe_unused]] const auto* const kChildScenario = ::testing::AddGlobalTestEnvironment(new ChildScenario);

std::vector<std::string> runScenario(const std::string& busAddress, const std::string& script) {
  std::vector<char> self(4096, 0);
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n <= 0) return {"cannot find this program"};
  ChildProcess::Options options;
  options.pipeStdin = false;
  options.env[kScenarioVariable] = script;
  options.env["DBUS_SESSION_BUS_ADDRESS"] = busAddress;
  options.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
  // Any one test: the scenario runs (and exits) before it.
  ChildProcess child({std::string(self.data(), static_cast<size_t>(n)),
                      "--gtest_filter=CredentialChannel.StoreFailuresBecomeSecureStoreFailed"},
                     options);
  std::string output = child.readAll(std::chrono::seconds(60));
  std::vector<std::string> lines;
  for (const QString& line : QString::fromStdString(output).split('\n')) {
    if (line.startsWith("scenario: ")) lines.push_back(line.mid(10).toStdString());
  }
  return lines;
}

// Daemons of a test end with it, even when a time-out kills the test.
const std::string kDieWithTest[] = {"/usr/bin/setpriv", "--pdeathsig", "KILL"};

// A private bus that can start nothing: no keyring will ever answer on it.
class EmptyBus {
 public:
  EmptyBus() {
    testing_support::writeFile(dir / "bus.conf",
                               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>unix:dir=" +
                                   dir.path().string() +
                                   "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                   "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                   "<allow own=\"*\"/></policy></busconfig>\n");
    ChildProcess::Options options;
    options.pipeStdin = false;
    daemon = std::make_unique<ChildProcess>(
        std::vector<std::string>{kDieWithTest[0], kDieWithTest[1], kDieWithTest[2], "/usr/bin/dbus-daemon",
                                 "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--nopidfile",
                                 "--print-address=1"},
        options);
    address = daemon->readLine(std::chrono::seconds(5)).value_or("");
  }
  testing_support::TempDir dir;
  std::unique_ptr<ChildProcess> daemon;
  std::string address;
};

const std::vector<std::string> kAllFailed = {"error secure_store_failed Cannot write Windows credentials",
                                             "error secure_store_failed Cannot read Windows credentials",
                                             "error secure_store_failed Cannot delete Windows credentials"};

TEST(NoSecretService, EveryCallFailsAsSecureStoreFailed) {
  EmptyBus bus;
  ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
  const std::string addresses[] = {bus.address,                                    // a bus without a keyring
                                   "unix:path=" + (bus.dir / "nobody").string()};  // no bus
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    EXPECT_EQ(runScenario(address, "write k v;read k;delete k"), kAllFailed);
  }
}

// A keyring of its own on a private bus, locked after the first secret is stored.
TEST(LockedKeyring, LockedIsAFailureNeverNotFound) {
  EmptyBus bus;
  ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
  testing_support::TempDir home;
  std::filesystem::create_directories(home.path() / "run");
  std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
  ChildProcess::Options options;
  options.env["HOME"] = home.path().string();
  options.env["XDG_RUNTIME_DIR"] = (home.path() / "run").string();
  options.env["XDG_DATA_HOME"] = (home.path() / "data").string();
  options.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address;
  options.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
  options.captureStderr = true;
  ChildProcess keyring({kDieWithTest[0], kDieWithTest[1], kDieWithTest[2], "/usr/bin/gnome-keyring-daemon",
                        "--foreground", "--unlock", "--components=secrets"},
                       options);
  keyring.write("keyring-password\n");
  keyring.closeStdin();

  QDBusConnection connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address), "locked-keyring");
  ASSERT_TRUE(connection.isConnected());
  ASSERT_TRUE(testing_support::spinUntil(
      [&] { return connection.interface()->isServiceRegistered("org.freedesktop.secrets").value(); }, 10000))
      << "gnome-keyring-daemon did not come up: " << keyring.stderrText();

  EXPECT_EQ(runScenario(bus.address, "write stored v;read stored"), (std::vector<std::string>{"null", "value v"}));

  QDBusMessage resolve = QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                        "org.freedesktop.Secret.Service", "ReadAlias");
  resolve << QString("default");
  QDBusMessage alias = connection.call(resolve);
  ASSERT_EQ(alias.type(), QDBusMessage::ReplyMessage) << alias.errorMessage().toStdString();
  QDBusMessage lock = QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                     "org.freedesktop.Secret.Service", "Lock");
  lock << QVariant::fromValue(QList<QDBusObjectPath>{alias.arguments().at(0).value<QDBusObjectPath>()});
  QDBusMessage locked = connection.call(lock);
  ASSERT_EQ(locked.type(), QDBusMessage::ReplyMessage) << locked.errorMessage().toStdString();
  QDBusConnection::disconnectFromBus("locked-keyring");

  // Neither the stored secret nor a never-written one reads as "not found".
  EXPECT_EQ(runScenario(bus.address, "write stored new;read stored;delete stored"), kAllFailed);
  EXPECT_EQ(runScenario(bus.address, "write never v;read never;delete never"), kAllFailed);
}

// ---- The channel's own rules, over a scripted vault ----

class ScriptedVault : public CredentialVault {
 public:
  Read read(const std::string& target) override {
    note("read " + target);
    return {failing ? Status::failed : Status::notFound, {}};
  }
  Status write(const std::string& target, const std::string& value) override {
    note("write " + target + "=" + value);
    return failing ? Status::failed : Status::ok;
  }
  Status remove(const std::string& target) override {
    note("remove " + target);
    return failing ? Status::failed : Status::notFound;
  }
  void note(const std::string& what) {
    std::lock_guard lock(mutex);
    calls.push_back(what);
    offUiThread = offUiThread && QThread::currentThread() != uiThread;
  }
  std::atomic<bool> failing = false;
  std::mutex mutex;
  std::vector<std::string> calls;
  QThread* uiThread = QThread::currentThread();
  bool offUiThread = true;
};

TEST(CredentialChannel, StoreCallsRunOffTheUiThreadInArrivalOrder) {
  auto vault = std::make_shared<ScriptedVault>();
  ChannelHarness harness(vault);
  // Three calls in flight at once.
  auto a = respond(&harness.app, "writeSecret", args({{"key", "k"}, {"value", "1"}}));
  auto b = respond(&harness.app, "deleteSecret", args({{"key", "k"}}));
  auto c = respond(&harness.app, "readSecret", args({{"key", "k"}}));
  expectNull(awaitTask(std::move(a)));
  expectNull(awaitTask(std::move(b)));
  expectNull(awaitTask(std::move(c)));
  std::lock_guard lock(vault->mutex);
  EXPECT_EQ(vault->calls, (std::vector<std::string>{"write com.velmora.desktop.assistant:k=1",
                                                    "remove com.velmora.desktop.assistant:k",
                                                    "read com.velmora.desktop.assistant:k"}));
  EXPECT_TRUE(vault->offUiThread);
}

TEST(CredentialChannel, StoreFailuresBecomeSecureStoreFailed) {
  auto vault = std::make_shared<ScriptedVault>();
  vault->failing = true;
  ChannelHarness harness(vault);
  expectError(harness.call("readSecret", args({{"key", "k"}})), "secure_store_failed",
              "Cannot read Windows credentials");
  expectError(harness.call("writeSecret", args({{"key", "k"}, {"value", "v"}})), "secure_store_failed",
              "Cannot write Windows credentials");
  expectError(harness.call("deleteSecret", args({{"key", "k"}})), "secure_store_failed",
              "Cannot delete Windows credentials");
}

}  // namespace
}  // namespace velmora::host
