#include "prelogin_heartbeat/prelogin_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include "prelogin_heartbeat/crypto.h"
#include "prelogin_heartbeat/state_files.h"

namespace orvane::prelogin {
namespace {

constexpr std::string_view kInvalid = "invalid";
constexpr std::string_view kUnavailable = "unavailable";
constexpr std::string_view kBusy = "binding_busy";
constexpr std::string_view kCleanup = "cleanup_required";

std::string fourValues(std::string_view word, const BindingSlot& slot) {
  return std::string(word) + '\t' + slot.installationId + '\t' + slot.deviceId + '\t' + std::to_string(slot.keyVersion);
}

}  // namespace

std::string buildSignedText(std::string_view scope, std::string_view installationId, std::string_view deviceId,
                            uint64_t keyVersion, std::string_view line7, std::string_view line8) {
  std::string text = "orvane.prelogin.v1\n";
  for (std::string_view line : {scope, std::string_view("prod"), installationId, deviceId})
    text.append(line).push_back('\n');
  text.append(std::to_string(keyVersion)).push_back('\n');
  text.append(line7).push_back('\n');
  text.append(line8).push_back('\n');
  return text;
}

PreloginState::PreloginState(fs::path stateFolder, std::unique_ptr<DeviceKeys> keys)
    : stateFolder_(std::move(stateFolder)),
      bindingPath_(stateFolder_ / "binding"),
      keys_(keys ? std::move(keys) : std::make_unique<DeviceKeys>(stateFolder_ / "keys")) {}

bool PreloginState::open() {
  struct stat st {};
  if (::lstat(stateFolder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (!keys_->open()) return false;
  std::lock_guard lock(mutex_);
  record_ = parseBinding(readSmallFile(bindingPath_, kMaxBindingBytes).value_or(""));
  sweepKeysLocked();
  return true;
}

void PreloginState::sweepKeysLocked() {
  // Keys whose names no slot holds any more (a deletion that failed, a crash between a save
  // and a deletion) would otherwise stay for good.
  for (const auto& name : keys_->names())
    if (name != record_.current.keyName && name != record_.pending.keyName) keys_->remove(name);
}

bool PreloginState::save(const BindingRecord& record) {
  const std::string text = formatBinding(record);
  if (text.size() > kMaxBindingBytes || !writeFileAtomically(bindingPath_, text)) return false;
  record_ = record;
  return true;
}

std::string PreloginState::statusLineLocked() const {
  if (record_.enabled && !record_.pending.empty()) return fourValues("prepared", record_.pending);
  if (record_.enabled && record_.current.keyVersion != 0) return fourValues("enabled", record_.current);
  if (record_.retired.keyVersion != 0) return fourValues("disabled", record_.retired);
  return "disabled";
}

std::string PreloginState::disableLocked() {
  BindingRecord copy = record_;
  if (copy.current.keyVersion != 0) copy.retired = copy.current;
  copy.retired.keyName.clear();
  copy.enabled = false;
  provedVersion_ = 0;
  if (!save(copy)) return std::string(kUnavailable);
  if (!keys_->remove(record_.current.keyName) || !keys_->remove(record_.pending.keyName)) return std::string(kCleanup);
  copy.current = {};
  copy.pending = {};
  if (!save(copy)) return std::string(kCleanup);
  return statusLineLocked();
}

std::string PreloginState::handleCommand(const std::string& caller, std::string_view command) {
  std::lock_guard lock(mutex_);
  if (caller.empty() || (!record_.owner.empty() && record_.owner != caller)) return "denied";
  auto fields = splitTabs(command);
  const std::string_view verb = fields[0];
  if (verb == "status" && fields.size() == 1) return statusLineLocked();
  if (verb == "disable" && fields.size() == 1) return disableLocked();
  if (verb != "enroll" || fields.size() < 2) return std::string(kInvalid);
  const std::string_view step = fields[1];
  if (step == "prepare" && fields.size() == 3 && isDeviceId(fields[2])) return prepare(caller, fields[2]);
  if (step == "prove" && fields.size() == 5 && isDeviceId(fields[2]) && isChallenge(fields[3])) {
    if (auto version = parseKeyVersion(fields[4])) return prove(fields[2], fields[3], *version);
  }
  if (step == "activate" && fields.size() == 5 && isDeviceId(fields[2]) && isInstallationId(fields[3])) {
    if (auto version = parseKeyVersion(fields[4])) return activate(fields[2], fields[3], *version);
  }
  if (step == "cancel" && fields.size() == 4 && isDeviceId(fields[2]) && isInstallationId(fields[3]))
    return cancel(fields[2], fields[3]);
  return std::string(kInvalid);
}

std::string PreloginState::prepare(const std::string& caller, std::string_view deviceId) {
  if (!record_.enabled && (!record_.current.keyName.empty() || !record_.pending.keyName.empty()))
    return std::string(kCleanup);
  if (record_.enabled && !record_.pending.empty()) {
    if (deviceId != record_.pending.deviceId) return std::string(kBusy);
    auto point = keys_->publicPoint(record_.pending.keyName);
    if (!point) return std::string(kUnavailable);
    return "prepared\t" + record_.pending.installationId + '\t' + base64url(*point);
  }
  auto random = randomBytes(16);
  if (!random) return std::string(kUnavailable);
  const std::string keyName = std::string(kKeyNamePrefix) + lowerHex(*random);
  if (!keys_->create(keyName)) return std::string(kUnavailable);
  auto point = keys_->publicPoint(keyName);
  BindingRecord copy = record_;
  // A re-enrolment keeps the installation; after a disable the current slot is empty.
  const std::string installationId = !copy.current.installationId.empty() ? copy.current.installationId
                                     : point                              ? lowerHex(sha256(*point))
                                                                          : std::string();
  copy.owner = caller;
  copy.enabled = true;
  copy.pending = BindingSlot{installationId, keyName, std::string(deviceId), 0};
  if (!point || !save(copy)) {
    keys_->remove(keyName);
    return std::string(kUnavailable);
  }
  return "prepared\t" + installationId + '\t' + base64url(*point);
}

std::string PreloginState::prove(std::string_view deviceId, std::string_view challenge, uint64_t version) {
  if (!record_.enabled || record_.pending.empty() || record_.pending.deviceId != deviceId) return std::string(kBusy);
  auto point = keys_->publicPoint(record_.pending.keyName);
  if (!point) return std::string(kUnavailable);
  const std::string text = buildSignedText("prelogin:enroll", record_.pending.installationId, deviceId, version,
                                           challenge, base64url(*point));
  const std::string fresh = keys_->sign(record_.pending.keyName, text);
  if (fresh.empty()) return std::string(kUnavailable);
  std::string previous;
  if (!record_.current.keyName.empty()) {
    previous = keys_->sign(record_.current.keyName, text);
    if (previous.empty()) return std::string(kUnavailable);
  }
  provedVersion_ = version;
  return "proof\t" + fresh + '\t' + previous;
}

std::string PreloginState::activate(std::string_view deviceId, std::string_view installationId, uint64_t version) {
  if (!record_.enabled) return std::string(kBusy);
  if (record_.pending.empty()) {
    const bool same = deviceId == record_.current.deviceId && installationId == record_.current.installationId &&
                      version == record_.current.keyVersion;
    return same ? "activated" : std::string(kBusy);
  }
  if (deviceId != record_.pending.deviceId || installationId != record_.pending.installationId || provedVersion_ == 0 ||
      version != provedVersion_)
    return std::string(kBusy);
  BindingRecord copy = record_;
  copy.current = copy.pending;
  copy.current.keyVersion = version;
  copy.pending = {};
  const std::string replaced = record_.current.keyName;
  if (!save(copy)) return std::string(kUnavailable);
  provedVersion_ = 0;
  // The replaced key's name is gone from the binding whether or not its file went: the sweep
  // removes whatever no slot names, now or at the next start.
  keys_->remove(replaced);
  sweepKeysLocked();
  return "activated";
}

std::string PreloginState::cancel(std::string_view deviceId, std::string_view installationId) {
  if (record_.pending.empty()) return "cancelled";
  if (deviceId != record_.pending.deviceId || installationId != record_.pending.installationId)
    return std::string(kBusy);
  provedVersion_ = 0;
  if (!keys_->remove(record_.pending.keyName)) return std::string(kCleanup);
  BindingRecord copy = record_;
  copy.pending = {};
  copy.enabled = copy.current.keyVersion != 0;
  if (!save(copy)) return std::string(kCleanup);
  return "cancelled";
}

}  // namespace orvane::prelogin
