#include "application/remote_files/native_media_preview.h"

#include <cstdint>

#include "channels/method_channel.h"

namespace velmora {

QCoro::Task<bool> NativeMediaPreview::attachJob(std::int64_t processId) {
  channels::MethodChannel channel(messenger_, kChannel);
  // Small integers travel as 32-bit ones, as the standard codec writes them.
  const channels::EncodableValue argument = processId >= INT32_MIN && processId <= INT32_MAX
                                                ? channels::EncodableValue(static_cast<std::int32_t>(processId))
                                                : channels::EncodableValue(processId);
  const channels::MethodResponse response = co_await channel.respond("attachPlayerJob", argument);
  co_return response.kind == channels::MethodResponse::Kind::kSuccess&& response.value.is<bool>() &&
      response.value.as<bool>();
}

}  // namespace velmora
