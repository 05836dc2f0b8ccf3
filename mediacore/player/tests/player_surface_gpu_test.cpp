// The host's window on the player through the exports of the test library, on lavapipe: a
// private X server holds the host's window and a private PulseAudio server the audio output's
// sink; the quality preset is PowerSaving and the window small. What the window shows is read
// back (XGetImage) each time the server reports new damage, up to a deadline, since Mesa's
// software presentation is asynchronous.
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/pulse_server.h"
#include "player_host.h"
// After the host's side: Xlib defines Status as a macro.
#include "x11_test_window.h"
#undef Status

namespace player_surface_gpu_test {

using namespace player_host;
using zandrel::render_placebo::testing_window::kUnpaintedBackground;
using zandrel::render_placebo::testing_window::Rgb;
using zandrel::render_placebo::testing_window::WindowImage;
using zandrel::render_placebo::testing_window::X11TestWindow;

constexpr int kW = 64;
constexpr int kH = 48;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const char* const kNoSurface = "Render: platform unavailable: DXGI window surface";
const char* const kNoScale = "Render: DXGI composition scale";

// Ten seconds of a flat white picture (lossless, limited range) with a tone.
std::filesystem::path white_clip() {
  auto p = testing_support::ffmpegFixture(
      fixture_dir(), "white.mkv",
      {"-f",
       "lavfi",
       "-i",
       "color=c=white:size=" + std::to_string(kW) + "x" + std::to_string(kH) + ":rate=25",
       "-f",
       "lavfi",
       "-i",
       "sine=frequency=440:sample_rate=48000",
       "-t",
       "10",
       "-ac",
       "2",
       "-c:v",
       "ffv1",
       "-g",
       "1",
       "-pix_fmt",
       "yuv420p",
       "-color_primaries",
       "bt709",
       "-color_trc",
       "bt709",
       "-colorspace",
       "bt709",
       "-color_range",
       "tv",
       "-c:a",
       "pcm_s16le"});
  EXPECT_FALSE(p.empty()) << "ffmpeg could not make white.mkv";
  return p;
}

bool near(const Rgb& a, const Rgb& b) {
  return std::abs(a.r - b.r) <= 2 && std::abs(a.g - b.g) <= 2 && std::abs(a.b - b.b) <= 2;
}
bool all_near(const WindowImage& image, const Rgb& colour) {
  if (image.empty()) return false;
  for (const auto& p : image.pixels)
    if (!near(p, colour)) return false;
  return true;
}
std::string first_pixel(const WindowImage& image) {
  if (image.empty()) return "nothing read";
  const Rgb p = image.at(0, 0);
  return std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b);
}

// The host's window on a server of its own, and a sound server of its own: the player finds both
// where a host's process finds them, in DISPLAY and PULSE_SERVER.
struct Desktop {
  X11TestWindow window{kW, kH};
  testing_support::PulseServer pulse{{{"surface_sink", 48000, 2}}};
  Desktop() {
    EXPECT_TRUE(window.ok()) << "no window on a private X server";
    EXPECT_TRUE(pulse.waitReady()) << "the private PulseAudio server did not come up";
    ::setenv("DISPLAY", window.display_name().c_str(), 1);
    ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
  }
  // A window id that named a window of this server and no longer does.
  uint64_t destroyed_window() {
    Display* d = window.display();
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, kW, kH, 0, 0, 0);
    XDestroyWindow(d, w);
    XSync(d, False);
    return w;
  }
};

std::variant<uint64_t, pl::PlayerError> attach_windows_surface(Player& p, uint64_t hwnd, uint32_t width,
                                                               uint32_t height, double scale, int8_t composition) {
  Status st;
  const uint64_t pointer = api().hostbind_player_fn_method_player_attach_windows_surface(p.ref(), hwnd, width, height,
                                                                                         scale, composition, &st);
  if (auto e = player_error(st, "attach_windows_surface")) return *e;
  return pointer;
}
std::string attach_outcome(Player& p, uint64_t hwnd, uint32_t width, uint32_t height, double scale,
                           int8_t composition) {
  auto r = attach_windows_surface(p, hwnd, width, height, scale, composition);
  if (auto* e = std::get_if<pl::PlayerError>(&r)) return describe(*e);
  return "pointer " + std::to_string(std::get<uint64_t>(r));
}
void attach_layer(Player& p, uint64_t layer, uint32_t width, uint32_t height, double scale) {
  Status st;
  api().hostbind_player_fn_method_player_attach_layer(p.ref(), layer, width, height, scale, &st);
  expect_ok(st, "attach_layer");
}
void resize(Player& p, uint32_t width, uint32_t height, double scale) {
  Status st;
  api().hostbind_player_fn_method_player_resize(p.ref(), width, height, scale, &st);
  expect_ok(st, "resize");
}
void refresh_windows_display(Player& p, uint64_t hwnd, bool read_icc) {
  Status st;
  api().hostbind_player_fn_method_player_refresh_windows_display(p.ref(), hwnd, read_icc ? 1 : 0, &st);
  expect_ok(st, "refresh_windows_display");
}

pl::VideoParams power_saving_params() {
  pl::VideoParams params;
  params.quality_preset = pl::QualityPreset::PowerSaving;
  params.tone_mapping = pl::ToneMappingMode::Auto;
  params.color_management = pl::ColorManagementMode::System;
  params.aspect_mode = pl::AspectMode::Auto;
  params.upscaler_preset = pl::UpscalerPreset::Off;
  params.deband_mode = pl::DebandMode::Auto;
  return params;
}

Player power_saving_player(RecordingListener& listener) {
  Player player = Player::create(listener);
  player.set_video_params(power_saving_params());
  return player;
}

// Loads the white clip and attaches the window: the listener's index of Playing, once the window
// shows the picture; none when the clip never played.
std::optional<size_t> play_white_clip(Desktop& desktop, RecordingListener& listener, Player& player) {
  const std::string loaded = describe(player.load(white_clip().string()));
  const auto ready = loaded == "none" ? listener.wait_state(pl::PlaybackState::Ready) : std::nullopt;
  if (!ready) {
    ADD_FAILURE() << "load: " << loaded << " " << ::testing::PrintToString(listener.described());
    return std::nullopt;
  }
  EXPECT_EQ(attach_outcome(player, desktop.window.window(), kW, kH, 1.0, 0), "pointer 0");
  const auto playing = listener.wait_state(pl::PlaybackState::Playing, *ready);
  if (!playing) {
    ADD_FAILURE() << "never played: " << ::testing::PrintToString(listener.described());
    return std::nullopt;
  }
  const Rgb white{255, 255, 255};
  auto image = desktop.window.read_until([&](const WindowImage& i) { return all_near(i, white); }, kPatience);
  EXPECT_TRUE(all_near(image, white)) << first_pixel(image);
  return playing;
}

TEST(PlayerSurfaceOnTheGpu, SurfacesThatCannotBeMadeOrScaledAreRefusedAndLeaveNothingAttached) {
  Desktop desktop;
  ASSERT_FALSE(testing::Test::HasFailure());
  RecordingListener listener;
  Player player = power_saving_player(listener);
  const uint64_t window = desktop.window.window();
  const uint64_t gone = desktop.destroyed_window();
  struct Case {
    const char* name;
    uint64_t hwnd;
    uint32_t width;
    double scale;
    bool composition;
    const char* outcome;
  };
  // Composition swapchains do not exist here, so a composition surface is refused before its
  // scale is looked at.
  const Case cases[] = {
      {"width 0", window, 0, 1.0, false, kNoSurface},
      {"destroyed window", gone, kW, 1.0, false, kNoSurface},
      {"not a window id", uint64_t{1} << 40, kW, 1.0, false, kNoSurface},
      {"composition", window, kW, 1.0, true, kNoSurface},
      {"composition, scale NaN", window, kW, kNaN, true, kNoSurface},
      {"window, scale NaN", window, kW, kNaN, false, kNoScale},
      {"window, scale 0", window, kW, 0.0, false, kNoScale},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attach_outcome(player, c.hwnd, c.width, kH, c.scale, c.composition ? 1 : 0), c.outcome) << c.name;
  }
  // A layer reports nothing.
  attach_layer(player, gone, kW, kH, 1.0);
  attach_layer(player, window, kW, kH, kNaN);
  // Flags are 0 or 1 on the wire.
  {
    Status st;
    api().hostbind_player_fn_method_player_attach_windows_surface(player.ref(), window, kW, kH, 1.0, 2, &st);
    EXPECT_EQ(st.code(), 2);
    EXPECT_EQ(st.message(), "Failed to convert arg 'composition': unexpected byte for Boolean");
  }
  {
    Status st;
    api().hostbind_player_fn_method_player_refresh_windows_display(player.ref(), window, 7, &st);
    EXPECT_EQ(st.code(), 2);
    EXPECT_EQ(st.message(), "Failed to convert arg 'read_icc': unexpected byte for Boolean");
  }

  // Nothing was attached: the media becomes Ready and stays so until the stop, and the window
  // was never drawn into.
  ASSERT_EQ(describe(player.load(white_clip().string())), "none");
  const auto ready = listener.wait_state(pl::PlaybackState::Ready);
  ASSERT_TRUE(ready);
  player.stop();
  ASSERT_TRUE(listener.wait_state(pl::PlaybackState::Idle, *ready));
  const auto flow = listener.flow();
  EXPECT_EQ(std::count(flow.begin(), flow.end(), "Playing"), 0) << ::testing::PrintToString(flow);
  EXPECT_EQ(std::count(flow.begin(), flow.end(), "Error"), 0) << ::testing::PrintToString(flow);
  const auto image = desktop.window.read();
  EXPECT_TRUE(all_near(image, kUnpaintedBackground)) << first_pixel(image);
}

TEST(PlayerSurfaceOnTheGpu, AttachingToLoadedMediaShowsItsPictureAndAStopBlanksTheWindow) {
  Desktop desktop;
  ASSERT_FALSE(testing::Test::HasFailure());
  const auto baseline = thread_baseline();
  RecordingListener listener;
  Player player = power_saving_player(listener);
  const auto playing = play_white_clip(desktop, listener, player);
  ASSERT_TRUE(playing);
  const Rgb white{255, 255, 255};

  // The display is read again, and a resize to the same size with a scale the surface takes
  // changes nothing of what is shown.
  refresh_windows_display(player, desktop.window.window(), true);
  resize(player, kW, kH, 1.0);
  EXPECT_EQ(player.snapshot().state, pl::PlaybackState::Playing);

  player.stop();
  ASSERT_TRUE(listener.wait_state(pl::PlaybackState::Idle, *playing));
  const Rgb black{0, 0, 0};
  auto image = desktop.window.read_until([&](const WindowImage& i) { return all_near(i, black); }, kPatience);
  EXPECT_TRUE(all_near(image, black)) << first_pixel(image);
  const auto flow = listener.flow();
  EXPECT_EQ(std::count(flow.begin(), flow.end(), "Error"), 0) << ::testing::PrintToString(listener.described());

  // The surface stays after the stop: the next load plays on it, and releasing the player while
  // it plays ends every thread the window and its session brought.
  const size_t reloaded = listener.size();
  ASSERT_EQ(describe(player.load(white_clip().string())), "none");
  ASSERT_TRUE(listener.wait_state(pl::PlaybackState::Playing, reloaded));
  image = desktop.window.read_until([&](const WindowImage& i) { return all_near(i, white); }, kPatience);
  EXPECT_TRUE(all_near(image, white)) << first_pixel(image);
  player.release();
  EXPECT_TRUE(threads_back_to(baseline));
}

void pause(Player& p) {
  Status st;
  api().hostbind_player_fn_method_player_pause(p.ref(), &st);
  expect_ok(st, "pause");
}

// Paused on the white picture, each settings change shows in the window with nothing played or
// stepped: a 16:9 frame in the 4:3 window puts black bars above and below the picture, then a
// user shader that inverts the picture turns what is left black as well.
TEST(PlayerSurfaceOnTheGpu, SettingsChangedWhilePausedReachTheWindowAtOnce) {
  Desktop desktop;
  ASSERT_FALSE(testing::Test::HasFailure());
  RecordingListener listener;
  Player player = power_saving_player(listener);
  const auto playing = play_white_clip(desktop, listener, player);
  ASSERT_TRUE(playing && !testing::Test::HasFailure());
  const Rgb white{255, 255, 255}, black{0, 0, 0};
  pause(player);
  ASSERT_TRUE(listener.wait_state(pl::PlaybackState::Paused, *playing));
  const int64_t paused_at = player.snapshot().position_ms;

  pl::VideoParams params = power_saving_params();
  params.aspect_mode = pl::AspectMode::Ratio16x9;
  player.set_video_params(params);
  // 64x48 holds a 64x36 picture: six rows of bar on each side.
  const auto framed = [&](const WindowImage& i) {
    return !i.empty() && near(i.at(kW / 2, 0), black) && near(i.at(kW / 2, kH - 1), black) &&
           near(i.at(kW / 2, kH / 2), white) && near(i.at(0, kH / 2), white);
  };
  auto image = desktop.window.read_until(framed, kPatience);
  EXPECT_TRUE(framed(image)) << "16:9 frame: top " << first_pixel(image);

  params.custom_shaders = {{7, "invert.glsl",
                            "//!HOOK MAIN\n//!BIND HOOKED\nvec4 hook() {\n  vec4 c = HOOKED_texOff(0);\n"
                            "  return vec4(vec3(1.0) - c.rgb, c.a);\n}\n",
                            true}};
  player.set_video_params(params);
  image = desktop.window.read_until([&](const WindowImage& i) { return all_near(i, black); }, kPatience);
  EXPECT_TRUE(all_near(image, black)) << "inverted: " << first_pixel(image);

  EXPECT_EQ(player.snapshot().state, pl::PlaybackState::Paused);
  EXPECT_EQ(player.snapshot().position_ms, paused_at) << "nothing played on";
  const auto flow = listener.flow();
  EXPECT_EQ(std::count(flow.begin(), flow.end(), "Error"), 0) << ::testing::PrintToString(listener.described());
  EXPECT_EQ(std::count(flow.begin(), flow.end(), "CustomShaderFailed"), 0)
      << ::testing::PrintToString(listener.described());
  player.release();
}

}  // namespace player_surface_gpu_test
