#pragma once

// What this computer accepts from the service and from other computers around a LAN folder
// transfer: the ticket address, the head of a folder download's reply and the reply to a
// folder upload. Each throws the transfer failure that its caller acts on.

#include <cstdint>
#include <string>
#include <string_view>

#include "transport/lan/lan_http_client.h"

namespace velmora {

inline constexpr std::int64_t kLanArchiveMaxFiles = 10'000;
inline constexpr std::int64_t kLanArchiveMaxBytes = 34'359'738'368;  // 32 GiB
inline constexpr const char* kLanArchiveType = "application/vnd.velmora.vmar";

// A ticket address: plain http, an IPv4 literal of a private or loopback network, exactly the
// expected path, a port, a non-empty "ticket" parameter, no user information or fragment.
// Throws LanArchiveUnavailable. The address carries a ticket: never log it.
std::string lanArchiveUri(std::string_view text, std::string_view expectedPath);

struct LanArchiveTotals {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

// The declared totals of a folder download's reply (status 200, the archive type, both counts
// in range); otherwise throws SharedArchiveLimit, SharedArchiveFailure or LanArchiveUnavailable.
LanArchiveTotals lanArchiveDownloadHead(const LanHttpReply& reply);

// The name of the folder that the receiver of an upload stored, when its reply proves the
// stream it hashed is the one sent (`sentDigest`); otherwise throws.
std::string lanArchiveUploadOutcome(const LanHttpReply& reply, const std::string& sentDigest);

}  // namespace velmora
