#include "service_fixture.h"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvane::remote::testing {

using namespace std::chrono_literals;

std::string rootSkipReason() {
  if (::geteuid() != 0)
    return "needs root (uid switches, a root-owned service folder); run as root as CI does (id -u = 0)";
  return {};
}

FakeLogind::FakeLogind(const SystemBus& bus, const std::vector<std::string>& sessions, const std::string& seat0) {
  std::vector<std::string> arguments = {"logind", "--seat0=" + seat0};
  for (const auto& s : sessions) arguments.push_back("--session=" + s);
  fake_ = std::make_unique<testing_support::BusFake>(bus, VELMORA_DBUS_FAKES, arguments);
}

void ServiceInstall::copyProgram(const fs::path& from, const fs::path& to) {
  fs::remove(to);
  fs::copy_file(from, to);
  ::chmod(to.c_str(), 0755);
}

namespace {

// The RUNPATH or RPATH of an ELF64 program, or empty.
std::string runPath(const fs::path& program) {
  const std::string bytes = testing_support::readFile(program);
  auto at = [&](std::size_t offset, auto& value) {
    if (offset + sizeof value > bytes.size()) throw std::runtime_error(program.string() + ": not an ELF64 program");
    std::memcpy(&value, bytes.data() + offset, sizeof value);
  };
  Elf64_Ehdr header;
  at(0, header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    throw std::runtime_error(program.string() + ": not an ELF64 program");
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    at(header.e_shoff + i * sizeof section, section);
    if (section.sh_type != SHT_DYNAMIC) continue;
    Elf64_Shdr strings;
    at(header.e_shoff + section.sh_link * sizeof strings, strings);
    for (std::size_t e = 0; e + sizeof(Elf64_Dyn) <= section.sh_size; e += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      at(section.sh_offset + e, entry);
      if (entry.d_tag != DT_RUNPATH && entry.d_tag != DT_RPATH) continue;
      const std::size_t text = strings.sh_offset + entry.d_un.d_val;
      if (text >= bytes.size()) throw std::runtime_error(program.string() + ": not an ELF64 program");
      return bytes.c_str() + text;
    }
  }
  return {};
}

}  // namespace

fs::path ServiceInstall::reachableProgram(const fs::path& program) {
  // Its libraries would stay in the build, out of the console user's reach.
  if (const std::string path = runPath(program); !path.empty())
    throw std::runtime_error(program.string() + " loads libraries from " + path +
                             "; they must be copied beside it as well");
  fs::create_directories(programsFolder());
  ::chmod(programsFolder().c_str(), 0755);
  const fs::path copy = programsFolder() / program.filename();
  copyProgram(program, copy);
  return copy;
}

ServiceInstall::ServiceInstall(const std::string& hostProgram) {
  ::chmod(root_.path().c_str(), 0755);
  for (const auto& f : {folder(), runFolder(), unitFolder()}) {
    fs::create_directories(f);
    ::chmod(f.c_str(), 0755);
  }
  copyProgram(ORVANE_SERVICE_PROGRAM, folder() / "orvane_remote_service");
  copyProgram(ORVANE_CLIENT_PROGRAM, client());
  if (!hostProgram.empty()) copyProgram(hostProgram, folder() / "orvane_native_rtc_host");
  writeConfig();
}

void ServiceInstall::writeConfig(const std::string& extra) {
  testing_support::writeFile(configFile(), "socket_folder=" + runFolder().string() + "\nstate_folder=" +
                                               stateFolder().string() + "\nunit_folder=" + unitFolder().string() +
                                               "\nsignalling_host=signal.velmora.com\nunder_systemd=0\n" + extra);
  ::chmod(configFile().c_str(), 0644);
}

std::string ServiceInstall::log() const {
  std::ifstream in(logFile());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void ServiceInstall::takeUnitRights() {
  RunResult installed = runProgram({"--install"});
  if (installed.code != 0) throw std::runtime_error("--install failed: " + installed.err);
  std::string error;
  auto rights =
      testing_support::unitRights(testing_support::readFile(unitFolder() / "OrvaneRemoteService.service"), &error);
  if (!rights) throw std::runtime_error("unit rights: " + error);
  rights_ = *rights;
  runProgram({"--uninstall"});
}

std::unique_ptr<ChildProcess> ServiceInstall::startService(const SystemBus& bus,
                                                           std::map<std::string, std::string> env) {
  const std::string notifyPath = (root_.path() / "notify").string();
  ::unlink(notifyPath.c_str());
  int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", notifyPath.c_str());
  if (::bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot bind the notify socket");
  env["NOTIFY_SOCKET"] = notifyPath;
  env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
  env["ORVANE_REMOTE_SERVICE_TEST_CONFIG"] = configFile().string();
  std::vector<std::string> command = launcher_;
  for (auto& word : rights_.command({(folder() / "orvane_remote_service").string()})) command.push_back(word);
  auto service = std::make_unique<ChildProcess>(
      command, ChildProcess::Options{.env = env, .unsetEnv = {}, .pipeStdin = false, .captureStderr = false});
  pollfd p{notify, POLLIN, 0};
  std::string said;
  while (said.find("READY=1") == std::string::npos) {
    if (::poll(&p, 1, 15000) <= 0) {
      ::close(notify);
      throw std::runtime_error("the service never said READY=1");
    }
    char buffer[512];
    ssize_t n = ::recv(notify, buffer, sizeof buffer, 0);
    if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(notify);
  return service;
}

RunResult ServiceInstall::runProgram(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
  env["ORVANE_REMOTE_SERVICE_TEST_CONFIG"] = configFile().string();
  std::vector<std::string> argv = {(folder() / "orvane_remote_service").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child(argv, ChildProcess::Options{
                               .env = env, .unsetEnv = {"NOTIFY_SOCKET"}, .pipeStdin = false, .captureStderr = true});
  return finish(child);
}

std::unique_ptr<ChildProcess> ServiceInstall::startClient(const fs::path& program, uid_t uid, const SystemBus* bus) {
  // As the assistant runs in the console session: with the session's X authority.
  std::map<std::string, std::string> env = {{"ORVANE_REMOTE_SERVICE_TEST_CONFIG", configFile().string()},
                                            {"XAUTHORITY", kClientXauthority}};
  if (bus) env["DBUS_SYSTEM_BUS_ADDRESS"] = bus->address();
  const std::string id = std::to_string(uid);
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                               program.string()},
      ChildProcess::Options{.env = env, .unsetEnv = {}, .pipeStdin = true, .captureStderr = true});
}

RunResult ServiceInstall::runClient(const fs::path& program, uid_t uid, const std::string& input) {
  auto client = startClient(program, uid);
  client->write(input);
  client->closeStdin();
  return finish(*client);
}

bool waitForProcessEnd(pid_t pid, std::chrono::milliseconds limit) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH;
  pollfd p{pidfd, POLLIN, 0};
  bool ended = ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  ::close(pidfd);
  return ended;
}

RunResult finish(ChildProcess& child, std::chrono::milliseconds limit) {
  RunResult result;
  result.out = child.readAll(limit);
  auto code = child.wait(limit);
  result.code = code ? *code : -1;
  result.err = child.stderrText();
  return result;
}

}  // namespace orvane::remote::testing
