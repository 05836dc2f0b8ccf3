#pragma once

#include <string>

namespace velmora {

// One signed-in account on one installation. Its storage key prefixes every per-account
// preference of the app.
class AssistantScope {
 public:
  AssistantScope(std::string environment, std::string userId, std::string deviceId)
      : environment_(std::move(environment)), userId_(std::move(userId)), deviceId_(std::move(deviceId)) {}

  const std::string& environment() const { return environment_; }
  const std::string& userId() const { return userId_; }
  const std::string& deviceId() const { return deviceId_; }

  // environment:userId:deviceId, each part URI-component encoded so that a ":" inside an id
  // can never make two accounts share a key.
  std::string storageKey() const;

  friend bool operator==(const AssistantScope&, const AssistantScope&) = default;

 private:
  std::string environment_;
  std::string userId_;
  std::string deviceId_;
};

// Letters, digits and - _ . ! ~ * ' ( ) stay; every other byte becomes %XX (upper-case hex).
std::string encodeUriComponent(const std::string& text);

}  // namespace velmora
