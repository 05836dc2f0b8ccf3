// orvane_updater: installs a staged update with rollback, or checks a signed service package.
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "command_line.h"
#include "service_verifier.h"
#include "update_install.h"
#include "updater_error.h"
#include "updater_log.h"

#ifndef ORVANE_MANUFACTURER_PUBLIC_KEY
#error "ORVANE_MANUFACTURER_PUBLIC_KEY must be defined by the build"
#endif

namespace {

#ifdef ORVANE_UPDATER_TEST_HOOKS
// Test builds only: ORVANE_UPDATER_FAULT="<step>:<errno name>|exit" makes that step fail with
// that error, or ends the process there as a crash would.
void testFault(const char* point) {
  const char* faults = std::getenv("ORVANE_UPDATER_FAULT");
  if (!faults) return;
  // Several faults are separated by commas.
  std::string all = faults, text;
  for (std::size_t start = 0; start <= all.size();) {
    auto comma = all.find(',', start);
    std::string one = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (one.substr(0, one.find(':')) == point) text = one;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (text.empty()) return;
  auto colon = text.find(':');
  std::string what = colon == std::string::npos ? "EIO" : text.substr(colon + 1);
  if (what == "exit") _exit(86);
  static const std::map<std::string, int> codes = {{"ENOSPC", ENOSPC},  {"EBUSY", EBUSY}, {"EROFS", EROFS},
                                                   {"EACCES", EACCES},  {"EIO", EIO},     {"ENOENT", ENOENT},
                                                   {"ETXTBSY", ETXTBSY}};
  auto it = codes.find(what);
  throw orvane::osError(it == codes.end() ? EIO : it->second);
}
#endif

std::string manufacturerKey() {
#ifdef ORVANE_UPDATER_TEST_HOOKS
  if (const char* key = std::getenv("ORVANE_UPDATER_TEST_PUBLIC_KEY")) return key;
#endif
  return ORVANE_MANUFACTURER_PUBLIC_KEY;
}

std::vector<orvane::fs::path> protectedRoots() {
#ifdef ORVANE_UPDATER_TEST_HOOKS
  if (const char* roots = std::getenv("ORVANE_UPDATER_PROTECTED_ROOTS")) return {orvane::fs::path(roots)};
#endif
  return orvane::defaultProtectedRoots();
}

int fail(orvane::UpdaterLog& log, const std::string& text) {
  log.console(orvane::LogLevel::Error, "Update failed: " + text);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef ORVANE_UPDATER_TEST_HOOKS
  orvane::setFaultHook(&testFault);
  if (const char* ms = std::getenv("ORVANE_UPDATER_WAIT_MS")) orvane::setParentWaitOverrideMs(std::atoi(ms));
#endif
  orvane::UpdaterLog log;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto ownPid = static_cast<std::uint32_t>(::getpid());
  try {
    auto mode = orvane::selectMode(arguments);
    if (std::holds_alternative<orvane::VerifierConfiguredMode>(mode)) {
      try {
        orvane::LoadManufacturerKey(manufacturerKey());
      } catch (const orvane::UpdateError&) {
        return fail(log, "service signature verifier is not configured");
      }
    } else if (auto* s = std::get_if<orvane::VerifySignatureMode>(&mode)) {
      orvane::VerifyServiceUpdateSignature(manufacturerKey(), s->version, s->sha256, s->signature);
    } else if (auto* p = std::get_if<orvane::VerifyPackageMode>(&mode)) {
      orvane::VerifyServiceUpdateSignature(manufacturerKey(), p->version, p->sha256, p->signature);
      orvane::VerifyServicePackage(p->sha256, p->packagePath, std::cout);
      std::cout.flush();
    } else {
      auto options = orvane::parseUpdateOptions(std::get<orvane::UpdateModeArguments>(mode).arguments, ownPid);
      orvane::RunUpdate(options, protectedRoots(), ownPid, log);
    }
  } catch (const orvane::UpdateError& e) {
    std::cout.flush();
    return fail(log, e.what());
  } catch (const std::exception& e) {
    std::cout.flush();
    return fail(log, e.what());
  }
  return 0;
}
