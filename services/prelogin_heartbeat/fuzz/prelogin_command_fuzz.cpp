// Commands from the socket against a real state in a temporary folder: any bytes give one of the
// known replies, and the binding on disk always loads back as the one in memory.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>

#include "fuzz_support.h"
#include "prelogin_heartbeat/binding.h"
#include "prelogin_heartbeat/crypto.h"
#include "prelogin_heartbeat/prelogin_state.h"
#include "prelogin_heartbeat/state_files.h"

using namespace orvane::prelogin;
namespace fs = std::filesystem;

namespace {

PreloginState* g_state = nullptr;
fs::path g_folder;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    const std::string challenge = base64url(std::string(32, '\x11'));
    seeds.add("status");
    seeds.add("enroll\tprepare\tdev");
    seeds.add("enroll\tprove\tdev\t" + challenge + "\t1");
    seeds.add("enroll\tactivate\tdev\t" + std::string(64, 'a') + "\t1");
    seeds.add("enroll\tcancel\tdev\t" + std::string(64, 'a'));
    seeds.add("disable");
  });
  g_folder = fs::temp_directory_path() / ("prelogin-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(g_folder);
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(g_folder, ignored);
  });
  g_state = new PreloginState(g_folder);
  if (!g_state->open()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxCommandBytes) return 0;
  std::string_view command(reinterpret_cast<const char*>(data), size);
  const std::string reply = g_state->handleCommand("1000", command);
  static const std::set<std::string_view> words = {"invalid",  "binding_busy", "cleanup_required", "unavailable",
                                                   "prepared", "proof",        "activated",        "cancelled",
                                                   "enabled",  "disabled"};
  velmora::fuzz::check(words.contains(splitTabs(reply)[0]), "known reply");
  velmora::fuzz::check(!reply.empty() && reply.size() <= 1024, "reply size");
  std::lock_guard lock(g_state->mutex());
  velmora::fuzz::check(
      parseBinding(readSmallFile(g_folder / "binding", kMaxBindingBytes).value_or("")) ==
          [] {
            BindingRecord r = g_state->record();
            r.pending.keyVersion = 0;
            return r;
          }(),
      "stored binding is the one in memory");
  return 0;
}
