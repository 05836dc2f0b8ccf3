// One file record of a subtitle item of the online subtitle service: its name and its link.

#include <array>

#include "record_reader.h"
#include "zandrel/remote_sources/records.h"

namespace zandrel::remote {

namespace {

constexpr std::array<std::string_view, 2> kAssrtKeys = {"f", "url"};
const reader::Shape kAssrtShape{
    .name = "struct AssrtFile",
    .keys = kAssrtKeys,
    .required = 0b01,
    .min_items = 2,
    .count_text = "struct AssrtFile with 2 elements",
};

}  // namespace

AssrtFile deserialize_assrt_file(const json::Value& v) {
  // Read only: `take` is off, so nothing is moved out of the caller's value.
  const reader::Mode m = reader::Mode::of_content(false);
  AssrtFile f;
  reader::read_record(const_cast<json::Value&>(v), kAssrtShape, m, [&](size_t field, json::Value& x) {
    if (field == 0) {
      f.name = reader::text(x, m);
    } else {
      f.url = reader::optional_text(x, m);
    }
  });
  return f;
}

}  // namespace zandrel::remote
