#include "channels/standard_codec.h"

#include <cstring>
#include <type_traits>

namespace velmora::channels {
namespace {

enum Type : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kLargeInt = 5,
  kFloat64 = 6,
  kString = 7,
  kUint8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

template <typename T>
void putRaw(Bytes& out, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  uint8_t raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));  // the wire is little-endian, as is this machine
  out.insert(out.end(), raw, raw + sizeof(T));
}

void putSize(Bytes& out, size_t size) {
  if (size < 254) {
    out.push_back(static_cast<uint8_t>(size));
  } else if (size <= 0xffff) {
    out.push_back(254);
    putRaw<uint16_t>(out, static_cast<uint16_t>(size));
  } else {
    out.push_back(255);
    putRaw<uint32_t>(out, static_cast<uint32_t>(size));
  }
}

void align(Bytes& out, size_t alignment) {
  while (out.size() % alignment != 0) out.push_back(0);
}

template <typename T>
void putArray(Bytes& out, const std::vector<T>& values) {
  putSize(out, values.size());
  align(out, sizeof(T));
  for (const T& v : values) putRaw<T>(out, v);
}

void encodeValue(const EncodableValue& value, Bytes& out, size_t depth) {
  if (depth > StandardMessageCodec::kMaxDepth) {
    throw CodecError("value nested too deeply", out.size());
  }
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.push_back(kNull);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.push_back(v ? kTrue : kFalse);
        } else if constexpr (std::is_same_v<T, int32_t>) {
          out.push_back(kInt32);
          putRaw<int32_t>(out, v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out.push_back(kInt64);
          putRaw<int64_t>(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          out.push_back(kFloat64);
          align(out, 8);
          putRaw<double>(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.push_back(kString);
          putSize(out, v.size());
          out.insert(out.end(), v.begin(), v.end());
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          out.push_back(kUint8List);
          putSize(out, v.size());
          out.insert(out.end(), v.begin(), v.end());
        } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
          out.push_back(kInt32List);
          putArray(out, v);
        } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
          out.push_back(kInt64List);
          putArray(out, v);
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          out.push_back(kFloat64List);
          putArray(out, v);
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
          out.push_back(kFloat32List);
          putArray(out, v);
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          out.push_back(kList);
          putSize(out, v.size());
          for (const auto& item : v) encodeValue(item, out, depth + 1);
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          out.push_back(kMap);
          putSize(out, v.size());
          for (const auto& [key, item] : v) {
            encodeValue(key, out, depth + 1);
            encodeValue(item, out, depth + 1);
          }
        }
      },
      static_cast<const EncodableVariant&>(value));
}

class Reader {
 public:
  Reader(const Bytes& bytes, size_t& offset) : bytes_(bytes), offset_(offset) {}

  uint8_t byte(const char* what) {
    need(1, what);
    return bytes_[offset_++];
  }

  template <typename T>
  T raw(const char* what) {
    need(sizeof(T), what);
    T value;
    std::memcpy(&value, bytes_.data() + offset_, sizeof(T));
    offset_ += sizeof(T);
    return value;
  }

  size_t size() {
    uint8_t first = byte("size");
    if (first < 254) return first;
    if (first == 254) return raw<uint16_t>("size");
    return raw<uint32_t>("size");
  }

  void align(size_t alignment) {
    size_t pad = (alignment - offset_ % alignment) % alignment;
    need(pad, "alignment padding");
    offset_ += pad;
  }

  // Refuses counts the remaining bytes cannot hold before anything is allocated.
  void need(size_t count, const char* what) {
    if (count > bytes_.size() - offset_) {
      throw CodecError(std::string("message truncated in ") + what, offset_);
    }
  }

  // Refuses a list or map of `count` items of at least `unit` bytes each unless they fit in the
  // bytes left besides those the open lists and maps still owe their later elements (at least
  // one byte a value). Nested headers then cannot each claim the whole rest of the message:
  // what all of them reserve stays within one value for every byte. (Strings and typed arrays
  // reserve only bytes that they then consume.)
  void claim(size_t count, size_t unit, const char* what) {
    const size_t left = bytes_.size() - offset_;
    if (owed_ > left || count > (left - owed_) / unit) {
      throw CodecError(std::string("message truncated in ") + what, offset_);
    }
  }

  // A list or map of `values` values opens; each value starting settles one owed byte.
  void owe(size_t values) { owed_ += values; }
  void valueStarts() { --owed_; }

  template <typename T>
  std::vector<T> array(const char* what) {
    size_t count = size();
    align(sizeof(T));
    if (count > (bytes_.size() - offset_) / sizeof(T)) {
      throw CodecError(std::string("message truncated in ") + what, offset_);
    }
    std::vector<T> values(count);
    if (count) std::memcpy(values.data(), bytes_.data() + offset_, count * sizeof(T));
    offset_ += count * sizeof(T);
    return values;
  }

  std::string text(const char* what) {
    size_t count = size();
    need(count, what);
    std::string s(reinterpret_cast<const char*>(bytes_.data() + offset_), count);
    offset_ += count;
    return s;
  }

  size_t offset() const { return offset_; }

 private:
  const Bytes& bytes_;
  size_t& offset_;
  size_t owed_ = 0;  // bytes the open containers' later values take at the least
};

EncodableValue decodeValue(Reader& in, size_t depth) {
  if (depth > StandardMessageCodec::kMaxDepth) {
    throw CodecError("value nested too deeply", in.offset());
  }
  size_t typeOffset = in.offset();
  uint8_t type = in.byte("type");
  switch (type) {
    case kNull:
      return EncodableValue();
    case kTrue:
      return EncodableValue(true);
    case kFalse:
      return EncodableValue(false);
    case kInt32:
      return EncodableValue(in.raw<int32_t>("int32"));
    case kInt64:
      return EncodableValue(in.raw<int64_t>("int64"));
    case kFloat64:
      in.align(8);
      return EncodableValue(in.raw<double>("float64"));
    case kString:
      return EncodableValue(in.text("string"));
    case kUint8List:
      return EncodableValue(in.array<uint8_t>("byte list"));
    case kInt32List:
      return EncodableValue(in.array<int32_t>("int32 list"));
    case kInt64List:
      return EncodableValue(in.array<int64_t>("int64 list"));
    case kFloat64List:
      return EncodableValue(in.array<double>("float64 list"));
    case kFloat32List:
      return EncodableValue(in.array<float>("float32 list"));
    case kList: {
      size_t count = in.size();
      in.claim(count, 1, "list");
      EncodableList list;
      list.reserve(count);
      in.owe(count);
      for (size_t i = 0; i < count; ++i) {
        in.valueStarts();
        list.push_back(decodeValue(in, depth + 1));
      }
      return EncodableValue(std::move(list));
    }
    case kMap: {
      size_t count = in.size();
      in.claim(count, 2, "map");
      EncodableMap map;
      map.reserve(count);
      in.owe(count * 2);
      for (size_t i = 0; i < count; ++i) {
        in.valueStarts();
        EncodableValue key = decodeValue(in, depth + 1);
        in.valueStarts();
        EncodableValue item = decodeValue(in, depth + 1);
        map.emplace_back(std::move(key), std::move(item));
      }
      return EncodableValue(std::move(map));
    }
    case kLargeInt:
      throw CodecError("unsupported large integer value", typeOffset);
    default:
      throw CodecError("unknown value type " + std::to_string(type), typeOffset);
  }
}

}  // namespace

const EncodableValue* EncodableValue::find(const std::string& key) const {
  const auto* map = std::get_if<EncodableMap>(this);
  if (!map) return nullptr;
  for (const auto& [k, v] : *map) {
    const auto* text = std::get_if<std::string>(&k);
    if (text && *text == key) return &v;
  }
  return nullptr;
}

std::string describeType(const EncodableValue& value) {
  static const char* names[] = {"null",   "bool",       "int32",       "int64",      "double",
                                "string", "uint8 list", "int32 list",  "int64 list", "float64 list",
                                "list",   "map",        "float32 list"};
  return names[value.index()];
}

Bytes StandardMessageCodec::encode(const EncodableValue& value) {
  Bytes out;
  encodeInto(value, out);
  return out;
}

void StandardMessageCodec::encodeInto(const EncodableValue& value, Bytes& out) { encodeValue(value, out, 0); }

EncodableValue StandardMessageCodec::decodeAt(const Bytes& bytes, size_t& offset) {
  Reader in(bytes, offset);
  return decodeValue(in, 0);
}

EncodableValue StandardMessageCodec::decode(const Bytes& bytes) {
  size_t offset = 0;
  EncodableValue value = decodeAt(bytes, offset);
  if (offset != bytes.size()) throw CodecError("trailing bytes after value", offset);
  return value;
}

Bytes StandardMethodCodec::encodeMethodCall(const MethodCall& call) {
  Bytes out;
  StandardMessageCodec::encodeInto(EncodableValue(call.method), out);
  StandardMessageCodec::encodeInto(call.arguments, out);
  return out;
}

MethodCall StandardMethodCodec::decodeMethodCall(const Bytes& bytes) {
  size_t offset = 0;
  EncodableValue method = StandardMessageCodec::decodeAt(bytes, offset);
  if (!method.is<std::string>()) throw CodecError("method name is not a string", 0);
  MethodCall call;
  call.method = method.as<std::string>();
  if (offset == bytes.size()) return call;  // a call without arguments
  call.arguments = StandardMessageCodec::decodeAt(bytes, offset);
  if (offset != bytes.size()) throw CodecError("trailing bytes after method call", offset);
  return call;
}

Bytes StandardMethodCodec::encodeSuccessEnvelope(const EncodableValue& result) {
  Bytes out{0};
  StandardMessageCodec::encodeInto(result, out);
  return out;
}

Bytes StandardMethodCodec::encodeErrorEnvelope(const MethodError& error) {
  Bytes out{1};
  StandardMessageCodec::encodeInto(EncodableValue(error.code), out);
  StandardMessageCodec::encodeInto(error.message ? EncodableValue(*error.message) : EncodableValue(), out);
  StandardMessageCodec::encodeInto(error.details, out);
  return out;
}

StandardMethodCodec::Envelope StandardMethodCodec::decodeEnvelope(const Bytes& bytes) {
  if (bytes.empty()) throw CodecError("empty reply envelope", 0);
  size_t offset = 1;
  Envelope envelope;
  if (bytes[0] == 0) {
    envelope.success = true;
    envelope.result = StandardMessageCodec::decodeAt(bytes, offset);
  } else if (bytes[0] == 1) {
    EncodableValue code = StandardMessageCodec::decodeAt(bytes, offset);
    EncodableValue message = StandardMessageCodec::decodeAt(bytes, offset);
    EncodableValue details = StandardMessageCodec::decodeAt(bytes, offset);
    if (!code.is<std::string>()) throw CodecError("error code is not a string", 1);
    if (!message.isNull() && !message.is<std::string>()) {
      throw CodecError("error message is not a string", 1);
    }
    envelope.error.code = code.as<std::string>();
    if (message.is<std::string>()) envelope.error.message = message.as<std::string>();
    envelope.error.details = std::move(details);
    // Newer peers may append a stack trace string; accept it, ignore it.
    if (offset < bytes.size()) {
      EncodableValue trace = StandardMessageCodec::decodeAt(bytes, offset);
      if (!trace.isNull() && !trace.is<std::string>()) {
        throw CodecError("error stack trace is not a string", offset);
      }
    }
  } else {
    throw CodecError("unknown reply envelope kind " + std::to_string(bytes[0]), 0);
  }
  if (offset != bytes.size()) throw CodecError("trailing bytes after reply", offset);
  return envelope;
}

}  // namespace velmora::channels
