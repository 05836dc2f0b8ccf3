// The media library's readers of host bytes. The first byte picks a reader:
//  - one generated value type of any family (the list comes from the generator, so a new type
//    is covered without touching this file), lifted from a library buffer as the glue lifts an
//    argument; a type whose wire form is canonical must re-encode to exactly the input, every
//    other one to bytes that decode to themselves. Object handles inside values name one of a
//    few live probe tickets (any other object type is refused), and every reference a value
//    takes or hands out is given back;
//  - the probe family's echo export, called through its C entry point like a host;
//  - the locator's URL checks and the opener's dispatch of a load's locator.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the wire tests' values and exits.

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "player_types.h"
#include "probe.h"
#include "probe_impl.h"
#include "probe_types.h"
#include "store_types.h"
#include "zandrel/ffi/call.h"
#include "zandrel/source/locator.h"

using velmora::fuzz::check;
using zandrel::ffi::Bytes;
namespace ffi = zandrel::ffi;
namespace pl = zandrel::player;
namespace pr = zandrel::probe;

namespace {

using Lift = std::function<void(const Bytes&)>;

// The objects that handles in fuzzed values name: each non-null handle picks one by its value.
// Only the fuzzed bytes are read through this; the harness's own encodings carry real handles.
const std::vector<ffi::Ref<pr::ProbeTicket>>& tickets() {
  static const std::vector<ffi::Ref<pr::ProbeTicket>> all = {
      ffi::Ref<pr::ProbeTicket>::make(1), ffi::Ref<pr::ProbeTicket>::make(2), ffi::Ref<pr::ProbeTicket>::make(3)};
  return all;
}
std::uint64_t ticketRefs() {
  std::uint64_t n = 0;
  for (const auto& t : tickets()) n += t->ref_count();
  return n;
}
std::uint64_t fuzzHandle(std::uint64_t handle, const std::type_info& type) {
  if (type != typeid(pr::ProbeTicket)) throw ffi::DecodeError("fuzz: no live object of this type");
  if (handle == 0) return 0;
  const pr::ProbeTicket* pick = tickets()[handle % tickets().size()].get();
  pick->retain();  // the reader's reference
  return ffi::to_handle(pick);
}

// Reads the fuzzed bytes as the glue lifts an argument, with their handles mapped.
template <class T>
T liftFuzzed(const ffi::OwnedBuffer& owned) {
  struct Mapped {
    Mapped() { ffi::g_handle_intake.store(fuzzHandle); }
    ~Mapped() { ffi::g_handle_intake.store(nullptr); }
  } mapped;
  return ffi::lift_value<T>(owned);
}

template <class T>
void liftChecked(const Bytes& input, bool canonical) {
  const std::uint64_t refs = ticketRefs();
  {
    HostbindBuffer buffer = ffi::buffer_from(input);
    ffi::OwnedBuffer owned(buffer);
    T value;
    try {
      value = liftFuzzed<T>(owned);
    } catch (const ffi::DecodeError&) {
      check(ticketRefs() == refs, "a refused value kept a reference of an object it read");
      return;
    }
    // Each encoding hands out a reference per object, which decoding it takes back.
    const Bytes again = ffi::encode(value);
    if (canonical) check(again == input, "a canonical wire value re-encodes to other bytes");
    const T back = ffi::decode<T>(again);
    const Bytes twice = ffi::encode(back);
    check(twice == again, "a re-encoded wire value does not decode to itself");
    (void)ffi::decode<T>(twice);
  }
  check(ticketRefs() == refs, "a lifted value lost or kept a reference of an object");
}

const std::vector<Lift>& lifts() {
  static const std::vector<Lift> all = [] {
    std::vector<Lift> out;
#define VELMORA_FUZZ_WIRE_TYPE(type, canonical) out.push_back([](const Bytes& b) { liftChecked<type>(b, canonical); });
    HOSTBIND_PLAYER_WIRE_TYPES(VELMORA_FUZZ_WIRE_TYPE)
    HOSTBIND_STORE_WIRE_TYPES(VELMORA_FUZZ_WIRE_TYPE)
    HOSTBIND_PROBE_WIRE_TYPES(VELMORA_FUZZ_WIRE_TYPE)
#undef VELMORA_FUZZ_WIRE_TYPE
    return out;
  }();
  return all;
}

// The host's side of a buffer: copied in through the export, freed through the export.
HostbindBuffer hostBuffer(const Bytes& bytes) {
  HostbindCallStatus status{0, {0, 0, nullptr}};
  HostbindForeignBytes foreign{static_cast<int32_t>(bytes.size()), bytes.data()};
  HostbindBuffer out = ffi_probe_hostbind_buffer_from_bytes(foreign, &status);
  check(status.code == 0, "buffer copy-in failed");
  return out;
}
Bytes take(HostbindBuffer buffer) {
  Bytes out(buffer.data, buffer.data + buffer.len);
  HostbindCallStatus status{0, {0, 0, nullptr}};
  ffi_probe_hostbind_buffer_free(buffer, &status);
  return out;
}

void echoThroughExport(const Bytes& input) {
  static const std::uint64_t probe = [] {
    HostbindCallStatus status{0, {0, 0, nullptr}};
    const std::string label = "fuzz";
    std::uint64_t handle =
        hostbind_probe_fn_constructor_probe_new(hostBuffer(Bytes(label.begin(), label.end())), &status);
    check(status.code == 0 && handle != 0, "probe construction failed");
    return handle;
  }();
  HostbindCallStatus status{0, {0, 0, nullptr}};
  HostbindCallStatus cloneStatus{0, {0, 0, nullptr}};
  const std::uint64_t handle = hostbind_probe_fn_clone_probe(probe, &cloneStatus);  // the call consumes one reference
  const Bytes out = take(hostbind_probe_fn_method_probe_echo(handle, hostBuffer(input), &status));
  if (status.code == 0) {
    const Bytes canonical = ffi::encode(ffi::decode<pr::ProbeRecord>(input));
    check(out == canonical, "the echo export answered other bytes than it was given");
    return;
  }
  check(status.code == 2, "a refused argument is not reported as a call failure");
  const Bytes message = take(status.error_buf);
  check(std::string(message.begin(), message.end()).rfind("Failed to convert arg 'value'", 0) == 0,
        "a refused argument does not name the argument");
}

void locator(const Bytes& input) {
  const std::string url(input.begin(), input.end());
  if (zandrel::valid_http_url(url)) {
    const std::string path = zandrel::url_path(url);
    const std::string query = zandrel::url_query(url);
    // A URL without a path of its own ("https:host?q", valid by the URL Standard) reads as "/".
    check((path == "/" || url.find(path) != std::string::npos) && url.find(query) != std::string::npos,
          "a URL's path or query is not part of it");
    const std::string hint = zandrel::http_hint(url, url);
    check(path.find(hint) != std::string::npos, "an HTTP hint is not a piece of the path");
    (void)zandrel::apply_format_rule(hint, url);
    (void)zandrel::is_hls(false, url, url);
  }
  if (auto path = zandrel::file_url_to_path(url); path.ok()) {
    check(path.value().find('\0') == std::string::npos, "a file URL's path holds a NUL");
  }
  // The opener's dispatch: HTTP(S) locators reach the HTTP opener only when they are valid URLs;
  // everything else is a local path, which is not opened here (any file of the machine could be named).
  const auto sep = url.find("://");
  if (sep == std::string::npos) return;
  const auto scheme = url.substr(0, sep);
  bool web = false;
  for (const char* s : {"http", "https"}) {
    web = web || (scheme.size() == std::strlen(s) && std::equal(scheme.begin(), scheme.end(), s, [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == b;
                  }));
  }
  if (!web) return;
  bool reached = false;
  zandrel::source_factories().open_http = [&](const zandrel::HttpLocator& l, zandrel::CancelToken) {
    reached = true;
    check(zandrel::valid_http_url(l.uri), "the HTTP opener got a URL that is not valid");
    return zandrel::SourceResult<zandrel::HttpOpened>(zandrel::SourceError::text("fuzz: not opened"));
  };
  (void)zandrel::open_media_source({}, zandrel::MediaLocator{url, {}}, std::nullopt, nullptr, zandrel::CancelToken());
  if (reached) check(zandrel::valid_http_url(url), "an invalid URL reached the HTTP opener");
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  const std::uint8_t echo = static_cast<std::uint8_t>(lifts().size());
  const std::uint8_t url = echo + 1;
  std::vector<std::pair<std::size_t, Bytes>> values;
  std::size_t index = 0;
  auto typed = [&](auto value) {
    using T = decltype(value);
    std::size_t at = 0;
    bool found = false;
#define VELMORA_FUZZ_WIRE_TYPE(type, canonical) \
  if (!found && std::is_same_v<T, type>)        \
    found = true;                               \
  else if (!found)                              \
    ++at;
    HOSTBIND_PLAYER_WIRE_TYPES(VELMORA_FUZZ_WIRE_TYPE)
    HOSTBIND_STORE_WIRE_TYPES(VELMORA_FUZZ_WIRE_TYPE)
    HOSTBIND_PROBE_WIRE_TYPES(VELMORA_FUZZ_WIRE_TYPE)
#undef VELMORA_FUZZ_WIRE_TYPE
    const Bytes b = ffi::encode(value);
    seeds.add(static_cast<std::uint8_t>(at), std::string(b.begin(), b.end()));
  };
  (void)index;
  typed(pl::PlayerEvent{pl::PlayerEvent::StateChanged{pl::PlaybackState::Idle, std::nullopt}});
  typed(pl::PlayerEvent{pl::PlayerEvent::EndOfFile{}});
  typed(pl::PlayerEvent{pl::PlayerEvent::CustomShaderFailed{3, "a", pl::CustomShaderFailureKind::Parse, std::nullopt}});
  typed(pl::PlayerEvent{pl::PlayerEvent::BufferingProgress{50.0f}});
  typed(pl::PlayerEvent{pl::PlayerEvent::VideoSizeChanged{1920, 1080, 16.0 / 9.0}});
  typed(pl::PlayerEvent{pl::PlayerEvent::Error{pl::PlayerError{pl::PlayerError::Internal{""}}}});
  typed(pl::PlayerEvent{pl::PlayerEvent::TracksChanged{
      {pl::TrackInfo{2, pl::TrackKind::Audio, pl::TrackSource::Embedded, "L", std::nullopt, "aac", true, false}}}});
  typed(pl::PlayerError{pl::PlayerError::Source{"x"}});
  typed(zandrel::store::StoreError{zandrel::store::StoreError::Storage{"x"}});
  typed(pl::MediaSource{"https://example.invalid/a.mkv", {{"A", "b"}}, std::nullopt});
  pr::ProbeRecord record;
  record.flag = true;
  record.small = -3;
  record.count = 7;
  record.big = -1;
  record.ratio = 0.5;
  record.level = 2.0f;
  record.name = "名前";
  record.note = "n";
  record.values = {1, -2};
  record.tags = {{"k", "v"}, {"l", ""}};
  record.blob = {0, 255};
  record.mode = pr::ProbeMode::Gamma;
  typed(record);
  // Values with objects, written with made-up handles (the readers map each onto a ticket).
  const std::size_t parcel = [] {
    std::size_t at = 0;
#define VELMORA_FUZZ_WIRE_TYPE(type, canonical) \
  if (!std::is_same_v<type, pr::ProbeParcel>)   \
    ++at;                                       \
  else                                          \
    return at;
    HOSTBIND_PLAYER_WIRE_TYPES(VELMORA_FUZZ_WIRE_TYPE)
    HOSTBIND_STORE_WIRE_TYPES(VELMORA_FUZZ_WIRE_TYPE)
    HOSTBIND_PROBE_WIRE_TYPES(VELMORA_FUZZ_WIRE_TYPE)
#undef VELMORA_FUZZ_WIRE_TYPE
    return at;
  }();
  for (const auto& [ticket, spare] :
       std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>>{{1, std::uint64_t{2}}, {3, std::nullopt}}) {
    ffi::Writer w;
    w.u64(ticket);
    w.u8(spare ? 1 : 0);
    if (spare) w.u64(*spare);
    w.string("p");
    const Bytes b = w.take();
    seeds.add(static_cast<std::uint8_t>(parcel), std::string(b.begin(), b.end()));
  }
  const Bytes r = ffi::encode(record);
  seeds.add(echo, std::string(r.begin(), r.end()));
  for (const char* u : {"https://example.invalid/v/a.m3u8?format=srt#x", "http://[::1]:8080/p", "HTTP://h/",
                        "file:///tmp/a%20b.mkv", "file://server/share/a.mkv", "file://localhost/x", "/local/path.mp4",
                        "http://h:99999/", "https://h/sub.vtt?format=ass&x=1"}) {
    seeds.add(url, u);
  }
}

}  // namespace

// LeakSanitizer of this toolchain crashes scanning the dynamic TLS of the library's threads.
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Bytes rest(data + 1, data + size);
  const std::size_t pick = data[0] % (lifts().size() + 2);
  if (pick < lifts().size()) {
    lifts()[pick](rest);
  } else if (pick == lifts().size()) {
    echoThroughExport(rest);
  } else {
    locator(rest);
  }
  return 0;
}
