// Drives every binding mechanism through the exports of a library loaded with dlopen, as
// a host program does: buffers, call status, decode checks, handles, callbacks, futures.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <malloc.h>
#include <map>
#include <mutex>
#include <new>
#include <pthread.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "binding_host.h"
#include "player_harness.h"
#include "player_types.h"
#include "probe_harness.h"
#include "probe_types.h"

using zandrel::ffi::Bytes;
using zandrel::harness::Library;
using zandrel::harness::PlayerApi;
using zandrel::harness::ProbeApi;
namespace pl = zandrel::player;
namespace pr = zandrel::probe;

// clang's ThreadSanitizer links its own operator new into every program; a second one does not link.
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BINDING_TEST_OWNS_NEW 0
#endif
#endif
#ifndef BINDING_TEST_OWNS_NEW
#define BINDING_TEST_OWNS_NEW 1
#endif

// Allocation failure on demand: while armed, every operator new of the arming thread fails,
// the library's included (it resolves the program's operator new). The deletes are replaced
// with it: a sanitizer's own operator delete refuses memory that its operator new did not give.
namespace {
thread_local bool t_fail_new = false;
}  // namespace

#if BINDING_TEST_OWNS_NEW
void* operator new(std::size_t n) {
  if (t_fail_new) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// g++ reads free() inside a replaced operator delete as a mismatch with operator new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

namespace {

using namespace binding_host;

pr::ProbeRecord sample_record() {
  pr::ProbeRecord r;
  r.flag = true;
  r.small = -5;
  r.count = 70000;
  r.big = -1234567890123LL;
  r.ratio = 1.0 / 3.0;
  r.level = 0.25f;
  r.name = "名前 and ascii";
  r.note = "note";
  r.values = {1, -2, 3};
  r.tags = {{"a", "1"}, {"b", ""}};
  r.blob = {0, 1, 2, 255};
  r.mode = pr::ProbeMode::Gamma;
  return r;
}

uint64_t new_probe(const std::string& label) {
  Status st;
  uint64_t h = probe().hostbind_probe_fn_constructor_probe_new(to_buf(label), &st);
  EXPECT_EQ(st.code(), 0);
  EXPECT_NE(h, 0u);
  return h;
}
uint64_t clone_probe(uint64_t h) {
  Status st;
  uint64_t c = probe().hostbind_probe_fn_clone_probe(h, &st);
  EXPECT_EQ(st.code(), 0);
  return c;
}
void free_probe(uint64_t h) {
  Status st;
  probe().hostbind_probe_fn_free_probe(h, &st);
  EXPECT_EQ(st.code(), 0);
}
uint64_t refs_during_call(uint64_t h) {
  Status st;
  uint64_t n = probe().hostbind_probe_fn_method_probe_refs(clone_probe(h), &st);
  EXPECT_EQ(st.code(), 0);
  return n;
}

TEST(BindingTest, ContractVersionChecksumsAndMetadataComeFromTheDescription) {
  EXPECT_EQ(player().ffi_player_hostbind_contract_version(), 29u);
  EXPECT_EQ(probe().ffi_probe_hostbind_contract_version(), 29u);
  std::set<uint16_t> values;
  for (const auto& [fn, expected] : player().checksums()) {
    EXPECT_EQ(fn(), expected);
  }
  for (const auto& [fn, expected] : probe().checksums()) {
    EXPECT_EQ(fn(), expected);
    values.insert(expected);
  }
  EXPECT_GT(values.size(), probe().checksums().size() - 2) << "fingerprints should differ between signatures";
  for (const auto& sym : PlayerApi::metadata_symbols()) {
    auto* p = static_cast<const char*>(lib().raw(sym));
    ASSERT_NE(p, nullptr) << sym;
    EXPECT_EQ(p[0], '{') << sym;
  }
  auto* meta = static_cast<const char*>(lib().raw("HOSTBIND_META_PLAYER_INTERFACE_CUSTOMDATASOURCE"));
  ASSERT_NE(meta, nullptr);
  EXPECT_NE(std::string(meta).find("\"read_at\""), std::string::npos);
}

TEST(BindingTest, BufferExportsAllocateCopyGrowAndRejectBrokenBuffers) {
  Status st;
  HostbindBuffer b = player().ffi_player_hostbind_buffer_alloc(16, &st);
  EXPECT_EQ(st.code(), 0);
  EXPECT_EQ(b.capacity, 16u);
  EXPECT_EQ(b.len, 0u);
  std::memcpy(b.data, "abcd", 4);
  b.len = 4;
  b = player().ffi_player_hostbind_buffer_reserve(b, 100, &st);
  EXPECT_EQ(st.code(), 0);
  EXPECT_GE(b.capacity, 104u);
  EXPECT_EQ(take_text(b), "abcd");

  HostbindBuffer empty = player().ffi_player_hostbind_buffer_alloc(0, &st);
  EXPECT_EQ(empty.data, nullptr);
  player().ffi_player_hostbind_buffer_free(empty, &st);
  EXPECT_EQ(st.code(), 0);

  Status bad;
  uint8_t byte = 1;
  player().ffi_player_hostbind_buffer_free(HostbindBuffer{0, 1, &byte}, &bad);
  EXPECT_EQ(bad.code(), 2);
  EXPECT_NE(bad.message().find("exceeds capacity"), std::string::npos);
  Status bad2;
  player().ffi_player_hostbind_buffer_from_bytes(HostbindForeignBytes{-1, &byte}, &bad2);
  EXPECT_EQ(bad2.code(), 2);
  Status bad3;
  player().ffi_player_hostbind_buffer_free(HostbindBuffer{4, 0, nullptr}, &bad3);
  EXPECT_EQ(bad3.code(), 2);
}

TEST(BindingTest, ValuesRoundTripAndResultBuffersBelongToTheHost) {
  uint64_t h = new_probe("p");
  Status st;
  auto rec = sample_record();
  HostbindBuffer out =
      probe().hostbind_probe_fn_method_probe_echo(clone_probe(h), to_buf(zandrel::ffi::encode(rec)), &st);
  ASSERT_EQ(st.code(), 0);
  EXPECT_EQ(zandrel::ffi::decode<pr::ProbeRecord>(take(out)), rec);

  // A top-level string is its bare bytes; an empty one is an empty buffer.
  out = probe().hostbind_probe_fn_method_probe_echo_string(clone_probe(h), to_buf(std::string("héllo")), &st);
  EXPECT_EQ(take_text(out), "héllo");
  out = probe().hostbind_probe_fn_method_probe_echo_string(clone_probe(h), HostbindBuffer{0, 0, nullptr}, &st);
  EXPECT_EQ(out.len, 0u);
  take(out);
  EXPECT_EQ(probe().hostbind_probe_fn_method_probe_echo_flag(clone_probe(h), 1, &st), 1);
  EXPECT_EQ(probe().hostbind_probe_fn_method_probe_echo_flag(clone_probe(h), 0, &st), 0);
  EXPECT_EQ(st.code(), 0);
  free_probe(h);
}

TEST(BindingTest, EachCallStatusCode) {
  uint64_t h = new_probe("p1");
  {
    Status st;
    EXPECT_EQ(probe().hostbind_probe_fn_method_probe_outcome(clone_probe(h), 0, &st), 7);
    EXPECT_EQ(st.code(), 0);
    EXPECT_EQ(st.st.error_buf.len, 0u);
  }
  {
    Status st;
    EXPECT_EQ(probe().hostbind_probe_fn_method_probe_outcome(clone_probe(h), 1, &st), 0);
    ASSERT_EQ(st.code(), 1);
    auto e = zandrel::ffi::decode<pr::ProbeError>(st.error());
    EXPECT_EQ(e, (pr::ProbeError{pr::ProbeError::Refused{"refused by p1"}}));
  }
  {
    Status st;
    probe().hostbind_probe_fn_method_probe_outcome(clone_probe(h), 2, &st);
    ASSERT_EQ(st.code(), 2);
    EXPECT_EQ(st.message(), "probe fault");
  }
  {
    Status st;
    probe().hostbind_probe_fn_method_probe_outcome(clone_probe(h), 3, &st);
    ASSERT_EQ(st.code(), 2);
    EXPECT_EQ(st.message(), "Unknown panic!");
  }
  EXPECT_EQ(refs_during_call(h), 2u);
  free_probe(h);
}

Bytes record_bytes(const std::function<void(pr::ProbeRecord&)>& edit = {}) {
  auto r = sample_record();
  if (edit) edit(r);
  return zandrel::ffi::encode(r);
}

TEST(BindingTest, DecodeChecksGiveTheirTextsAndNeverReachTheOperation) {
  // Offsets inside the encoded sample record: flag 0, small 1, count 2, big 6, ratio 14,
  // level 22, name length 26.
  Bytes rec = record_bytes();
  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  Bytes junk = rec;
  junk.push_back(0);
  Bytes bad_bool = rec;
  bad_bool[0] = 2;
  Bytes short_rec(rec.begin(), rec.begin() + 10);
  Bytes neg_name = rec;
  neg_name[26] = 0xFF;
  Bytes bad_utf8 = record_bytes([](pr::ProbeRecord& r) { r.name = "ab"; });
  bad_utf8[30] = 0xC3;  // a lead byte without its continuation
  bad_utf8[31] = 'x';
  Bytes bad_tag = record_bytes([](pr::ProbeRecord& r) { r.name = ""; });
  bad_tag[30] = 2;  // the tag of `note`
  Bytes bad_enum = rec;
  bad_enum[bad_enum.size() - 1] = 4;  // mode is last
  Bytes neg_list = record_bytes([](pr::ProbeRecord& r) {
    r.name = "";
    r.note.reset();
  });
  neg_list[31] = 0x80;  // the count of `values`
  std::vector<Case> cases = {
      {"junk", junk, "junk data left in buffer after lifting (count: 1)"},
      {"bool", bad_bool, "unexpected byte for Boolean"},
      {"short", short_rec, "not enough bytes remaining in buffer (4 < 8)"},
      {"negative string length", neg_name, "negative length in buffer: -16777200"},
      {"utf8", bad_utf8, "invalid utf-8 sequence in string"},
      {"tag", bad_tag, "unexpected tag byte for Option"},
      {"enum", bad_enum, "Invalid ProbeMode enum value: 4"},
      {"negative count", neg_list, "negative length in buffer: -2147483645"},
  };
  uint64_t h = new_probe("d");
  for (auto& c : cases) {
    Status st;
    HostbindBuffer out = probe().hostbind_probe_fn_method_probe_echo(clone_probe(h), to_buf(c.bytes), &st);
    EXPECT_EQ(out.data, nullptr) << c.what;
    ASSERT_EQ(st.code(), 2) << c.what;
    EXPECT_EQ(st.message(), "Failed to convert arg 'value': " + c.message) << c.what;
    EXPECT_EQ(refs_during_call(h), 2u) << "the handle taken over is released: " << c.what;
  }
  {
    // Broken buffers are rejected before decoding.
    Status st;
    take(probe().hostbind_probe_fn_method_probe_echo_string(clone_probe(h), HostbindBuffer{0, 5, nullptr}, &st));
    EXPECT_EQ(st.code(), 2);
    EXPECT_EQ(st.message().rfind("Failed to convert arg 'text': invalid buffer", 0), 0u);
  }
  {
    Status st;
    probe().hostbind_probe_fn_method_probe_echo_flag(clone_probe(h), 2, &st);
    EXPECT_EQ(st.message(), "Failed to convert arg 'flag': unexpected byte for Boolean");
  }
  {
    Status st;
    take(probe().hostbind_probe_fn_method_probe_echo_string(clone_probe(h), to_buf(std::string("\xff")), &st));
    EXPECT_EQ(st.message(), "Failed to convert arg 'text': invalid utf-8 sequence in string");
  }
  {
    Status st;
    take(probe().hostbind_probe_fn_method_probe_echo_mode(clone_probe(h), to_buf(Bytes{0, 0, 0, 9}), 1, &st));
    EXPECT_EQ(st.message(), "Failed to convert arg 'mode': Invalid ProbeMode enum value: 9");
  }
  {
    Status st;
    take(probe().hostbind_probe_fn_method_probe_echo_mode(clone_probe(h), to_buf(Bytes{0, 0, 3}), 1, &st));
    EXPECT_EQ(st.message(), "Failed to convert arg 'mode': not enough bytes remaining in buffer (3 < 4)");
  }
  free_probe(h);
  EXPECT_EQ(probe().hostbind_probe_fn_func_probe_live_count(nullptr), 0u);
}

TEST(BindingTest, HandlesCountReferencesAndMethodsTakeOverTheirHandle) {
  uint64_t a = new_probe("a");
  uint64_t b = new_probe("b");
  Status st;
  EXPECT_EQ(probe().hostbind_probe_fn_func_probe_live_count(&st), 2u);
  uint64_t a2 = clone_probe(a);
  EXPECT_EQ(a2, a) << "clone returns the same address";
  EXPECT_EQ(refs_during_call(a), 3u);
  free_probe(a2);
  EXPECT_EQ(refs_during_call(a), 2u);

  // A handle argument is taken over too, also when a later argument fails to decode.
  take(probe().hostbind_probe_fn_method_probe_sibling(clone_probe(a), clone_probe(b), to_buf(Bytes{1}), &st));
  EXPECT_EQ(st.code(), 2);
  EXPECT_EQ(refs_during_call(b), 2u);
  Status ok;
  EXPECT_EQ(take_text(probe().hostbind_probe_fn_method_probe_sibling(clone_probe(a), clone_probe(b),
                                                                     to_buf(record_bytes()), &ok)),
            "b:" + sample_record().name);

  // Freeing the host's handle while a call holds its own keeps the object for that call.
  Status nullfree;
  probe().hostbind_probe_fn_free_probe(0, &nullfree);
  EXPECT_EQ(nullfree.code(), 2);
  free_probe(a);
  free_probe(b);
  EXPECT_EQ(probe().hostbind_probe_fn_func_probe_live_count(&st), 0u);
}

// A free export given a null handle changes nothing and says so in its family's words: the
// probe family sets its own text, the player family keeps the default.
TEST(BindingTest, ANullHandleToFreeFailsWithTheFamilysText) {
  const std::string own = "assertion failed: !ptr.is_null()";
  const std::string standard = "null handle passed to free";
  struct Case {
    const char* what;
    void (*free)(uint64_t, HostbindCallStatus*);
    std::string message;
  };
  const std::vector<Case> cases = {
      {"probe", probe().hostbind_probe_fn_free_probe, own},
      {"probe reader", probe().hostbind_probe_fn_free_probereader, own},
      {"probe ticket", probe().hostbind_probe_fn_free_probeticket, own},
      {"player", player().hostbind_player_fn_free_player, standard},
      {"player listener (a callback interface)", player().hostbind_player_fn_free_playerlistener, standard},
  };
  for (const auto& c : cases) {
    Status st;
    c.free(0, &st);
    ASSERT_EQ(st.code(), 2) << c.what;
    EXPECT_EQ(st.message(), c.message) << c.what;
  }
}

// A value lifted from an argument's buffer must fill it: the bytes left over are counted.
TEST(BindingTest, AnArgumentBufferWithBytesLeftOverIsRefused) {
  auto with = [](Bytes b, const Bytes& extra) {
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
  };
  const Bytes data = zandrel::ffi::encode(Bytes{1, 2});
  const Bytes note = zandrel::ffi::encode(std::optional<std::string>("n"));
  const Bytes mode = zandrel::ffi::encode(pr::ProbeMode::Beta);
  {
    Status st;
    EXPECT_EQ(probe().hostbind_probe_fn_func_probe_lift(to_buf(data), to_buf(note), to_buf(mode), &st), 2u);
    EXPECT_EQ(st.code(), 0);
  }
  struct Case {
    const char* what;
    Bytes data, note, mode;
    std::string message;
  };
  const std::string junk = "junk data left in buffer after lifting (count: ";
  const std::vector<Case> cases = {
      {"bytes and three more", with(data, {0, 0, 7}), note, mode, "Failed to convert arg 'data': " + junk + "3)"},
      {"empty bytes", {}, note, mode, "Failed to convert arg 'data': not enough bytes remaining in buffer (0 < 4)"},
      {"optional and one more", data, with(note, {9}), mode, "Failed to convert arg 'note': " + junk + "1)"},
      {"absent optional and one more", data, Bytes{0, 0}, mode, "Failed to convert arg 'note': " + junk + "1)"},
      {"optional tag 2", data, Bytes{2}, mode, "Failed to convert arg 'note': unexpected tag byte for Option"},
      {"enum and two more", data, note, with(mode, {0, 0}), "Failed to convert arg 'mode': " + junk + "2)"},
  };
  for (const auto& c : cases) {
    Status st;
    EXPECT_EQ(probe().hostbind_probe_fn_func_probe_lift(to_buf(c.data), to_buf(c.note), to_buf(c.mode), &st), 0u);
    ASSERT_EQ(st.code(), 2) << c.what;
    EXPECT_EQ(st.message(), c.message) << c.what;
  }
}

// ---- host callback tables ----

struct HostRecorder {
  std::mutex m;
  std::vector<Bytes> events;
  std::vector<int64_t> positions;
  std::vector<std::string> threads;
  std::map<uint64_t, int> frees;
  int event_code = 0;  // status code the listener answers with
  // Custom source behaviour
  int read_mode = 0;
  std::vector<std::pair<uint64_t, uint32_t>> reads;
  std::condition_variable cv;
  bool read_entered = false;
  int cancels = 0;
};
HostRecorder& rec() {
  static HostRecorder r;
  return r;
}

std::string kernel_name() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

void set_error(HostbindCallStatus* st, int8_t code, const Bytes& bytes) {
  st->code = code;
  st->error_buf = to_buf(bytes);
}

void host_on_event(uint64_t, HostbindBuffer event, void*, HostbindCallStatus* st) {
  Bytes b = take(event);
  std::lock_guard lock(rec().m);
  rec().events.push_back(b);
  rec().threads.push_back(kernel_name());
  if (rec().event_code == 1) set_error(st, 1, Bytes{0, 0, 0, 1});
  if (rec().event_code == 2) {
    std::string msg = "listener broke";
    set_error(st, 2, Bytes(msg.begin(), msg.end()));
  }
}
void host_on_position(uint64_t, int64_t pos, void*, HostbindCallStatus*) {
  std::lock_guard lock(rec().m);
  rec().positions.push_back(pos);
}
void host_free(uint64_t handle) {
  std::lock_guard lock(rec().m);
  rec().frees[handle]++;
}

void host_read_at(uint64_t, uint64_t offset, uint32_t max_len, HostbindBuffer* ret, HostbindCallStatus* st) {
  int mode;
  {
    std::lock_guard lock(rec().m);
    rec().reads.emplace_back(offset, max_len);
    rec().threads.push_back(kernel_name());
    mode = rec().read_mode;
  }
  switch (mode) {
    case 0: {  // `max_len` bytes counting up from the offset
      Bytes data;
      for (uint32_t i = 0; i < max_len; ++i) data.push_back(static_cast<uint8_t>(offset + i));
      *ret = to_buf(zandrel::ffi::encode(data));
      return;
    }
    case 1:  // six bytes too many
      *ret = to_buf(zandrel::ffi::encode(Bytes(max_len + 6, 7)));
      return;
    case 2:
      set_error(st, 1, zandrel::ffi::encode(pl::PlayerError{pl::PlayerError::Source{"gone"}}));
      return;
    case 3: {
      std::string msg = "host exploded";
      set_error(st, 2, Bytes(msg.begin(), msg.end()));
      return;
    }
    case 4:  // a count of 10 with 3 bytes behind it
      *ret = to_buf(Bytes{0, 0, 0, 10, 1, 2, 3});
      return;
    case 5:  // an empty answer
      *ret = to_buf(zandrel::ffi::encode(Bytes{}));
      return;
    case 6: {  // blocks until the host's cancel
      std::unique_lock lock(rec().m);
      rec().read_entered = true;
      rec().cv.notify_all();
      rec().cv.wait(lock, [] { return rec().cancels > 0; });
      lock.unlock();
      set_error(st, 1, zandrel::ffi::encode(pl::PlayerError{pl::PlayerError::Source{"read cancelled by host"}}));
      return;
    }
  }
}
void host_size(uint64_t, HostbindBuffer* ret, HostbindCallStatus*) {
  *ret = to_buf(zandrel::ffi::encode(std::optional<uint64_t>(4096)));
}
void host_is_seekable(uint64_t, int8_t* ret, HostbindCallStatus*) { *ret = 1; }
void host_cancel(uint64_t, void*, HostbindCallStatus*) {
  std::lock_guard lock(rec().m);
  rec().cancels++;
  rec().cv.notify_all();
}

const HostbindVtablePlayerListener kListener{host_on_event, host_on_position, host_free};
const HostbindVtableCustomDataSource kSource{host_read_at, host_size, host_is_seekable, host_cancel, host_free};

void host_refresh(uint64_t, HostbindBuffer key, HostbindBuffer uri, HostbindBuffer reason, HostbindBuffer* ret,
                  HostbindCallStatus*) {
  pl::MediaSource m;
  m.uri = "https://cdn.invalid/" + take_text(key);
  m.headers = {{"X-Reason", take_text(reason)}};
  take(uri);
  *ret = to_buf(zandrel::ffi::encode(std::optional<pl::MediaSource>(m)));
}
const HostbindVtableUrlRefreshProvider kRefresh{host_refresh, host_free};

int frees_of(uint64_t handle) {
  std::lock_guard lock(rec().m);
  return rec().frees[handle];
}

pr::ProbeRead decode_read(HostbindBuffer b) { return zandrel::ffi::decode<pr::ProbeRead>(take(b)); }

TEST(BindingTest, ACallbackInterfaceWithoutItsTableFailsWithoutCrashing) {
  Status st;
  auto r = decode_read(probe().hostbind_probe_fn_func_probe_refresh(501, to_buf(std::string("k")), &st));
  ASSERT_EQ(st.code(), 0);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_NE(r.error->find("has no registered table"), std::string::npos);

  player().hostbind_player_fn_init_callback_vtable_urlrefreshprovider(&kRefresh);
  r = decode_read(probe().hostbind_probe_fn_func_probe_refresh(502, to_buf(std::string("key1")), &st));
  EXPECT_FALSE(r.error.has_value());
  auto m = zandrel::ffi::decode<std::optional<pl::MediaSource>>(r.data);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->uri, "https://cdn.invalid/key1");
  EXPECT_EQ(m->headers.at("X-Reason"), "HTTP 403");
  EXPECT_EQ(frees_of(502), 1);
}

// An optional callback-interface argument is a tag and then the host's handle, taken over like a
// bare one; a broken tag or handle is the argument's error, and a handle read before the failure
// is still freed, once.
TEST(BindingTest, AnOptionalCallbackArgumentIsATagAndTheHostsHandle) {
  player().hostbind_player_fn_init_callback_vtable_urlrefreshprovider(&kRefresh);
  auto provider = [](std::optional<uint64_t> h) { return to_buf(zandrel::ffi::encode(h)); };
  {
    Status st;
    auto r = decode_read(
        probe().hostbind_probe_fn_func_probe_maybe_refresh(provider(std::nullopt), to_buf(std::string("k")), &st));
    ASSERT_EQ(st.code(), 0);
    EXPECT_EQ(r.error, std::optional<std::string>("no provider"));
  }
  {
    Status st;
    auto r = decode_read(
        probe().hostbind_probe_fn_func_probe_maybe_refresh(provider(1201), to_buf(std::string("key2")), &st));
    ASSERT_EQ(st.code(), 0);
    ASSERT_FALSE(r.error.has_value()) << *r.error;
    auto m = zandrel::ffi::decode<std::optional<pl::MediaSource>>(r.data);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->uri, "https://cdn.invalid/key2");
    EXPECT_EQ(frees_of(1201), 1);
  }
  const struct {
    const char* name;
    Bytes bytes;
    std::string error;
    uint64_t handle;  // freed once when it was read
  } cases[] = {
      {"a tag of 2", {2, 0, 0, 0, 0, 0, 0, 0x04, 0xB2}, "unexpected tag byte for Option", 0x4B2},
      {"a handle cut short", {1, 0, 0}, "not enough bytes remaining in buffer (2 < 8)", 0},
      {"a byte after the handle",
       {1, 0, 0, 0, 0, 0, 0, 0x04, 0xB3, 9},
       "junk data left in buffer after lifting (count: 1)",
       0x4B3},
  };
  for (const auto& c : cases) {
    Status st;
    take(probe().hostbind_probe_fn_func_probe_maybe_refresh(to_buf(c.bytes), to_buf(std::string("k")), &st));
    EXPECT_EQ(st.code(), 2) << c.name;
    EXPECT_EQ(st.message(), "Failed to convert arg 'provider': " + c.error) << c.name;
  }
  EXPECT_EQ(frees_of(0x4B2), 0) << "a handle behind a broken tag is never read";
  EXPECT_EQ(frees_of(0x4B3), 1) << "a handle read before the failure is the library's";
}

// An object argument, of a function or a method, is taken over as a receiver is; a null one names
// no object and fails the call before the operation runs.
TEST(BindingTest, AnObjectArgumentIsTakenOverAndNeverNull) {
  uint64_t a = new_probe("a");
  Status st;
  EXPECT_EQ(take_text(probe().hostbind_probe_fn_func_probe_label_of(clone_probe(a), &st)), "a");
  EXPECT_EQ(st.code(), 0);
  EXPECT_EQ(refs_during_call(a), 2u) << "the call's reference was dropped";
  Status null_arg;
  take(probe().hostbind_probe_fn_func_probe_label_of(0, &null_arg));
  EXPECT_EQ(null_arg.code(), 2);
  EXPECT_EQ(null_arg.message(), "Failed to convert arg 'probe': null handle");
  Status null_other;
  take(probe().hostbind_probe_fn_method_probe_sibling(clone_probe(a), 0, to_buf(record_bytes()), &null_other));
  EXPECT_EQ(null_other.code(), 2);
  EXPECT_EQ(null_other.message(), "Failed to convert arg 'other': null handle");
  EXPECT_EQ(refs_during_call(a), 2u) << "the receiver was released";
  free_probe(a);
  EXPECT_EQ(probe().hostbind_probe_fn_func_probe_live_count(&st), 0u);
}

TEST(BindingTest, ListenerIsCalledFromALibraryThreadAndFreedOnce) {
  player().hostbind_player_fn_init_callback_vtable_playerlistener(&kListener);
  pl::PlayerEvent ev{pl::PlayerEvent::SeekCompleted{1234}};
  Status st;
  auto r = decode_read(probe().hostbind_probe_fn_func_probe_notify(601, to_buf(zandrel::ffi::encode(ev)), 99, &st));
  ASSERT_EQ(st.code(), 0);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.thread_name, "zandrel-io");
  {
    std::lock_guard lock(rec().m);
    ASSERT_FALSE(rec().events.empty());
    EXPECT_EQ(rec().events.back(), zandrel::ffi::encode(ev));
    EXPECT_EQ(rec().threads.back(), "zandrel-io");
    EXPECT_EQ(rec().positions.back(), 99);
  }
  EXPECT_EQ(frees_of(601), 1);

  // Failures reported through the status reach the library as the specified texts.
  rec().event_code = 2;
  r = decode_read(probe().hostbind_probe_fn_func_probe_notify(602, to_buf(zandrel::ffi::encode(ev)), 1, &st));
  EXPECT_EQ(r.error, "Callback interface failure: listener broke");
  rec().event_code = 1;
  r = decode_read(probe().hostbind_probe_fn_func_probe_notify(603, to_buf(zandrel::ffi::encode(ev)), 1, &st));
  EXPECT_EQ(r.error, "Callback interface method returned unexpected error");
  rec().event_code = 0;
  EXPECT_EQ(frees_of(602), 1);
  EXPECT_EQ(frees_of(603), 1);
}

TEST(BindingTest, CallbackBoxesCloneToNewHandlesAndForwardMethodExports) {
  player().hostbind_player_fn_init_callback_vtable_playerlistener(&kListener);
  Status st;
  uint64_t box = probe().hostbind_probe_fn_func_probe_wrap_listener(701, &st);
  ASSERT_EQ(st.code(), 0);
  uint64_t c1 = player().hostbind_player_fn_clone_playerlistener(box, &st);
  uint64_t c2 = player().hostbind_player_fn_clone_playerlistener(box, &st);
  EXPECT_NE(c1, box);
  EXPECT_NE(c2, box);
  EXPECT_NE(c1, c2);

  pl::PlayerEvent ev{pl::PlayerEvent::StateChanged{pl::PlaybackState::Paused, std::string("user")}};
  player().hostbind_player_fn_method_playerlistener_on_event(c1, to_buf(zandrel::ffi::encode(ev)), &st);
  EXPECT_EQ(st.code(), 0);
  {
    std::lock_guard lock(rec().m);
    EXPECT_EQ(rec().events.back(), zandrel::ffi::encode(ev));
  }
  player().hostbind_player_fn_method_playerlistener_on_position(c2, 4242, &st);
  {
    std::lock_guard lock(rec().m);
    EXPECT_EQ(rec().positions.back(), 4242);
  }
  // Method exports took over c1 and c2; the value lives on in `box`.
  EXPECT_EQ(frees_of(701), 0);
  uint64_t c3 = player().hostbind_player_fn_clone_playerlistener(box, &st);
  Status bad;
  player().hostbind_player_fn_method_playerlistener_on_event(c3, to_buf(Bytes{0, 0, 0, 15}), &bad);
  EXPECT_EQ(bad.code(), 2);
  EXPECT_EQ(bad.message(), "Failed to convert arg 'event': Invalid PlayerEvent enum value: 15");
  Status bad2;
  uint64_t c4 = player().hostbind_player_fn_clone_playerlistener(box, &st);
  player().hostbind_player_fn_method_playerlistener_on_event(c4, to_buf(Bytes{0, 0, 0, 1, 0, 0, 0, 9, 0}), &bad2);
  EXPECT_EQ(bad2.message(), "Failed to convert arg 'event': Invalid PlaybackState enum value: 9");
  Status nullfree;
  player().hostbind_player_fn_free_playerlistener(0, &nullfree);
  EXPECT_EQ(nullfree.code(), 2);
  player().hostbind_player_fn_free_playerlistener(box, &st);
  EXPECT_EQ(frees_of(701), 1) << "the host's free slot runs once, with the last reference";
}

TEST(BindingTest, CustomDataSourceReadsFollowTheReadingRules) {
  player().hostbind_player_fn_init_callback_vtable_customdatasource(&kSource);
  Status st;
  rec().read_mode = 0;
  auto r = decode_read(probe().hostbind_probe_fn_func_probe_custom_read(801, 100, 8, &st));
  ASSERT_EQ(st.code(), 0);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.data, (Bytes{100, 101, 102, 103, 104, 105, 106, 107}));
  EXPECT_EQ(r.thread_name, "zandrel-io");
  {
    std::lock_guard lock(rec().m);
    EXPECT_EQ(rec().reads.back(), (std::pair<uint64_t, uint32_t>(100, 8)));
  }
  struct Case {
    int mode;
    std::optional<std::string> error;
    size_t bytes;
  };
  std::vector<Case> cases = {
      {1, std::string("custom data source exceeded max_len"), 0},
      {2, std::string("source: gone"), 0},
      {3, std::string("Callback interface failure: host exploded"), 0},
      {4, std::string("Callback interface failure: not enough bytes remaining in buffer (3 < 10)"), 0},
      {5, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    rec().read_mode = c.mode;
    r = decode_read(probe().hostbind_probe_fn_func_probe_custom_read(802, 0, 64, &st));
    EXPECT_EQ(r.error, c.error) << c.mode;
    EXPECT_EQ(r.data.size(), c.bytes) << c.mode;
  }
  rec().read_mode = 0;
  EXPECT_EQ(frees_of(801), 1);
  EXPECT_EQ(frees_of(802), static_cast<int>(cases.size()));

  // The method exports of a library-side box encode as for a call from the host.
  uint64_t box = probe().hostbind_probe_fn_func_probe_wrap_source(803, &st);
  uint64_t c = player().hostbind_player_fn_clone_customdatasource(box, &st);
  Bytes data = take(player().hostbind_player_fn_method_customdatasource_read_at(c, 5, 3, &st));
  EXPECT_EQ(data, zandrel::ffi::encode(Bytes{5, 6, 7}));
  c = player().hostbind_player_fn_clone_customdatasource(box, &st);
  EXPECT_EQ(take(player().hostbind_player_fn_method_customdatasource_size(c, &st)),
            zandrel::ffi::encode(std::optional<uint64_t>(4096)));
  c = player().hostbind_player_fn_clone_customdatasource(box, &st);
  EXPECT_EQ(player().hostbind_player_fn_method_customdatasource_is_seekable(c, &st), 1);
  rec().read_mode = 2;
  Status declared;
  c = player().hostbind_player_fn_clone_customdatasource(box, &st);
  take(player().hostbind_player_fn_method_customdatasource_read_at(c, 0, 1, &declared));
  EXPECT_EQ(declared.code(), 1);
  EXPECT_EQ(declared.error(), zandrel::ffi::encode(pl::PlayerError{pl::PlayerError::Source{"gone"}}));
  rec().read_mode = 0;
  player().hostbind_player_fn_free_customdatasource(box, &st);
  EXPECT_EQ(frees_of(803), 1);
}

TEST(BindingTest, AHostSourceThatBlocksIsCancelledThroughTheHost) {
  player().hostbind_player_fn_init_callback_vtable_customdatasource(&kSource);
  rec().read_mode = 6;
  Status st;
  uint64_t reader = probe().hostbind_probe_fn_constructor_probereader_start(901, 0, 16, &st);
  ASSERT_EQ(st.code(), 0);
  {
    std::unique_lock lock(rec().m);
    ASSERT_TRUE(rec().cv.wait_for(lock, std::chrono::seconds(10), [] { return rec().read_entered; }));
  }
  uint64_t c = probe().hostbind_probe_fn_clone_probereader(reader, &st);
  probe().hostbind_probe_fn_method_probereader_cancel(c, &st);
  EXPECT_EQ(st.code(), 0);
  c = probe().hostbind_probe_fn_clone_probereader(reader, &st);
  auto r = decode_read(probe().hostbind_probe_fn_method_probereader_finish(c, &st));
  EXPECT_EQ(r.error, "source: read cancelled by host");
  EXPECT_EQ(r.thread_name, "zandrel-io");
  size_t reads_before;
  {
    std::lock_guard lock(rec().m);
    reads_before = rec().reads.size();
  }
  c = probe().hostbind_probe_fn_clone_probereader(reader, &st);
  r = decode_read(probe().hostbind_probe_fn_method_probereader_read_again(c, &st));
  EXPECT_EQ(r.error, "source read cancelled");
  {
    std::lock_guard lock(rec().m);
    EXPECT_EQ(rec().reads.size(), reads_before) << "a cancelled adapter does not call the host";
  }
  probe().hostbind_probe_fn_free_probereader(reader, &st);
  EXPECT_EQ(frees_of(901), 1);
  rec().read_mode = 0;
}

// ---- refused calls ----

// A call refused for its null receiver still takes over what the host handed in, as any other
// failing call does: object handles are released, callback handles freed through the host's
// table, buffers freed.
TEST(BindingTest, ANullReceiverStillReleasesEveryArgument) {
  player().hostbind_player_fn_init_callback_vtable_playerlistener(&kListener);
  uint64_t b = new_probe("b");
  {
    Status st;
    take(probe().hostbind_probe_fn_method_probe_listen(0, 1101, to_buf(std::string("note")), &st));
    EXPECT_EQ(st.code(), 2);
    EXPECT_EQ(st.message(), "null handle");
    EXPECT_EQ(frees_of(1101), 1) << "the listener handle is freed through the host's table";
  }
  {
    Status st;
    take(probe().hostbind_probe_fn_method_probe_sibling(0, clone_probe(b), to_buf(record_bytes()), &st));
    EXPECT_EQ(st.message(), "null handle");
    EXPECT_EQ(refs_during_call(b), 2u) << "the handle argument was released";
  }
  // Buffers, large ones, so that kept ones show in the allocator's totals. The sanitizers'
  // allocators report no totals; LeakSanitizer watches those builds instead.
  auto held = [] {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  const size_t before = held();
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 32; ++i) {
    Status text;
    take(probe().hostbind_probe_fn_method_probe_echo_string(0, to_buf(big), &text));
    EXPECT_EQ(text.message(), "null handle");
    Status event;
    player().hostbind_player_fn_method_playerlistener_on_event(0, to_buf(big), &event);
    EXPECT_EQ(event.message(), "null handle");
  }
  if (before != 0) {
    EXPECT_LT(held(), before + (16u << 20)) << "the buffers of refused calls were kept";
  }
  free_probe(b);
  Status st;
  EXPECT_EQ(probe().hostbind_probe_fn_func_probe_live_count(&st), 0u);
}

// ---- futures ----

struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int8_t> codes;
};

void continuation(uint64_t data, int8_t code) {
  auto* w = reinterpret_cast<Waiter*>(data);
  std::lock_guard lock(w->m);
  w->codes.push_back(code);
  w->cv.notify_all();
}

// Polls until the continuation says ready.
void poll_until_ready(void (*poll)(uint64_t, HostbindFutureContinuation, uint64_t), uint64_t f, Waiter& w) {
  for (;;) {
    size_t before;
    {
      std::lock_guard lock(w.m);
      before = w.codes.size();
    }
    poll(f, continuation, reinterpret_cast<uint64_t>(&w));
    std::unique_lock lock(w.m);
    ASSERT_TRUE(w.cv.wait_for(lock, std::chrono::seconds(10), [&] { return w.codes.size() > before; }));
    if (w.codes.back() == 0) return;
  }
}

TEST(BindingTest, FuturePolledToCompletion) {
  uint64_t h = new_probe("f");
  uint64_t f = probe().hostbind_probe_fn_method_probe_delayed(clone_probe(h), 41, 2);
  Waiter w;
  poll_until_ready(probe().ffi_probe_hostbind_future_poll_u32, f, w);
  Status st;
  EXPECT_EQ(probe().ffi_probe_hostbind_future_complete_u32(f, &st), 41u);
  EXPECT_EQ(st.code(), 0);
  Status again;
  probe().ffi_probe_hostbind_future_complete_u32(f, &again);
  EXPECT_EQ(again.code(), 2) << "complete is called once";
  probe().ffi_probe_hostbind_future_free_u32(f);

  // Declared error, unexpected failure and an argument that cannot be read.
  struct Case {
    int32_t kind;
    Bytes note;
    int code;
  };
  for (const auto& c :
       std::vector<Case>{{0, Bytes{'o', 'k'}, 0}, {1, Bytes{'x'}, 1}, {2, Bytes{'x'}, 2}, {0, Bytes{0xC0}, 2}}) {
    uint64_t g = probe().hostbind_probe_fn_method_probe_delayed_outcome(clone_probe(h), c.kind, to_buf(c.note));
    Waiter w2;
    poll_until_ready(probe().ffi_probe_hostbind_future_poll_buffer, g, w2);
    Status s;
    HostbindBuffer out = probe().ffi_probe_hostbind_future_complete_buffer(g, &s);
    EXPECT_EQ(s.code(), c.code);
    if (c.code == 0) {
      EXPECT_EQ(take_text(out), "ok");
    }
    if (c.code == 1) {
      EXPECT_EQ(zandrel::ffi::decode<pr::ProbeError>(s.error()), (pr::ProbeError{pr::ProbeError::Busy{5}}));
    }
    if (c.code == 2 && c.note[0] == 0xC0) {
      EXPECT_EQ(s.message(), "Failed to convert arg 'note': invalid utf-8 sequence in string");
    }
    if (c.code == 2 && c.note[0] == 'x') {
      EXPECT_EQ(s.message(), "probe fault x");
    }
    probe().ffi_probe_hostbind_future_free_buffer(g);
  }
  EXPECT_EQ(refs_during_call(h), 2u) << "finished futures hold no reference";
  uint64_t n = probe().hostbind_probe_fn_method_probe_delayed(0, 1, 1);
  Waiter w3;
  poll_until_ready(probe().ffi_probe_hostbind_future_poll_u32, n, w3);
  Status null_status;
  probe().ffi_probe_hostbind_future_complete_u32(n, &null_status);
  EXPECT_EQ(null_status.code(), 2);
  probe().ffi_probe_hostbind_future_free_u32(n);
  free_probe(h);
}

bool wait_for_pending(uint64_t want) {
  for (int i = 0; i < 1000; ++i) {
    Status st;
    if (probe().hostbind_probe_fn_func_probe_pending_count(&st) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(BindingTest, FutureCancelledAndFreedBeforeCompletion) {
  uint64_t h = new_probe("c");
  uint64_t f = probe().hostbind_probe_fn_method_probe_pending(clone_probe(h));
  Waiter w;
  probe().ffi_probe_hostbind_future_poll_buffer(f, continuation, reinterpret_cast<uint64_t>(&w));
  // A second poll while the first waits tells the first to poll again.
  Waiter w2;
  probe().ffi_probe_hostbind_future_poll_buffer(f, continuation, reinterpret_cast<uint64_t>(&w2));
  {
    std::lock_guard lock(w.m);
    EXPECT_EQ(w.codes, std::vector<int8_t>{1});
  }
  probe().ffi_probe_hostbind_future_cancel_buffer(f);
  {
    std::lock_guard lock(w2.m);
    EXPECT_EQ(w2.codes, std::vector<int8_t>{0});
  }
  Status st;
  HostbindBuffer out = probe().ffi_probe_hostbind_future_complete_buffer(f, &st);
  EXPECT_EQ(st.code(), 3);
  EXPECT_EQ(out.data, nullptr);
  probe().ffi_probe_hostbind_future_free_buffer(f);
  EXPECT_TRUE(wait_for_pending(0)) << "cancelling lets the work drop its promise";

  // Freed without ever being polled: nothing stays behind (the sanitizer build checks leaks).
  uint64_t g = probe().hostbind_probe_fn_method_probe_pending(clone_probe(h));
  probe().ffi_probe_hostbind_future_free_buffer(g);
  EXPECT_TRUE(wait_for_pending(0));
  uint64_t d = probe().hostbind_probe_fn_method_probe_delayed(clone_probe(h), 1, 1);
  probe().ffi_probe_hostbind_future_free_u32(d);
  free_probe(h);
  for (int i = 0; i < 1000; ++i) {
    if (probe().hostbind_probe_fn_func_probe_live_count(&st) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(probe().hostbind_probe_fn_func_probe_live_count(&st), 0u);
}

// Runs `call` with every allocation of this thread failing.
template <class F>
auto without_memory(F&& call) {
  struct Disarm {
    ~Disarm() { t_fail_new = false; }
  } disarm;
  t_fail_new = true;
  return call();
}

TEST(BindingTest, AllocationFailureInAnExportIsCodeTwoNeverAnUnwind) {
  if (!BINDING_TEST_OWNS_NEW)
    GTEST_SKIP() << "needs its own operator new, which clang's ThreadSanitizer runtime provides itself";
  player().hostbind_player_fn_init_callback_vtable_playerlistener(&kListener);
  uint64_t h = new_probe("oom");
  Status wrapped;
  uint64_t box = probe().hostbind_probe_fn_func_probe_wrap_listener(703, &wrapped);
  ASSERT_EQ(wrapped.code(), 0);

  // Each call gets what it takes over before memory runs out; none may reach the host as a throw.
  struct Case {
    const char* what;
    std::function<void(HostbindCallStatus*)> call;
  };
  HostbindBuffer label = to_buf(std::string(64, 'l'));
  HostbindBuffer rec = to_buf(record_bytes());
  HostbindBuffer text = to_buf(std::string(64, 't'));
  uint64_t echo_self = clone_probe(h), string_self = clone_probe(h), outcome_self = clone_probe(h);
  std::vector<Case> cases = {
      {"constructor",
       [&](HostbindCallStatus* s) { EXPECT_EQ(probe().hostbind_probe_fn_constructor_probe_new(label, s), 0u); }},
      {"callback clone",
       [&](HostbindCallStatus* s) { EXPECT_EQ(player().hostbind_player_fn_clone_playerlistener(box, s), 0u); }},
      {"record argument",
       [&](HostbindCallStatus* s) { probe().hostbind_probe_fn_method_probe_echo(echo_self, rec, s); }},
      {"string argument",
       [&](HostbindCallStatus* s) { probe().hostbind_probe_fn_method_probe_echo_string(string_self, text, s); }},
      {"fault text",
       [&](HostbindCallStatus* s) { probe().hostbind_probe_fn_method_probe_outcome(outcome_self, 2, s); }},
  };
  for (auto& c : cases) {
    Status st;
    without_memory([&] { c.call(&st); });
    EXPECT_EQ(st.code(), 2) << c.what;
    EXPECT_EQ(st.message(), "std::bad_alloc") << c.what;
  }

  // An asynchronous export answers a future that is ready at once and completes with code 2.
  uint64_t async_self = clone_probe(h);
  uint64_t f = without_memory([&] { return probe().hostbind_probe_fn_method_probe_delayed(async_self, 41, 1); });
  Waiter w;
  poll_until_ready(probe().ffi_probe_hostbind_future_poll_u32, f, w);
  Status done;
  probe().ffi_probe_hostbind_future_complete_u32(f, &done);
  EXPECT_EQ(done.code(), 2);
  probe().ffi_probe_hostbind_future_free_u32(f);

  EXPECT_EQ(refs_during_call(h), 2u) << "every receiver was taken over and released";
  Status st;
  player().hostbind_player_fn_free_playerlistener(box, &st);
  EXPECT_EQ(frees_of(703), 1);
  free_probe(h);
}

}  // namespace
