// The product library exports exactly the names its interface descriptions give.
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>

#include "ai_subtitles_ffi_harness.h"
#include "player_harness.h"
#include "remote_sources_ffi_harness.h"
#include "store_harness.h"

namespace {

std::set<std::string> described_names() {
  std::set<std::string> names;
  std::stringstream lists(ZANDREL_EXPORT_LISTS);
  std::string path;
  while (std::getline(lists, path, ':')) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) names.insert(line);
    }
  }
  return names;
}

std::set<std::string> dynamic_symbols(const std::string& library) {
  std::string cmd = "nm -D --defined-only '" + library + "'";
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::set<std::string> out;
  char line[1024];
  while (p && fgets(line, sizeof line, p)) {
    std::istringstream s(line);
    std::string addr, type, name;
    s >> addr >> type >> name;
    if (name.empty()) continue;  // absolute symbols such as the version node carry no address
    out.insert(name);
  }
  if (p) {
    EXPECT_EQ(pclose(p), 0);
  }
  return out;
}

TEST(ExportsTest, NmListsExactlyTheDescribedNames) {
  auto described = described_names();
  auto exported = dynamic_symbols(ZANDREL_MEDIACORE_LIBRARY);
  ASSERT_FALSE(exported.empty());
  for (const auto& n : exported) {
    EXPECT_TRUE(described.count(n)) << "unexpected export " << n;
  }
  for (const auto& n : described) {
    EXPECT_TRUE(exported.count(n)) << "missing export " << n;
  }
  EXPECT_TRUE(exported.count("ffi_player_hostbind_contract_version"));
  EXPECT_TRUE(exported.count("hostbind_player_fn_init_callback_vtable_playerlistener"));
  EXPECT_TRUE(exported.count("ffi_ai_subtitles_ffi_hostbind_future_poll_buffer"));
}

TEST(ExportsTest, EveryFamilyLoadsThroughTheHarness) {
  zandrel::harness::Library lib(ZANDREL_MEDIACORE_LIBRARY);
  zandrel::harness::PlayerApi player(lib);
  zandrel::harness::StoreApi store(lib);
  zandrel::harness::RemoteSourcesFfiApi remote(lib);
  zandrel::harness::AiSubtitlesFfiApi ai(lib);
  EXPECT_EQ(player.ffi_player_hostbind_contract_version(), 29u);
  EXPECT_EQ(remote.ffi_remote_sources_ffi_hostbind_contract_version(), 29u);
  EXPECT_EQ(ai.ffi_ai_subtitles_ffi_hostbind_contract_version(), 29u);
  for (const auto& [fn, expected] : player.checksums()) {
    EXPECT_EQ(fn(), expected);
  }
  EXPECT_NE(lib.raw("HOSTBIND_META_NAMESPACE_AI_SUBTITLES_FFI"), nullptr);
  EXPECT_NE(lib.raw("HOSTBIND_META_PLAYER_ERROR_STOREERROR"), nullptr);
  EXPECT_EQ(lib.raw("_ZN7zandrel17shared_io_runtimeEv"), nullptr) << "internal symbols stay hidden";
}

}  // namespace
