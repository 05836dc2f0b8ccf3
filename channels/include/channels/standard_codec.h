#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "channels/encodable_value.h"

namespace velmora::channels {

// Malformed or truncated codec bytes.
class CodecError : public std::runtime_error {
 public:
  CodecError(const std::string& what, size_t offset)
      : std::runtime_error(what + " at byte " + std::to_string(offset)), offset_(offset) {}
  size_t offset() const { return offset_; }

 private:
  size_t offset_;
};

// The standard binary message codec: type byte, compact sizes, little-endian numbers and
// element alignment relative to the start of the message.
class StandardMessageCodec {
 public:
  static constexpr size_t kMaxDepth = 128;

  static Bytes encode(const EncodableValue& value);
  static void encodeInto(const EncodableValue& value, Bytes& out);
  // The whole buffer must be exactly one value.
  static EncodableValue decode(const Bytes& bytes);
  // Reads one value at `offset` and advances it.
  static EncodableValue decodeAt(const Bytes& bytes, size_t& offset);
};

struct MethodCall {
  std::string method;
  EncodableValue arguments;
};

struct MethodError {
  std::string code;
  std::optional<std::string> message;
  EncodableValue details;
};

// Method calls and reply envelopes on top of the message codec.
class StandardMethodCodec {
 public:
  static Bytes encodeMethodCall(const MethodCall& call);
  static MethodCall decodeMethodCall(const Bytes& bytes);
  static Bytes encodeSuccessEnvelope(const EncodableValue& result);
  static Bytes encodeErrorEnvelope(const MethodError& error);
  // A success value, or the error of an error envelope; throws CodecError on a malformed one.
  // An empty reply means "not implemented" and is handled by the caller before decoding.
  struct Envelope {
    bool success = false;
    EncodableValue result;
    MethodError error;
  };
  static Envelope decodeEnvelope(const Bytes& bytes);
};

}  // namespace velmora::channels
