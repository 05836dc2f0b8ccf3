#include "platform/net_interfaces.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::platform {
namespace {

constexpr size_t kMaxFactBytes = 256;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string readFact(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) {
    char buffer[kMaxFactBytes];
    size_t filled = 0;
    while (filled < sizeof buffer) {
      const ssize_t n = ::read(fd, buffer + filled, sizeof buffer - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      filled += static_cast<size_t>(n);
    }
    text.assign(buffer, filled);
  }
  ::close(fd);
  return text;
}

std::vector<std::string> folderNames(const std::string& root) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;  // ".", ".." and hidden names
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    const bool less = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                                   [&](char x, char y) { return fold(x) < fold(y); });
    const bool greater = std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(),
                                                      [&](char x, char y) { return fold(x) < fold(y); });
    return less || (!greater && a < b);
  });
  return names;
}

}  // namespace

std::vector<NetAdapter> readNetAdapters(const std::string& sysClassNet) {
  std::vector<NetAdapter> adapters;
  // An empty name is the working folder, as for any relative one.
  const std::string root = sysClassNet.empty()         ? std::string("./")
                           : sysClassNet.back() == '/' ? sysClassNet
                                                       : sysClassNet + "/";
  for (const std::string& name : folderNames(root)) {
    const std::string dir = root + name;
    // Entries are links to the device tree; only folders can be adapters.
    if (!isFolder(dir) || !exists(dir + "/device")) continue;
    NetAdapter adapter;
    adapter.name = name;
    adapter.ifindex = readFact(dir + "/ifindex");
    adapter.operstate = readFact(dir + "/operstate");
    adapter.speed = readFact(dir + "/speed");
    adapter.wireless = exists(dir + "/wireless") || exists(dir + "/phy80211");
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

}  // namespace velmora::platform
