// Round step 8 of the control thread: what the running session reports, observed once a round.
#include <vector>

#include "controller.h"

namespace zandrel::player::control_impl {

// `woken`: which of the session's wait channels ended the round's wait, if one did.
void Controller::presentation_tick(std::optional<size_t> woken) {
  if (!st_.session) return;
  // A stop, a new load, a cancelled tag or a detach on its way cancelled the session's reads
  // (its view's token is a child of the media's): what fails for that is nobody's failure.
  const auto session_token = source_cancel_token(*st_.session->source);
  const bool cancelled = session_token && session_token->is_cancelled();
  size_t taken = 0;
  // The presentation tick takes these over; until then only failures change what the host sees.
  while (st_.session) {
    auto event = pc::session_next_worker_event(*st_.session);
    if (!event) break;
    ++taken;
    if (cancelled) continue;
    if (auto* e = std::get_if<pc::event::Error>(&*event)) fail_playback(PlayerError{PlayerError::Decoder{e->message}});
  }
  // Woken for nothing the merge passes on (an audio end, a stale generation): the channel is
  // empty again. Only one that stays ready with nothing to take would keep the wait from blocking.
  if (!woken || taken != 0 || !st_.session) return;
  std::vector<::zandrel::detail::ChannelCore*> channels;
  pc::session_collect_wait_channels(*st_.session, channels);
  if (*woken < channels.size() && channels[*woken]->ready_to_receive()) st_.session_channels_closed = true;
}

}  // namespace zandrel::player::control_impl
