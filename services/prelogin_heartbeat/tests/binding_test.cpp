// The stored binding, the field forms of the commands and the test configuration: what loads,
// what loads as empty, what is refused.
#include "prelogin_heartbeat/binding.h"

#include <gtest/gtest.h>

#include "prelogin_heartbeat/crypto.h"
#include "prelogin_heartbeat/service_config.h"

namespace orvane::prelogin {
namespace {

const std::string kIdA(64, 'a');
const std::string kIdB = std::string(63, '0') + "f";
const std::string kKeyA = "OrvanePreloginProd-" + std::string(32, '1');
const std::string kKeyB = "OrvanePreloginProd-" + std::string(32, 'e');

std::string joined(std::initializer_list<std::string> fields) {
  std::string text;
  bool first = true;
  for (const auto& f : fields) {
    if (!first) text += '\t';
    text += f;
    first = false;
  }
  return text;
}

std::string stored(const std::string& enabled, const std::string& current, const std::string& pending,
                   const std::string& retired) {
  return joined({"1000", enabled, current, pending, retired});
}

std::string slot(const std::string& id, const std::string& key, const std::string& device, const std::string& version) {
  return joined({id, key, device, version});
}

const std::string kEmptySlot = slot("", "", "", "0");

TEST(PreloginBinding, SavedRecordLoadsBackWithThePendingVersionCleared) {
  BindingRecord record;
  record.owner = "1000";
  record.enabled = true;
  record.current = {kIdA, kKeyA, "dev-1", 7};
  record.pending = {kIdA, kKeyB, "dev_2", 9};
  record.retired = {kIdB, "", "old", 3};
  BindingRecord expected = record;
  expected.pending.keyVersion = 0;
  EXPECT_EQ(parseBinding(formatBinding(record)), expected);
  EXPECT_EQ(parseBinding(formatBinding(BindingRecord{})), BindingRecord{});
}

TEST(PreloginBinding, DamagedValuesLoadAsEmpty) {
  const std::string current = slot(kIdA, kKeyA, "dev", "7");
  const std::string good = stored("1", current, kEmptySlot, kEmptySlot);
  ASSERT_EQ(parseBinding(good).current.keyVersion, 7u);
  struct Case {
    const char* what;
    std::string text;
  };
  const Case wholeRecord[] = {
      {"13 fields", good.substr(0, good.rfind('\t'))},
      {"15 fields", good + "\t"},
      {"enabled spelt out", stored("true", current, kEmptySlot, kEmptySlot)},
      {"empty enabled", stored("", current, kEmptySlot, kEmptySlot)},
      {"longer than 1,023 bytes", good + std::string(1024 - good.size(), 'x')},
      {"nothing", ""},
  };
  for (const auto& c : wholeRecord) EXPECT_EQ(parseBinding(c.text), BindingRecord{}) << c.what;

  EXPECT_FALSE(parseBinding(stored("2", current, kEmptySlot, kEmptySlot)).enabled) << "digit 2 is not enabled";

  // One bad slot is emptied; the others load.
  BindingRecord upper = parseBinding(stored("1", slot(std::string(64, 'A'), kKeyA, "dev", "7"),
                                            slot(kIdB, kKeyB, "p", "0"), slot(kIdB, "", "r", "2")));
  EXPECT_TRUE(upper.current.empty());
  EXPECT_EQ(upper.pending.keyName, kKeyB);
  EXPECT_EQ(upper.retired.keyVersion, 2u);

  const char* badKeyNames[] = {"Other-key", "OrvanePreloginProd-/../../etc/shadow", "OrvanePreloginProd-"};
  for (const char* key : badKeyNames)
    EXPECT_TRUE(parseBinding(stored("1", slot(kIdA, key, "dev", "7"), kEmptySlot, kEmptySlot)).current.empty()) << key;
  EXPECT_TRUE(parseBinding(stored("1", slot(kIdA, kKeyA, "bad device", "7"), kEmptySlot, kEmptySlot)).current.empty());
  // A retired slot never keeps a key name.
  EXPECT_EQ(parseBinding(stored("0", kEmptySlot, kEmptySlot, slot(kIdA, kKeyA, "d", "4"))).retired.keyName, "");
}

TEST(PreloginBinding, KeyVersionsOutsidePositive63BitDecimalLoadAsZero) {
  const std::pair<const char*, uint64_t> cases[] = {
      {"-5", 0},
      {"0", 0},
      {"07x", 0},
      {"12345678901234567890", 0},
      {"9223372036854775808", 0},
      {"+7", 0},
      {"", 0},
      {"7", 7},
      {"9223372036854775807", 9223372036854775807ull},
  };
  for (const auto& [text, version] : cases) {
    auto record = parseBinding(stored("1", slot(kIdA, kKeyA, "dev", text), kEmptySlot, kEmptySlot));
    EXPECT_EQ(record.current.keyVersion, version) << text;
  }
}

TEST(PreloginBinding, FieldForms) {
  EXPECT_TRUE(isDeviceId("A-z_09"));
  EXPECT_TRUE(isDeviceId(std::string(128, 'd')));
  for (std::string bad : {std::string(), std::string(129, 'd'), std::string("a b"), std::string("a\tb"),
                          std::string("ä"), std::string("a.b")})
    EXPECT_FALSE(isDeviceId(bad)) << bad;
  EXPECT_TRUE(isInstallationId(kIdB));
  EXPECT_FALSE(isInstallationId(std::string(63, 'a')));
  EXPECT_FALSE(isInstallationId(std::string(64, 'g')));

  const std::string challenge = base64url(std::string(32, '\x5a'));
  ASSERT_EQ(challenge.size(), 43u);
  EXPECT_TRUE(isChallenge(challenge));
  std::string nonCanonical = challenge;
  // The last character carries two unused bits; a text with them set decodes to the same
  // bytes but is not the text those bytes encode to.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  nonCanonical.back() = alphabet[alphabet.find(challenge.back()) + 1];
  EXPECT_FALSE(isChallenge(nonCanonical));
  EXPECT_FALSE(isChallenge(challenge + "A")) << "44 characters";
  EXPECT_FALSE(isChallenge(challenge.substr(0, 42) + "=")) << "padding";
  EXPECT_FALSE(isChallenge(challenge.substr(0, 42) + "+")) << "standard alphabet";
}

TEST(PreloginBinding, TabsSplitWithoutTrimming) {
  EXPECT_EQ(splitTabs("status"), (std::vector<std::string_view>{"status"}));
  EXPECT_EQ(splitTabs("status\t"), (std::vector<std::string_view>{"status", ""}));
  EXPECT_EQ(splitTabs("a\t\t b"), (std::vector<std::string_view>{"a", "", " b"}));
}

TEST(PreloginTestConfig, ReadsTheSharedAndItsOwnKeysAndRefusesTheRest) {
  std::string error;
  auto config = parsePreloginTestConfig(
      "# test\nsocket_folder=/tmp/p/run\nstate_folder=/tmp/p/x/../state\nunit_folder=/tmp/p/units\n"
      "systemctl=/tmp/p/systemctl\nunder_systemd=0\naccepted_client=bench_client\nca_file=/tmp/p/ca.pem\n"
      "port=8443\ntime_unit_ms=5\n",
      PreloginConfig{}, &error);
  ASSERT_TRUE(config) << error;
  EXPECT_EQ(config->socketPath(), "/tmp/p/run/OrvanePreloginHeartbeat.v1");
  EXPECT_EQ(config->stateFolder, "/tmp/p/state");
  EXPECT_EQ(config->unitFolder, "/tmp/p/units");
  EXPECT_EQ(config->systemctl, "/tmp/p/systemctl");
  EXPECT_EQ(config->underSystemd, false);
  EXPECT_EQ(config->acceptedClient, "bench_client");
  EXPECT_EQ(config->caFile, "/tmp/p/ca.pem");
  EXPECT_EQ(config->heartbeatUrl, std::string("https://127.0.0.1:8443") + kHeartbeatPath);
  EXPECT_EQ(config->second, std::chrono::milliseconds(5));

  const PreloginConfig defaults;
  EXPECT_EQ(defaults.socketFolder, "/run/OrvanePreloginHeartbeat");
  EXPECT_EQ(defaults.stateFolder, "/var/lib/OrvanePreloginHeartbeat");
  EXPECT_EQ(defaults.unitFolder, "/etc/systemd/system");
  EXPECT_EQ(defaults.acceptedClient, "velmora_desktop_assistant");

  struct Case {
    const char* text;
    const char* reason;
  };
  const Case refused[] = {
      {"socket_folder=run\n", "line 1: bad value for socket_folder"},
      {"# c\nstate_folder=\n", "line 2: bad value for state_folder"},
      {"under_systemd=yes\n", "line 1: bad value for under_systemd"},
      {"accepted_client=../x\n", "line 1: bad value for accepted_client"},
      {"ca_file=ca.pem\n", "line 1: bad value for ca_file"},
      {"port=0\n", "line 1: bad value for port"},
      {"time_unit_ms=1001\n", "line 1: bad value for time_unit_ms"},
      {"host_program=x\n", "line 1: unknown key host_program"},
      {"noequals\n", "line 1: no '='"},
  };
  for (const Case& c : refused) {
    error.clear();
    EXPECT_FALSE(parsePreloginTestConfig(c.text, PreloginConfig{}, &error)) << c.text;
    EXPECT_EQ(error, c.reason) << c.text;
  }
}

}  // namespace
}  // namespace orvane::prelogin
