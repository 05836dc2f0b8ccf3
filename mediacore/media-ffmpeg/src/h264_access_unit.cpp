#include "h264_access_unit.h"

namespace zandrel::media {

namespace {

constexpr uint8_t kIdrSlice = 5;

bool is_idr_header(uint8_t header) { return (header & 0x1f) == kIdrSlice; }

bool length_prefixed_has_idr(const uint8_t* data, size_t size, int length_size) {
  const auto n = static_cast<size_t>(length_size);
  size_t at = 0;
  while (size - at >= n) {
    size_t length = 0;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | data[at + i];
    at += n;
    if (length > size - at) return false;
    if (length > 0 && is_idr_header(data[at])) return true;
    at += length;
  }
  return false;
}

bool start_coded_has_idr(const uint8_t* data, size_t size) {
  for (size_t i = 0; i + 3 < size; ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && is_idr_header(data[i + 3])) return true;
  return false;
}

}  // namespace

int h264_nal_length_size(const uint8_t* extradata, size_t size) {
  if (!extradata || size < 7 || extradata[0] != 1) return 0;
  return (extradata[4] & 3) + 1;
}

bool h264_access_unit_is_idr(const uint8_t* data, size_t size, int nal_length_size) {
  if (!data || size == 0) return false;
  if (nal_length_size == 0) return start_coded_has_idr(data, size);
  if (nal_length_size < 1 || nal_length_size > 4) return false;
  return length_prefixed_has_idr(data, size, nal_length_size);
}

}  // namespace zandrel::media
