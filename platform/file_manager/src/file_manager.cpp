#include "platform/file_manager.h"

#include <cerrno>
#include <cstring>
#include <gio/gio.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace velmora::platform {
namespace {

constexpr const char* kName = "org.freedesktop.FileManager1";
constexpr const char* kPath = "/org/freedesktop/FileManager1";
constexpr const char* kInterface = "org.freedesktop.FileManager1";
constexpr int kCallTimeoutMs = 3000;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

bool escaped(unsigned char c) {
  return c < 0x20 || c == 0x7f || (c < 0x80 && std::strchr("\"#%<>?\\^`{|}", c) != nullptr);
}

std::string currentFolder() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

// Collapses blanks between slashes, "." and "name/.."; a ".." at the root stays.
std::string cleanAbsolute(std::string_view path) {
  std::vector<std::string_view> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == ".." && !names.empty() && names.back() != "..") {
      names.pop_back();
    } else {
      names.push_back(name);
    }
  }
  if (names.empty()) return "/";
  std::string out;
  for (std::string_view name : names) {
    out += '/';
    out += name;
  }
  return out;
}

// The call's own connection: a bus that goes away must fail the call, never end the program
// (the shared GIO connection exits the process when its bus closes).
bool askFileManager(const std::string& uri, bool selectFile) {
  GError* raw = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (!address) return false;
  raw = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  g_free(address);
  error.reset(raw);
  if (!bus) return false;
  const gchar* uris[] = {uri.c_str(), nullptr};
  raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kName, kPath, kInterface, selectFile ? "ShowItems" : "ShowFolders",
                                                g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                kCallTimeoutMs, nullptr, &raw);
  error.reset(raw);
  const bool shown = reply != nullptr;
  if (reply) g_variant_unref(reply);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return shown;
}

// Like a daemon: its own session, and no child of ours left to reap.
bool startDetached(const char* program, const std::string& argument) {
  gchar* argv[] = {const_cast<gchar*>(program), const_cast<gchar*>(argument.c_str()), nullptr};
  GError* raw = nullptr;
  const gboolean started = g_spawn_async(
      nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, [](gpointer) { ::setsid(); }, nullptr, nullptr, &raw);
  ErrorPtr error(raw);
  return started;
}

}  // namespace

std::string fileManagerUri(std::string_view path) {
  if (path.empty()) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool utf8 = g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr);
  std::string out = path.front() == '/' ? "file://" : "file:";
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (escaped(c) || (c >= 0x80 && !utf8)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string containingFolder(std::string_view path) {
  if (path.empty()) return {};
  std::string absolute;
  if (path.front() != '/') absolute = currentFolder();
  if (path != ".") {
    if (!absolute.empty() && absolute.back() != '/') absolute += '/';
    absolute += path;
  }
  if (absolute.empty()) return {};
  if (absolute == "/") return absolute;
  std::string clean = cleanAbsolute(absolute);
  if (absolute.back() == '/') clean += '/';
  const size_t cut = clean.rfind('/');
  return cut == 0 ? std::string("/") : clean.substr(0, cut);
}

bool revealInFileManager(const std::string& path, bool selectFile) {
  if (askFileManager(fileManagerUri(path), selectFile)) return true;
  return startDetached("xdg-open", selectFile ? containingFolder(path) : path);
}

}  // namespace velmora::platform
