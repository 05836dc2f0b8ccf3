#pragma once
// The item operations on a Plex server: one item, the episodes of a series or of one season, the
// continue-watching row, an image the server named, a played mark and a playback report. Each
// answers with the bytes the host receives: an entry as JSON, a JSON array of entries, the image
// exactly as sent, or nothing at all.
//
// Plex keeps no session: every request carries the token of the call's credentials, and an
// unusable token sends nothing (Unauthorized). Ids and server paths are checked before anything
// is sent. No lock is taken; dropping the operation at any wait is its cancellation.

#include <memory>
#include <string>

#include "zandrel/remote_sources/error.h"
#include "zandrel/remote_sources/plex.h"
#include "zandrel/remote_sources/records.h"

namespace zandrel::remote {

// Item, Episodes, ContinueWatching, Image, MarkPlayed and Report; any other operation is
// InvalidConfiguration. The operation is copied before the call returns, so it need not outlive
// the awaitable.
Task<Outcome<std::string>> plex_item_operation(const Operation& op, std::shared_ptr<const PlexBackend> backend,
                                               RemoteCredentials credentials);

}  // namespace zandrel::remote
