#include "m1/viewer/viewer_session.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "m1/host/peer_texts.h"
#include "platform/text.h"

namespace m1 {
namespace {

constexpr const char* kRouteUnknown = "链路未知";

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (true) {
    const size_t next = text.find(separator, at);
    fields.push_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return fields;
    at = next + 1;
  }
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Decimal digits only, the whole field, at most `max`.
std::optional<uint64_t> parse_digits(std::string_view s, uint64_t max) {
  if (!all_digits(s)) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

// A decimal integer with an optional leading "-", the whole field.
std::optional<int64_t> parse_integer(std::string_view s) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal number in fixed or scientific notation, the whole field, finite.
std::optional<double> parse_number(std::string_view s) {
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string glyph(char32_t c) {
  std::string out;
  out += static_cast<char>(0xE0 | (c >> 12));
  out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (c & 0x3F));
  return out;
}

// A display name as the host sends it: Base64 of well-formed UTF-8, shown when it is short, has
// no zero byte, and with control characters made spaces.
std::optional<std::string> display_name(std::string_view base64) {
  if (base64.size() > host::kClipMaxPayload) return std::nullopt;
  auto bytes = host::base64_decode(base64);
  if (!bytes || bytes->size() > host::kClipMaxBytes || bytes->size() >= 1024) return std::nullopt;
  if (bytes->find('\0') != std::string::npos || !text::isValidUtf8(*bytes)) return std::nullopt;
  for (char& c : *bytes)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return bytes;
}

std::string format(const char* fmt, auto... args) {
  char buffer[256];
  const int n = std::snprintf(buffer, sizeof buffer, fmt, args...);
  return std::string(buffer, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

ViewerToolbarItem entry(int command, std::string title, std::string glyph = {}, bool enabled = true,
                        bool active = false, bool destructive = false) {
  ViewerToolbarItem item;
  item.command = command;
  item.title = std::move(title);
  item.glyph = std::move(glyph);
  item.enabled = enabled;
  item.active = active;
  item.destructive = destructive;
  return item;
}

ViewerToolbarItem line(std::string title) {
  ViewerToolbarItem item;
  item.title = std::move(title);
  return item;
}

const char* lan_reason_text(const std::string& reason) {
  if (reason == "route") return "仅局域网直连可用";
  if (reason == "display") return "显示器参数未就绪";
  if (reason == "codec") return "编解码器不支持";
  return "等待远端画质能力";
}

}  // namespace

ViewerSession::ViewerSession(ViewerSessionSettings settings, ViewerSessionPort& port, ViewerOverlayPort* overlay,
                             std::function<int64_t()> now_ms)
    : port_(port),
      overlay_(overlay),
      now_ms_(std::move(now_ms)),
      peer_name_(std::move(settings.peer_name)),
      audio_option_(settings.audio_enabled.has_value()),
      route_label_(kRouteUnknown) {
  if (settings.initial_quality == "low" || settings.initial_quality == "balanced")
    pending_quality_ = settings.initial_quality;
  audio_off_ = settings.audio_enabled.has_value() && !*settings.audio_enabled;
  show_stats_ = settings.show_stats;
  sharpening_ = settings.sharpening;
}

// ---- control texts ------------------------------------------------------------------------------

void ViewerSession::handle_control_texts(const std::vector<std::string>& texts) {
  for (const auto& text : texts) handle_text(text);
  refresh_toolbar();
}

void ViewerSession::handle_text(const std::string& text) {
  if (text == "control_ready") return on_control_ready();
  if (text == "connected") return on_connected();
  if (text == "disconnected") return on_disconnected();
  if (text == "display\tsync\t1") {
    host_sync_ = true;
    return;
  }
  if (std::string_view(text).starts_with("display\tlist\t")) return on_display_list(text);
  if (std::string_view(text).starts_with("display\tpending\t")) return on_display_pending(text);
  if (std::string_view(text).starts_with("display\tfailed\t")) return on_display_failed(text);
  if (std::string_view(text).starts_with("link\tstats\t")) {
    if (connected_) apply_link_stats(text);
    return;
  }
  if (std::string_view(text).starts_with("quality\tlan\t")) return on_quality_lan(text);
  if (std::string_view(text).starts_with("quality\tstate\t")) {
    quality_mode_ = text.substr(14);
    return;
  }
  if (std::string_view(text).starts_with("audio\tstate\t")) return on_audio_state(text);
  if (std::string_view(text).starts_with("input_privilege\t")) {
    privilege_blocked_ = std::string_view(text).starts_with("input_privilege\tblocked\tmacOS\t");
    return;
  }
  if (connected_ && std::string_view(text).starts_with("cursor\t")) port_.apply_cursor_text(text);
}

void ViewerSession::on_control_ready() {
  control_ready_ = true;
  port_.transmit_control("display\tviewer_egl\t1");
  // The environment's audio choice reaches the host now that the channel is open.
  if (audio_option_) port_.set_audio_enabled(!audio_off_);
  flush_pending_quality();
}

void ViewerSession::on_connected() {
  if (connected_) return;
  connected_ = true;
  submission_at_transition_ = submission_at_disconnect_;
  state_ = has_streamed_ ? kInterrupted : kWaitingFirstFrame;
}

void ViewerSession::on_disconnected() {
  const bool was_connected = connected_;
  port_.reset_input();
  connected_ = false;
  privilege_blocked_ = false;
  pending_token_ = 0;
  switching_ = false;
  requested_display_.clear();
  video_rect_valid_ = false;
  host_sync_ = false;
  select_sync_sent_ = false;
  submission_at_disconnect_ = port_.clear_frame();
  if (was_connected) {
    submission_at_transition_ = submission_at_disconnect_;
    state_ = has_streamed_ ? kInterrupted : kNegotiating;
  }
  port_.resize_renderer();
  port_.clear_remote_cursor();
  display_ids_.clear();
  display_labels_.clear();
  current_display_.clear();
  quality_mode_ = "best";
  lan_ = {};
  lan_reason_ = "capability";
  route_label_ = kRouteUnknown;
  rtt_ms_ = fps_ = kbps_ = 0;
  remote_width_ = remote_height_ = 0;
  link_valid_ = false;
  audio_available_ = false;
}

void ViewerSession::on_display_list(std::string_view text) {
  const auto f = split(text, '\t');
  if (f.size() != 5) return;
  const std::string streamed(f[2]);
  set_display_list(f[2], f[4]);
  if (switching_ && pending_token_ == 0 && !select_sync_sent_ && !streamed.empty() && streamed != requested_display_) {
    // The switch failed: adopt the display the host streams.
    select_sync_sent_ = true;
    select_display_sync(streamed);
  }
  if (switching_ && (!ack_sent_ || streamed != requested_display_)) return;
  pending_token_ = 0;
  switching_ = false;
  requested_display_.clear();
  display_menu_enabled_ = !display_ids_.empty();
  refresh_toolbar();
}

void ViewerSession::on_display_pending(std::string_view text) {
  const auto f = split(text, '\t');
  if (f.size() != 4 || f[2].empty()) return;
  const auto token = parse_digits(f[3], 65535);
  if (!token || *token == 0) return;
  if (!requested_display_.empty() && f[2] != requested_display_) return;
  const auto t = static_cast<uint16_t>(*token);
  if (t != pending_token_) {
    port_.reset_input();
    ack_sent_ = false;
  }
  if (!switching_) switch_start_ms_ = now_ms_();
  switching_ = true;
  requested_display_ = std::string(f[2]);
  pending_token_ = t;
  display_menu_enabled_ = false;
  refresh_toolbar();
  port_.invalidate_window();
}

void ViewerSession::on_display_failed(std::string_view text) {
  const auto f = split(text, '\t');
  if (f.size() != 3) return;
  const auto token = parse_digits(f[2], UINT32_MAX);
  if (!token || *token == 0 || *token != pending_token_) return;
  // The switching flag stays: input stays blocked until a list or a new selection settles it.
  pending_token_ = 0;
  requested_display_.clear();
  ack_sent_ = false;
  display_menu_enabled_ = !display_ids_.empty();
  refresh_toolbar();
}

void ViewerSession::on_quality_lan(std::string_view text) {
  const auto f = split(text, '\t');
  lan_ = {};
  if (f.size() == 6 && f[5].empty()) {
    const auto w = parse_integer(f[2]), h = parse_integer(f[3]), fps = parse_integer(f[4]);
    if (w && h && fps && *w >= 2 && *w <= 3840 && *h >= 2 && *h <= 2160 && *fps >= 24 && *fps <= 120)
      lan_ = {static_cast<int>(*w), static_cast<int>(*h), static_cast<int>(*fps), true};
  }
  lan_reason_ = f.size() == 6 ? std::string(f[5]) : "capability";
}

void ViewerSession::on_audio_state(std::string_view text) {
  const auto f = split(text, '\t');
  if (f.size() != 4) return;
  audio_available_ = f[2] == "1";
  if (!audio_option_) audio_off_ = f[3] != "1";
}

void ViewerSession::set_display_list(std::string_view current, std::string_view entries) {
  display_ids_.clear();
  display_labels_.clear();
  current_display_ = std::string(current);
  const auto parts = split(entries, ';');
  for (size_t i = 0; i < parts.size() && i < kMaxDisplays; ++i) {
    if (parts[i].find(',') == std::string_view::npos) continue;
    const auto e = split(parts[i], ',');
    if (!all_digits(e[0])) continue;
    auto field = [&](size_t k) { return k < e.size() ? e[k] : std::string_view(); };
    std::string label;
    if (auto name = display_name(field(1)))
      label = std::move(*name);
    else
      label = "显示器 " + std::to_string(display_ids_.size() + 1);
    if (field(6) == "1") label = "主屏";
    const auto w = field(2), h = field(3);
    if (all_digits(w) && w.size() <= 5 && all_digits(h) && h.size() <= 5)
      label += " · " + std::string(w) + "×" + std::string(h);
    if (auto hz = parse_integer(field(7)); hz && *hz > 23 && *hz <= 1000) label += " @" + std::to_string(*hz) + "Hz";
    display_ids_.emplace_back(e[0]);
    display_labels_.push_back(std::move(label));
  }
  display_menu_enabled_ = !display_ids_.empty() && pending_token_ == 0;
  refresh_toolbar();
}

void ViewerSession::select_display_sync(const std::string& id) {
  switching_ = true;
  ack_sent_ = false;
  requested_display_ = id;
  switch_start_ms_ = now_ms_();
  port_.transmit_control("display\tselect_sync\t" + id);
}

void ViewerSession::apply_link_stats(std::string_view text) {
  const auto f = split(text, '\t');
  if (f.size() != 7) return;
  double values[3];
  for (int i = 0; i < 3; ++i) {
    const auto v = parse_number(f[3 + i]);
    if (!v || *v < 0 || *v >= 1000000) return;
    values[i] = *v;
  }
  route_label_ = f[2] == "relay"        ? "中继"
                 : f[2] == "lan_direct" ? "局域网直连"
                 : f[2] == "p2p_direct" ? "点对点直连"
                                        : kRouteUnknown;
  rtt_ms_ = values[0];
  fps_ = values[1];
  kbps_ = values[2];
  link_valid_ = true;
  refresh_toolbar();
}

void ViewerSession::flush_pending_quality() {
  if (!control_ready_ || !first_frame_streamed_ || pending_quality_.empty()) return;
  if (port_.transmit_control("quality\tset\t" + pending_quality_)) pending_quality_.clear();
}

// ---- presented frames ---------------------------------------------------------------------------

void ViewerSession::on_frame_presented(const ViewerPresentedFrame& frame, bool closing) {
  if (!frame.valid || frame.epoch != render_epoch_ || closing) return;
  bool became_streaming = false;
  if (connected_ && frame.submission > submission_at_transition_ && state_ != kStreaming) {
    has_streamed_ = true;
    state_ = kStreaming;
    became_streaming = true;
  }
  const bool codec_changed = frame.codec.codec != codec_.codec || frame.codec.hardware != codec_.hardware;
  const bool size_changed = frame.width != remote_width_ || frame.height != remote_height_;
  codec_ = frame.codec;
  video_rect_ = frame.video_rect;
  source_window_ = frame.source_window;
  video_rect_valid_ = state_ == kStreaming;
  if (size_changed) {
    remote_width_ = frame.width;
    remote_height_ = frame.height;
    port_.write_stderr(format("rtc_viewer_presented size=%dx%d\n", frame.width, frame.height));
  }
  if (!first_frame_of_run_) {
    first_frame_of_run_ = true;
    port_.write_stdout("viewer_first_frame\n");
  }
  if (state_ == kStreaming) {
    first_frame_streamed_ = true;
    flush_pending_quality();
    if (state_ == kStreaming && pending_token_ != 0 && !ack_sent_ && frame.frame_id == pending_token_)
      ack_sent_ = port_.transmit_control("display\tack\t" + std::to_string(pending_token_) + "\t" +
                                         std::to_string(port_.input_sequence()));
  }
  if (became_streaming || (show_stats_ && (codec_changed || size_changed))) refresh_status();
}

// ---- toolbar, pages, status ---------------------------------------------------------------------

std::vector<ViewerToolbarItem> ViewerSession::build_toolbar() const {
  std::vector<ViewerToolbarItem> items;
  const bool pinned = overlay_ && overlay_->is_pinned();
  items.push_back(entry(kCmdPin, pinned ? "自动隐藏" : "固定展开", glyph(0xE718), true, pinned));
  ViewerToolbarItem latency = entry(kCmdStats, "—");
  if (link_valid_) {
    latency.title = std::to_string(std::lround(rtt_ms_)) + " ms";
    latency.level = rtt_ms_ < 60 ? 0 : rtt_ms_ < 150 ? 1 : 2;
  }
  items.push_back(latency);
  items.push_back(entry(kCmdQualityPage, "画质与画面", glyph(0xE713)));
  if (display_ids_.size() >= 2) {
    std::string title = "显示器";
    for (size_t i = 0; i < display_ids_.size(); ++i)
      if (display_ids_[i] == current_display_) title = display_labels_[i];
    items.push_back(entry(kCmdDisplayPage, title, glyph(0xE7F4), display_menu_enabled_, true));
  }
  const char32_t audio = !audio_available_ ? 0xE767 : audio_off_ ? 0xE74F : 0xE995;
  items.push_back(entry(kCmdAudio, "远程声音", glyph(audio), connected_ && audio_available_));
  items.push_back(entry(kCmdQuickPage, "快捷操作", glyph(0xE765)));
  items.push_back(entry(kCmdFullscreen, fullscreen_ ? "退出全屏" : "全屏", glyph(fullscreen_ ? 0xE73F : 0xE740)));
  items.push_back(entry(kCmdDisconnectPage, "断开连接", glyph(0xE7E8), true, false, true));
  return items;
}

std::vector<ViewerToolbarItem> ViewerSession::build_page(int command) const {
  std::vector<ViewerToolbarItem> items;
  auto header = [&](const char* title) {
    ViewerToolbarItem h = entry(0, title, "", false);
    h.header = true;
    items.push_back(h);
  };
  switch (command) {
    case kCmdQualityPage: {
      header("画质模式");
      std::string lan = "画质模式（局域网）· ";
      if (lan_.valid)
        lan += (lan_.width == 3840 && lan_.height == 2160 ? std::string("4K") : std::to_string(lan_.height) + "p") +
               " " + std::to_string(lan_.fps) + "Hz";
      else
        lan += lan_reason_text(lan_reason_);
      items.push_back(entry(kCmdQualityLan, lan, "", connected_ && lan_.valid, quality_mode_ == "lan"));
      items.push_back(entry(kCmdQualityBest, "超清 · 最高 2160p 60Hz", "", connected_, quality_mode_ == "best"));
      items.push_back(entry(kCmdQualityBalanced, "均衡 · 最高 1440p", "", connected_, quality_mode_ == "balanced"));
      items.push_back(entry(kCmdQualityLow, "流畅 · 最高 720p", "", connected_, quality_mode_ == "low"));
      header("画面显示");
      items.push_back(
          entry(kCmdOneToOne, one_to_one_ ? "1:1 原像素 · 切回自适应" : "自适应窗口 · 切到 1:1", "", true, true));
      items.push_back(entry(kCmdSharpening, one_to_one_ ? "1:1 原像素模式下锐化暂停" : "轻度锐化 (CAS)", "",
                            !one_to_one_, !one_to_one_ && sharpening_));
      break;
    }
    case kCmdDisplayPage:
      for (size_t i = 0; i < display_ids_.size(); ++i)
        items.push_back(entry(kCmdDisplayFirst + static_cast<int>(i), display_labels_[i], "", display_menu_enabled_,
                              display_ids_[i] == current_display_));
      break;
    case kCmdQuickPage:
      items.push_back(entry(kCmdSwitchApp, "切换应用 · ⌘Tab", "", connected_));
      items.push_back(entry(kCmdSwitchWindow, "应用内切换窗口 · ⌘`", "", connected_));
      items.push_back(line(connected_ ? "剪贴板已连接同步" : "剪贴板未连接"));
      break;
    case kCmdDisconnectPage:
      items.push_back(entry(kCmdDisconnect, "确认断开连接", "", true, false, true));
      break;
    default:
      break;
  }
  return items;
}

std::vector<ViewerToolbarItem> ViewerSession::build_status_card() const {
  if (state_ == kStreaming) return {};
  std::vector<ViewerToolbarItem> items;
  if (state_ == kInterrupted)
    items.push_back(line("连接已中断，正在恢复…"));
  else if (!peer_name_.empty())
    items.push_back(line("正在连接 " + peer_name_ + "…"));
  else
    items.push_back(line("正在连接远程电脑…"));
  items.push_back(line(state_ == kInterrupted         ? "连接波动，正在自动恢复"
                       : state_ == kWaitingFirstFrame ? "等待首帧画面"
                                                      : "正在协商连接"));
  items.push_back(entry(kCmdDisconnect, state_ == kInterrupted ? "断开" : "取消"));
  return items;
}

std::vector<ViewerToolbarItem> ViewerSession::build_stats() const {
  if (state_ != kStreaming || !show_stats_) return {};
  std::vector<ViewerToolbarItem> items;
  const char* codec = codec_.codec == 2 ? "HEVC 10-bit" : codec_.codec == 1 ? "HEVC" : "H.264";
  items.push_back(line(format("%s · %s", codec, codec_.hardware ? "硬件解码" : "软件解码")));
  items.push_back(line(format("%d×%d · 接收 %.0f FPS", remote_width_, remote_height_, fps_)));
  items.push_back(line(format("%.1f Mbps · %.0f ms", kbps_ / 1000.0, rtt_ms_)));
  items.push_back(line(route_label_));
  items.push_back(line(quality_mode_ == "lan" ? "画质模式（局域网）" : "自适应"));
  if (quality_mode_ == "lan" && lan_.valid && lan_.fps != 0)
    items.push_back(line("远端目标 " + std::to_string(lan_.fps) + " FPS"));
  if (refresh_hz_ > 0) items.push_back(line("本地屏幕 " + std::to_string(refresh_hz_) + "Hz"));
  return items;
}

bool ViewerSession::switch_notice_expired() const { return now_ms_() - switch_start_ms_ >= kSwitchNoticeMs; }

std::optional<int64_t> ViewerSession::next_status_change_ms() const {
  if (state_ != kStreaming || !switching_ || privilege_blocked_ || switch_notice_expired()) return std::nullopt;
  return switch_start_ms_ + kSwitchNoticeMs;
}

void ViewerSession::refresh_toolbar() {
  if (!overlay_) return;
  overlay_->set_toolbar(build_toolbar());
  overlay_->update_menu(kCmdQualityPage, build_page(kCmdQualityPage));
  refresh_status();
}

void ViewerSession::refresh_status() {
  if (!overlay_) return;
  overlay_->set_status(build_status_card());
  std::vector<ViewerToolbarItem> toast;
  bool rebuild = false;
  if (state_ == kStreaming) {
    if (privilege_blocked_) {
      toast.push_back(line("请在 Mac「辅助功能」中授权Velmora助手"));
    } else if (switching_) {
      if (!switch_notice_expired()) {
        toast.push_back(line("正在切换显示器…"));
      } else {
        toast.push_back(line("显示器未确认，请重选显示器或重新连接"));
        if (!display_ids_.empty() && !display_menu_enabled_) {
          display_menu_enabled_ = true;
          rebuild = true;
        }
      }
    }
  }
  overlay_->set_toast(std::move(toast));
  overlay_->set_stats(build_stats());
  if (rebuild) {
    overlay_->set_toolbar(build_toolbar());
    overlay_->update_menu(kCmdQualityPage, build_page(kCmdQualityPage));
  }
}

void ViewerSession::set_local_refresh_rate(int hz) {
  refresh_hz_ = hz >= 2 ? hz : 0;
  refresh_status();
}

// ---- commands -----------------------------------------------------------------------------------

void ViewerSession::send_quality(const char* mode) {
  port_.reset_input();
  video_rect_valid_ = false;
  if (port_.transmit_control(std::string("quality\tset\t") + mode)) pending_quality_.clear();
}

void ViewerSession::select_display(size_t index) {
  if (index >= display_ids_.size()) return;
  if (pending_token_ != 0 && !(switching_ && switch_notice_expired())) return;
  pending_token_ = 0;
  const std::string id = display_ids_[index];
  if (!switching_ && id == current_display_) return;
  port_.reset_input();
  if (host_sync_) {
    select_sync_sent_ = false;
    select_display_sync(id);
  } else {
    port_.transmit_control("display\tselect\t" + id);
  }
}

void ViewerSession::on_command(int command) {
  if (!overlay_) return;
  constexpr uint16_t kVkLwin = 0x5B, kVkTab = 0x09, kVkOem3 = 0xC0;
  switch (command) {
    case kCmdAudio:
      overlay_->close_menu();
      if (!audio_available_) return;
      audio_off_ = !audio_off_;
      port_.set_audio_enabled(!audio_off_);
      refresh_toolbar();
      return;
    case kCmdQualityLow:
    case kCmdQualityBalanced:
    case kCmdQualityBest:
      overlay_->close_menu();
      send_quality(command == kCmdQualityLow ? "low" : command == kCmdQualityBalanced ? "balanced" : "best");
      return;
    case kCmdQualityLan:
      overlay_->close_menu();
      if (lan_.valid) send_quality("lan");
      return;
    case kCmdFullscreen:
      overlay_->close_menu();
      port_.reset_input();
      fullscreen_ = port_.toggle_fullscreen();
      overlay_->relayout();
      refresh_toolbar();
      return;
    case kCmdQualityPage:
    case kCmdDisplayPage:
    case kCmdQuickPage:
    case kCmdDisconnectPage:
      port_.reset_input();
      overlay_->open_menu(command, build_page(command));
      return;
    case kCmdStats:
      show_stats_ = !show_stats_;
      refresh_status();
      return;
    case kCmdPin:
      overlay_->toggle_pin();
      refresh_toolbar();
      return;
    case kCmdDisconnect:
      overlay_->close_menu();
      port_.request_close();
      return;
    case kCmdClosePage:
      overlay_->close_menu();
      return;
    case kCmdOneToOne:
      overlay_->close_menu();
      port_.reset_input();
      one_to_one_ = !one_to_one_;
      video_rect_valid_ = false;
      render_epoch_ = port_.set_render_target(one_to_one_, sharpening_);
      return;
    case kCmdSharpening:
      overlay_->close_menu();
      if (!one_to_one_) sharpening_ = !sharpening_;
      render_epoch_ = port_.set_render_target(one_to_one_, sharpening_);
      return;
    case kCmdToolbar:
      overlay_->toggle_expanded();
      return;
    case kCmdSwitchApp:
    case kCmdSwitchWindow: {
      overlay_->close_menu();
      port_.reset_input();
      const uint16_t key = command == kCmdSwitchApp ? kVkTab : kVkOem3;
      port_.send_key(kVkLwin, true);
      port_.send_key(key, true);
      port_.send_key(key, false);
      port_.send_key(kVkLwin, false);
      return;
    }
    default:
      if (command >= kCmdDisplayFirst && command < kCmdDisplayFirst + static_cast<int>(kMaxDisplays)) {
        overlay_->close_menu();
        select_display(static_cast<size_t>(command - kCmdDisplayFirst));
      }
      return;
  }
}

}  // namespace m1
