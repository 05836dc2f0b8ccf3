#pragma once

// What travels on a peer-to-peer transfer's data channel, for both ends: the channel labels, the
// frame limits, the control messages and the candidate texts exchanged through the service.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <QDateTime>
#include <QString>

#include "domain/transfers/transfer_records.h"

namespace velmora {

using P2PJson = nlohmann::ordered_json;

// A control message of the peer broke the wire format's rules.
class P2PFormatFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace p2p {
inline constexpr const char* kRangeLabel = "p2p_range_v1";
inline constexpr const char* kThumbnailLabel = "warehouse-thumbnail";
inline constexpr const char* kFileLabel = "warehouse-file";

// Every binary message carries 1 to this many bytes; the stack's own limit (64 KiB) is never raised.
inline constexpr std::size_t kFrameLimit = 49152;
// A range frame: a 4-byte big-endian read id, then up to this many data bytes.
inline constexpr std::size_t kRangeIdBytes = 4;
inline constexpr std::size_t kRangeFrameData = kFrameLimit - kRangeIdBytes;
inline constexpr std::int64_t kMaxRangeRead = 524288;
inline constexpr std::size_t kMaxQueuedReads = 12;
inline constexpr std::int64_t kMaxReadId = 4294967295LL;
inline constexpr int kMaxThumbnailEntries = 16;

// Control texts from the sender longer than this are a broken connection at the receiver.
inline constexpr std::size_t kSenderControlLimit = 8192;
// The longest entry path a thumbnail request may name (as archivePath allows) and the longest
// modification time its pattern reads ("2026-12-17T09:33:03.123456789+05:30").
inline constexpr std::size_t kMaxThumbnailPathBytes = 8191;
inline constexpr std::size_t kMaxIsoTimeBytes = 35;
// The compact JSON text of the largest legal request the receiver can send: a full thumbnail
// batch of the longest paths, the largest sizes and the longest times.
inline constexpr std::size_t kLargestReceiverRequest =
    sizeof(R"({"type":"thumbnail_request","entries":[]})") - 1 +
    kMaxThumbnailEntries * (sizeof(R"({"path":"","bytes":9223372036854775807,"mtime":""})") - 1 +
                            kMaxThumbnailPathBytes + kMaxIsoTimeBytes) +
    (kMaxThumbnailEntries - 1);
// Control texts the sender accepts from the receiver: the largest request with room for an
// encoder that escapes some characters.
inline constexpr std::size_t kReceiverControlLimit = 256 * 1024;
static_assert(kReceiverControlLimit >= 3 * kLargestReceiverRequest / 2);
// Nesting deeper than this is refused before parsing.
inline constexpr int kControlDepthLimit = 8;

// The acknowledgement-driven window ("flow" 2) and its predecessor.
inline constexpr int kFlowVersion = 2;
}  // namespace p2p

// The label the offering side names its channel by: range first, then thumbnails, else files.
const char* p2pChannelLabel(const ComputerP2PSession& session);

// One control message: a JSON object with text keys within the size and depth limits, else nothing.
std::optional<P2PJson> decodeP2PControl(std::string_view text, std::size_t sizeLimit);
// The "type" of a control object, empty when absent or not text.
std::string p2pControlType(const P2PJson& object);
// A JSON integer (not a fraction, not text), else nothing.
std::optional<std::int64_t> p2pInteger(const P2PJson& object, const char* key);
// The compact JSON text of a control object, keys in insertion order.
std::string encodeP2PControl(const P2PJson& object);

// Sender's messages, keys in wire order.
P2PJson p2pFileMeta(const QString& name, std::int64_t size, const QDateTime& modifiedAt, const QString& mime);
P2PJson p2pArchiveMeta(std::int64_t files, std::int64_t dirs, std::int64_t bytes);
P2PJson p2pThumbnailMeta(std::int64_t bytes, const std::vector<std::int64_t>& sizes);
P2PJson p2pRangeMeta(std::int64_t size, std::int64_t mtimeMs);
P2PJson p2pDone(const std::string& sha256);
P2PJson p2pArchiveDone(const std::string& sha256, std::int64_t files, std::int64_t bytes);
P2PJson p2pError(const QString& message, bool sourceChanged);

// An acknowledgement as the sender reads it: "bytes" an integer of at least 0, "flow" 2 or absent.
struct P2PAck {
  std::int64_t bytes = 0;
  bool flow2 = false;
};
std::optional<P2PAck> readP2PAck(const P2PJson& object);

// The 4-byte big-endian id of a range frame.
void writeRangeFrameId(std::uint8_t* out, std::uint32_t id);
std::uint32_t readRangeFrameId(const std::uint8_t* in);

// The MIME type of a file name by its extension, "application/octet-stream" when none is known.
QString p2pMimeType(const QString& fileName);

// An ICE candidate as the two sides exchange it through the session record.
struct P2PIceCandidate {
  QString candidate;
  std::optional<QString> sdpMid;
  std::optional<int> sdpMLineIndex;
};
// {"candidate", "sdpMid", "sdpMLineIndex"}; nothing when the line is blank.
std::optional<QString> encodeIceCandidate(const QString& candidate, std::optional<int> sdpMLineIndex,
                                          const std::optional<QString>& sdpMid);
// A candidate text of the other side: an object whose "candidate" and "sdpMid" are text or absent
// and whose "sdpMLineIndex" is a number (fraction truncated) or absent; anything else is nothing.
std::optional<P2PIceCandidate> decodeIceCandidate(const QString& text);

}  // namespace velmora
