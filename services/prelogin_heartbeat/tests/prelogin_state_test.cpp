// The command state machine and the heartbeat over real key files and a real binding file; the
// network is the one seam (a poster that records bodies and answers as told).
#include "prelogin_heartbeat/prelogin_state.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>

#include "common/temp_dir.h"
#include "prelogin_heartbeat/crypto.h"
#include "prelogin_heartbeat/heartbeat.h"
#include "signature_check.h"

namespace orvane::prelogin {
namespace {

using testing::verifiesWith;

const std::string kOwner = "1000";
const std::string kChallenge = base64url(std::string(32, '\x11'));

// Keys whose removal fails for the names given.
class StuckKeys : public DeviceKeys {
 public:
  using DeviceKeys::DeviceKeys;
  std::set<std::string> stuck;
  bool remove(const std::string& name) override { return !stuck.contains(name) && DeviceKeys::remove(name); }
};

struct Prepared {
  std::string installationId;
  std::string publicKey;
};

class PreloginStateTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen(std::unique_ptr<DeviceKeys> keys = nullptr) {
    state_ = std::make_unique<PreloginState>(dir_.path(), std::move(keys));
    ASSERT_TRUE(state_->open());
  }
  std::string run(const std::string& command, const std::string& caller = kOwner) {
    return state_->handleCommand(caller, command);
  }
  Prepared prepare(const std::string& device) {
    const std::string reply = run("enroll\tprepare\t" + device);
    auto fields = splitTabs(reply);
    EXPECT_EQ(fields.size(), 3u);
    if (fields.size() != 3 || fields[0] != "prepared") return {};
    return {std::string(fields[1]), std::string(fields[2])};
  }
  std::vector<std::string> prove(const std::string& device, uint64_t version) {
    std::string reply = run("enroll\tprove\t" + device + "\t" + kChallenge + "\t" + std::to_string(version));
    std::vector<std::string> fields;
    for (auto f : splitTabs(reply)) fields.emplace_back(f);
    return fields;
  }
  // prepare, prove and activate
  Prepared enrol(const std::string& device, uint64_t version) {
    Prepared p = prepare(device);
    prove(device, version);
    EXPECT_EQ(run("enroll\tactivate\t" + device + "\t" + p.installationId + "\t" + std::to_string(version)),
              "activated");
    return p;
  }
  std::set<std::string> keyFiles() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "keys")) names.insert(e.path().filename());
    return names;
  }

  testing_support::TempDir dir_{"prelogin-state"};
  std::unique_ptr<PreloginState> state_;
};

TEST_F(PreloginStateTest, MalformedCommandsAreInvalid) {
  const std::string id(64, 'a');
  const std::string nonCanonical = kChallenge.substr(0, 42) + "F";  // 0x11 ends in 'E': 'F' sets an unused bit
  ASSERT_NE(kChallenge.back(), 'F');
  const std::string cases[] = {
      "enroll prepare dev",
      "status\t",
      "\tstatus",
      "Status",
      "",
      "enroll",
      "enroll\tprepare",
      "enroll\tprepare\t",
      "enroll\tprepare\tdev\t",
      "enroll\tprepare\tbad device",
      "enroll\tprove\tdev\t" + kChallenge + "A\t1",
      "enroll\tprove\tdev\t" + nonCanonical + "\t1",
      "enroll\tprove\tdev\t" + kChallenge + "\t0",
      "enroll\tprove\tdev\t" + kChallenge + "\t9223372036854775808",
      "enroll\tactivate\tdev\t" + std::string(64, 'A') + "\t1",
      "enroll\tcancel\tdev",
      "disable\tnow",
  };
  for (const auto& c : cases) EXPECT_EQ(run(c), "invalid") << c;
  EXPECT_EQ(run("status"), "disabled");
}

TEST_F(PreloginStateTest, EnrolmentStepsOutOfTurnAreBusy) {
  const std::string id(64, 'a');
  EXPECT_EQ(prove("dev", 1)[0], "binding_busy") << "prove before any prepare";
  EXPECT_EQ(run("enroll\tactivate\tdev\t" + id + "\t1"), "binding_busy");
  EXPECT_EQ(run("enroll\tcancel\tdev\t" + id), "cancelled") << "nothing pending";

  Prepared first = prepare("dev");
  Prepared again = prepare("dev");
  EXPECT_EQ(first.installationId, again.installationId);
  EXPECT_EQ(first.publicKey, again.publicKey);
  EXPECT_EQ(keyFiles().size(), 1u) << "prepare again makes no new key";
  EXPECT_EQ(run("enroll\tprepare\tother"), "binding_busy");
  EXPECT_EQ(run("status"), "prepared\t" + first.installationId + "\tdev\t0");
  EXPECT_EQ(prove("other", 5)[0], "binding_busy");
  EXPECT_EQ(run("enroll\tactivate\tdev\t" + first.installationId + "\t5"), "binding_busy") << "not proved";
  ASSERT_EQ(prove("dev", 5)[0], "proof");
  EXPECT_EQ(run("enroll\tactivate\tdev\t" + first.installationId + "\t6"), "binding_busy") << "another version";
  EXPECT_EQ(run("enroll\tactivate\tother\t" + first.installationId + "\t5"), "binding_busy");
  EXPECT_EQ(run("enroll\tcancel\tother\t" + first.installationId), "binding_busy");

  // The proof is not kept across a restart.
  reopen();
  EXPECT_EQ(run("enroll\tactivate\tdev\t" + first.installationId + "\t5"), "binding_busy");
  ASSERT_EQ(prove("dev", 5)[0], "proof");
  EXPECT_EQ(run("enroll\tactivate\tdev\t" + first.installationId + "\t5"), "activated");
  EXPECT_EQ(run("enroll\tactivate\tdev\t" + first.installationId + "\t5"), "activated") << "repeated";
  EXPECT_EQ(run("enroll\tactivate\tdev\t" + first.installationId + "\t4"), "binding_busy");
  EXPECT_EQ(run("status"), "enabled\t" + first.installationId + "\tdev\t5");
  EXPECT_EQ(run("status", "1001"), "denied") << "another user after the first enrolled";
  reopen();
  EXPECT_EQ(run("status"), "enabled\t" + first.installationId + "\tdev\t5") << "kept across a restart";
}

TEST_F(PreloginStateTest, InstallationIdAndKeysAcrossReEnrolmentAndDisable) {
  Prepared first = prepare("dev");
  auto point = decodeBase64url(first.publicKey, 65);
  ASSERT_TRUE(point);
  EXPECT_EQ(first.publicKey.size(), 87u);
  EXPECT_EQ(first.installationId, lowerHex(sha256(*point)));
  auto proof = prove("dev", 1);
  ASSERT_EQ(proof.size(), 3u);
  EXPECT_EQ(proof[1].size(), 86u);
  EXPECT_EQ(proof[2], "") << "no current key yet";
  const std::string firstText =
      buildSignedText("prelogin:enroll", first.installationId, "dev", 1, kChallenge, first.publicKey);
  EXPECT_TRUE(verifiesWith(first.publicKey, firstText, proof[1]));
  ASSERT_EQ(run("enroll\tactivate\tdev\t" + first.installationId + "\t1"), "activated");
  const auto firstKeys = keyFiles();

  // Re-enrolment keeps the installation and signs with both keys; the old key goes.
  Prepared second = prepare("dev2");
  EXPECT_EQ(second.installationId, first.installationId);
  EXPECT_NE(second.publicKey, first.publicKey);
  auto reproof = prove("dev2", 2);
  ASSERT_EQ(reproof.size(), 3u);
  const std::string text =
      buildSignedText("prelogin:enroll", first.installationId, "dev2", 2, kChallenge, second.publicKey);
  EXPECT_TRUE(verifiesWith(second.publicKey, text, reproof[1]));
  EXPECT_TRUE(verifiesWith(first.publicKey, text, reproof[2]));
  EXPECT_EQ(run("status"), "prepared\t" + first.installationId + "\tdev2\t0");
  ASSERT_EQ(run("enroll\tactivate\tdev2\t" + first.installationId + "\t2"), "activated");
  EXPECT_EQ(keyFiles().size(), 1u);
  EXPECT_FALSE(keyFiles().contains(*firstKeys.begin())) << "the replaced key is deleted";

  EXPECT_EQ(run("disable"), "disabled\t" + first.installationId + "\tdev2\t2");
  EXPECT_TRUE(keyFiles().empty());
  EXPECT_EQ(run("status"), "disabled\t" + first.installationId + "\tdev2\t2");
  Prepared fresh = prepare("dev2");
  EXPECT_NE(fresh.installationId, first.installationId) << "a new binding after disable";
  // Cancelling the fresh enrolment goes back to disabled with its key gone.
  EXPECT_EQ(run("enroll\tcancel\tdev2\t" + fresh.installationId), "cancelled");
  EXPECT_TRUE(keyFiles().empty());
  EXPECT_EQ(run("status"), "disabled\t" + first.installationId + "\tdev2\t2");
}

TEST_F(PreloginStateTest, AReplacedKeyThatCouldNotBeDeletedGoesAtTheNextStart) {
  Prepared first = enrol("dev", 1);
  const std::string oldKey = *keyFiles().begin();
  auto keys = std::make_unique<StuckKeys>(dir_ / "keys");
  keys->stuck.insert(oldKey);
  reopen(std::move(keys));
  prepare("dev");
  prove("dev", 2);
  ASSERT_EQ(run("enroll\tactivate\tdev\t" + first.installationId + "\t2"), "activated");
  EXPECT_TRUE(keyFiles().contains(oldKey)) << "deletion failed";
  reopen();
  EXPECT_FALSE(keyFiles().contains(oldKey)) << "no slot names it: removed at start";
  EXPECT_EQ(keyFiles().size(), 1u);
  EXPECT_EQ(run("status"), "enabled\t" + first.installationId + "\tdev\t2");
}

TEST_F(PreloginStateTest, FailuresLeaveTheBindingAsItWas) {
  Prepared first = enrol("dev", 1);
  const std::string key = *keyFiles().begin();
  auto keys = std::make_unique<StuckKeys>(dir_ / "keys");
  keys->stuck.insert(key);
  reopen(std::move(keys));
  EXPECT_EQ(run("disable"), "cleanup_required");
  EXPECT_EQ(run("enroll\tprepare\tdev"), "cleanup_required") << "stale keys first";
  EXPECT_TRUE(keyFiles().contains(key));
  reopen();
  EXPECT_EQ(run("disable"), "disabled\t" + first.installationId + "\tdev\t1") << "a later disable finishes";
  EXPECT_TRUE(keyFiles().empty());

  // A binding that cannot be saved: nothing changes and the new key is gone again.
  std::filesystem::remove(dir_ / "binding");
  std::filesystem::create_directory(dir_ / "binding");
  reopen();
  EXPECT_EQ(run("enroll\tprepare\tdev"), "unavailable");
  EXPECT_TRUE(keyFiles().empty());
  EXPECT_EQ(run("status"), "disabled");
}

// Records what it would have sent and answers as told.
class RecordingPoster : public HeartbeatPoster {
 public:
  HeartbeatResult answer = HeartbeatResult::accepted;
  std::vector<std::string> bodies;
  std::function<void()> during;  // runs while the "request" is under way
  HeartbeatResult post(std::string_view body) override {
    bodies.emplace_back(body);
    if (during) during();
    return answer;
  }
};

TEST_F(PreloginStateTest, HeartbeatSignsItsBodyWithTheCurrentKey) {
  RecordingPoster poster;
  EXPECT_EQ(sendHeartbeat(*state_, poster), HeartbeatResult::accepted);
  Prepared p = prepare("dev");
  EXPECT_EQ(sendHeartbeat(*state_, poster), HeartbeatResult::accepted) << "version 0: nothing to send";
  EXPECT_TRUE(poster.bodies.empty());
  prove("dev", 3);
  run("enroll\tactivate\tdev\t" + p.installationId + "\t3");
  ASSERT_EQ(sendHeartbeat(*state_, poster, [] { return int64_t{1700000000}; }), HeartbeatResult::accepted);
  ASSERT_EQ(sendHeartbeat(*state_, poster, [] { return int64_t{1700000000}; }), HeartbeatResult::accepted);
  ASSERT_EQ(poster.bodies.size(), 2u);
  auto body = nlohmann::ordered_json::parse(poster.bodies[0]);
  std::vector<std::string> members;
  for (auto it = body.begin(); it != body.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"scope", "env", "installation_id", "device_id", "key_version",
                                               "timestamp", "nonce", "signature"}));
  EXPECT_EQ(poster.bodies[0].find(' '), std::string::npos);
  EXPECT_EQ(body["scope"], "prelogin:heartbeat");
  EXPECT_EQ(body["env"], "prod");
  EXPECT_EQ(body["installation_id"], p.installationId);
  EXPECT_EQ(body["device_id"], "dev");
  EXPECT_EQ(body["key_version"], 3);
  EXPECT_EQ(body["timestamp"], 1700000000);
  const std::string nonce = body["nonce"];
  EXPECT_TRUE(decodeBase64url(nonce, 16));
  EXPECT_NE(nonce, nlohmann::json::parse(poster.bodies[1])["nonce"]) << "same second, fresh nonce";
  const std::string text = buildSignedText("prelogin:heartbeat", p.installationId, "dev", 3, "1700000000", nonce);
  EXPECT_TRUE(verifiesWith(p.publicKey, text, body["signature"].get<std::string>()));
}

TEST_F(PreloginStateTest, RevocationDisablesOnlyTheBindingItWasAbout) {
  Prepared p = enrol("dev", 1);
  RecordingPoster poster;
  poster.answer = HeartbeatResult::failed;
  EXPECT_EQ(sendHeartbeat(*state_, poster), HeartbeatResult::failed);
  EXPECT_EQ(run("status"), "enabled\t" + p.installationId + "\tdev\t1") << "a failure keeps the binding";

  // Re-enrolling while the revoked answer was under way: the answer is ignored.
  poster.answer = HeartbeatResult::revoked;
  poster.during = [&] { state_->handleCommand(kOwner, "enroll\tprepare\tdev"); };
  EXPECT_EQ(sendHeartbeat(*state_, poster), HeartbeatResult::revoked);
  EXPECT_EQ(run("status"), "prepared\t" + p.installationId + "\tdev\t0");
  EXPECT_EQ(keyFiles().size(), 2u);
  EXPECT_EQ(sendHeartbeat(*state_, poster), HeartbeatResult::revoked);
  EXPECT_EQ(run("status"), "prepared\t" + p.installationId + "\tdev\t0") << "revoked while re-enrolling";

  poster.during = {};
  run("enroll\tcancel\tdev\t" + p.installationId);
  EXPECT_EQ(sendHeartbeat(*state_, poster), HeartbeatResult::revoked);
  EXPECT_EQ(run("status"), "disabled\t" + p.installationId + "\tdev\t1");
  EXPECT_TRUE(keyFiles().empty());
}

TEST_F(PreloginStateTest, ADisabledBindingThatStillNamesKeysIsCleanedUpWithoutARequest) {
  enrol("dev", 1);
  auto keys = std::make_unique<StuckKeys>(dir_ / "keys");
  keys->stuck.insert(*keyFiles().begin());
  reopen(std::move(keys));
  ASSERT_EQ(run("disable"), "cleanup_required");
  reopen();
  RecordingPoster poster;
  EXPECT_EQ(sendHeartbeat(*state_, poster), HeartbeatResult::accepted);
  EXPECT_TRUE(poster.bodies.empty());
  EXPECT_TRUE(keyFiles().empty());
}

}  // namespace
}  // namespace orvane::prelogin
