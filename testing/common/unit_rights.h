#pragma once

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// The rights a systemd unit gives its service's process, read from the unit's own text, so a
// test runs the program as the unit would and the two cannot drift apart.
struct UnitRights {
  // Capability names as setpriv spells them ("sys_ptrace"); nullopt: the unit does not limit them.
  std::optional<std::vector<std::string>> boundingSet;
  bool noNewPrivileges = false;

  // `argv` behind the setpriv call that applies these rights (as is when there are none).
  std::vector<std::string> command(const std::vector<std::string>& argv) const;
};

// CapabilityBoundingSet= (lists merged, "~" lists removed, an empty value resetting to none)
// and NoNewPrivileges= of the [Service] section; nullopt with a reason for a name it does not know.
std::optional<UnitRights> unitRights(const std::string& unitText, std::string* error = nullptr);

// The overall exposure level `systemd-analyze security --offline=yes` gives a unit file; nullopt
// with the reason in `why` when this systemd has no offline analysis (or no systemd-analyze).
std::optional<double> offlineSecurityExposure(const std::string& unitPath, std::string* why);

}  // namespace testing_support
