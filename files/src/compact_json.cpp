#include "files/compact_json.h"

#include "platform/text.h"

namespace velmora::compact_json {

void appendString(std::string& out, std::string_view value) { text::appendJsonString(out, value); }

}  // namespace velmora::compact_json
