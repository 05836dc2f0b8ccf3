#pragma once

// What another computer answers for its thumbnails, read as untrusted bytes: a LAN reply (head
// and body) of its "/thumbnail" endpoint, and the metadata, payload and digest of a
// peer-to-peer thumbnail batch.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include <QByteArray>

#include "transport/lan/lan_http_client.h"
#include "transport/p2p/p2p_wire_format.h"

namespace velmora {

// A LAN reply that carries no thumbnail: that file gets none, and nothing else follows from it.
class LanThumbnailRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One LAN thumbnail reply as it arrives: only status 200 of type "image/jpeg" with no more
// than 65,536 bytes, declared or received, is read (LanThumbnailRefused otherwise, at once).
class LanThumbnailReply {
 public:
  static constexpr std::int64_t kMaxBytes = 65536;

  void head(const LanHttpReply& reply);
  void chunk(std::span<const char> bytes);
  // The body once it arrived whole, when it passes the thumbnail rule.
  std::optional<QByteArray> thumbnail() const;

 private:
  bool accepted_ = false;
  QByteArray body_;
};

// The "sizes" of a "thumbnail_meta" message: exactly one integer from 0 to 65,536 per file.
std::optional<std::vector<std::int64_t>> p2pThumbnailSizes(const P2PJson& meta, std::size_t files);

// The batch's payload cut into its thumbnails, one per listed size (nothing for an empty piece or
// one that fails the thumbnail rule); nothing at all unless the sizes add up to the bytes
// received and to the metadata's "bytes", and the done message's "sha256" is their digest.
std::optional<std::vector<std::optional<QByteArray>>> p2pThumbnailPieces(const P2PJson& meta,
                                                                         const std::vector<std::int64_t>& sizes,
                                                                         const QByteArray& payload,
                                                                         const P2PJson& done);

}  // namespace velmora
