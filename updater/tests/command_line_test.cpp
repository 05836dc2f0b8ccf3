#include "command_line.h"

#include <gtest/gtest.h>

#include "updater_error.h"

namespace orvane {
namespace {

using Args = std::vector<std::string>;

Args valid() {
  return {"--wait-for-pid", "4242",     "--staging",  "/s/incoming-1",
          "--target-dir",   "/opt/app", "--relaunch", "/opt/app/velmora_desktop_assistant",
          "--mode",         "full"};
}

Args with(Args a, const std::string& option, const std::string& value) {
  for (std::size_t i = 0; i + 1 < a.size(); i += 2)
    if (a[i] == option) a[i + 1] = value;
  return a;
}

std::string failure(const Args& a) {
  try {
    parseUpdateOptions(a, 99);
  } catch (const UpdateError& e) {
    return e.what();
  }
  return "";
}

TEST(UpdaterCommandLine, ModeSelectionLooksAtCountAndFirstArgument) {
  EXPECT_TRUE(std::holds_alternative<VerifierConfiguredMode>(selectMode({"--service-verifier-configured"})));
  EXPECT_TRUE(std::holds_alternative<VerifySignatureMode>(selectMode({"--verify-service-signature", "a", "b", "c"})));
  EXPECT_TRUE(std::holds_alternative<VerifyPackageMode>(selectMode({"--verify-service-package", "a", "b", "c", "d"})));
  EXPECT_TRUE(std::holds_alternative<UpdateModeArguments>(selectMode({"--verify-service-signature", "a", "b"})));
  EXPECT_TRUE(std::holds_alternative<UpdateModeArguments>(selectMode({"--service-verifier-configured", "x"})));
  EXPECT_TRUE(std::holds_alternative<UpdateModeArguments>(selectMode({"--Verify-service-signature", "a", "b", "c"})));
}

TEST(UpdaterCommandLine, AcceptsValidOptionsInAnyOrder) {
  Args a = valid();
  std::swap(a[0], a[8]);
  std::swap(a[1], a[9]);
  auto options = parseUpdateOptions(a, 99);
  EXPECT_EQ(options.waitForPid, 4242u);
  EXPECT_EQ(options.mode, "full");
  EXPECT_EQ(parseUpdateOptions(with(valid(), "--wait-for-pid", "+7"), 99).waitForPid, 7u);
  EXPECT_NO_THROW(parseUpdateOptions(with(valid(), "--relaunch", "/opt//app/velmora_desktop_assistant"), 99));
  EXPECT_NO_THROW(parseUpdateOptions(with(valid(), "--target-dir", "/opt/app/"), 99));
}

TEST(UpdaterCommandLine, RefusesWithTheFirstFailureInOrder) {
  struct Case {
    Args args;
    std::string text;
  };
  const Args full = valid();
  const Args withoutMode(full.begin(), full.begin() + 8);
  const std::vector<Case> cases = {
      {{}, "invalid parent PID"},
      {{"--service-verifier-configured", "x"}, "unknown argument"},
      {{"--wait-for-pid", "1", "--wait-for-pid", "2"}, "duplicate argument"},
      {{"--wait-for-pid", "1", "--staging"}, "missing argument value"},
      {{"--verify-service-signature", "a", "b"}, "unknown argument"},
      {with(valid(), "--wait-for-pid", "-1"), "invalid parent PID"},
      {with(valid(), "--wait-for-pid", ""), "invalid parent PID"},
      {with(valid(), "--wait-for-pid", "4294967296"), "invalid parent PID"},
      {with(valid(), "--wait-for-pid", "12a"), "invalid parent PID"},
      {with(valid(), "--wait-for-pid", "0"), "invalid parent PID"},
      {with(valid(), "--wait-for-pid", "99"), "invalid parent PID"},
      {with(valid(), "--staging", "relative/incoming-1"), "expected absolute path"},
      {with(valid(), "--target-dir", "opt/app"), "expected absolute path"},
      {with(valid(), "--relaunch", "/other/velmora_desktop_assistant"),
       "relaunch must be the assistant inside the target"},
      {with(valid(), "--relaunch", "/opt/app/Velmora_desktop_assistant"),
       "relaunch must be the assistant inside the target"},
      {with(valid(), "--mode", "Full"), "invalid update mode"},
      {withoutMode, "invalid update mode"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.args), c.text) << ::testing::PrintToString(c.args);
  EXPECT_EQ(parseUpdateOptions(with(valid(), "--wait-for-pid", "4294967295"), 99).waitForPid, 4294967295u);
}

}  // namespace
}  // namespace orvane
