#include "m1/host/display_controller.h"

#include "m1/host/peer_texts.h"

namespace m1::host {

DisplayController::DisplayController(DisplaySource& capture, Send send, InputGate gate)
    : capture_(capture), send_(std::move(send)), gate_(std::move(gate)) {}

void DisplayController::handle_text(std::string_view text) {
  if (const auto ack = parse_display_ack(text)) {
    if (!pending_ || ack->token != pending_token_ || ack->token != capture_.applied_token()) return;
    input_blocked_ = false;
    gate_(true, ack->sequence);
    pending_ = false;
    capture_.set_display_pending(false);
    publish_list();
    return;
  }
  const auto request = parse_display_request(text);
  if (!request) return;
  const auto displays = capture_.enumerate_displays();
  bool known = false;
  for (const auto& d : displays) known = known || d.id == request->id;
  if (!known) {
    publish_list();
    return;
  }
  if (pending_ && (!request->sync || request->id == pending_display_ || capture_.applied_token() != pending_token_)) {
    publish_pending();
    return;
  }
  if (!request->sync) {
    if (request->id == capture_.current_display().id)
      publish_list();
    else
      capture_.request_display_switch(request->id, 0);
    return;
  }
  const uint16_t token = next_token_;
  next_token_ = next_token_ == 65535 ? 1 : static_cast<uint16_t>(next_token_ + 1);
  pending_display_ = request->id;
  pending_token_ = token;
  pending_ = true;
  input_blocked_ = true;
  capture_.set_display_pending(true);
  gate_(false, std::nullopt);
  publish_pending();
  if (!capture_.request_display_switch(request->id, token)) fail_pending(token);
}

// A synchronised switch that cannot complete must not leave the viewer without input for the
// rest of the session: the gate reopens on the display still shown, without a new minimum.
void DisplayController::fail_pending(uint16_t token) {
  send_("display\tfailed\t" + std::to_string(token));
  pending_ = false;
  capture_.set_display_pending(false);
  publish_list();
  if (input_blocked_) {
    input_blocked_ = false;
    gate_(true, std::nullopt);
  }
}

void DisplayController::sync() {
  send_("display\tsync\t1");
  if (pending_)
    publish_pending();
  else
    publish_list();
}

void DisplayController::tick() {
  if (pending_ && capture_.failed_token() == pending_token_) fail_pending(pending_token_);
}

void DisplayController::enable_refresh_rates() {
  include_refresh_ = true;
  if (!pending_) publish_list();
}

void DisplayController::publish_list() {
  const auto displays = capture_.enumerate_displays();
  const bool refresh = include_refresh_;
  std::string entries;
  for (size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    if (i) entries += ';';
    entries += std::to_string(d.id) + ',' + base64_encode(d.name) + ',' + std::to_string(d.width) + ',' +
               std::to_string(d.height) + ',' + std::to_string(d.rect.left) + ',' + std::to_string(d.rect.top) + ',' +
               (d.primary ? '1' : '0');
    if (refresh) entries += ',' + std::to_string(d.refresh_hz);
  }
  send_("display\tlist\t" + std::to_string(capture_.current_display().id) + '\t' + std::to_string(displays.size()) +
        '\t' + entries);
}

void DisplayController::publish_pending() {
  send_("display\tpending\t" + std::to_string(pending_display_) + '\t' + std::to_string(pending_token_));
}

}  // namespace m1::host
