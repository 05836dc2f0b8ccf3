#include "channels/method_channel.h"

namespace velmora::channels {

PlatformException::PlatformException(MethodError error)
    : std::runtime_error("PlatformException(" + error.code + ", " + error.message.value_or("") + ")"),
      error_(std::move(error)),
      message_(error_.message.value_or("")) {}

MissingPluginException::MissingPluginException(const std::string& channel, const std::string& method,
                                               bool notImplemented)
    : std::runtime_error(
          (notImplemented ? "No implementation found for method " : "No handler registered for method ") + method +
          " on channel " + channel),
      notImplemented_(notImplemented) {}

MethodResult::~MethodResult() = default;

void MethodResult::send(std::optional<Bytes> bytes) {
  if (!reply_) return;
  auto reply = std::move(reply_);
  reply_ = nullptr;
  reply(std::move(bytes));
}

void MethodResult::success(const EncodableValue& value) { send(StandardMethodCodec::encodeSuccessEnvelope(value)); }

void MethodResult::error(const std::string& code, const std::string& message, const EncodableValue& details) {
  send(StandardMethodCodec::encodeErrorEnvelope(MethodError{code, message, details}));
}

void MethodResult::notImplemented() { send(Bytes{}); }

MethodResponse decodeResponse(const std::optional<Bytes>& reply) {
  MethodResponse response;
  if (!reply) {
    response.kind = MethodResponse::Kind::kMissingHandler;
    return response;
  }
  if (reply->empty()) {
    response.kind = MethodResponse::Kind::kNotImplemented;
    return response;
  }
  try {
    auto envelope = StandardMethodCodec::decodeEnvelope(*reply);
    if (envelope.success) {
      response.kind = MethodResponse::Kind::kSuccess;
      response.value = std::move(envelope.result);
    } else {
      response.kind = MethodResponse::Kind::kError;
      response.error = std::move(envelope.error);
    }
  } catch (const CodecError& e) {
    response.kind = MethodResponse::Kind::kMalformed;
    response.malformed = e.what();
  }
  return response;
}

EncodableValue valueOrThrow(const MethodResponse& response, const std::string& channel, const std::string& method) {
  switch (response.kind) {
    case MethodResponse::Kind::kSuccess:
      return response.value;
    case MethodResponse::Kind::kError:
      throw PlatformException(response.error);
    case MethodResponse::Kind::kNotImplemented:
      throw MissingPluginException(channel, method, true);
    case MethodResponse::Kind::kMissingHandler:
      throw MissingPluginException(channel, method, false);
    case MethodResponse::Kind::kMalformed:
      break;
  }
  throw std::runtime_error("malformed reply from " + channel + "." + method + ": " + response.malformed);
}

MethodChannel::MethodChannel(BinaryMessenger& messenger, std::string name)
    : messenger_(messenger), name_(std::move(name)) {}

MethodChannel::~MethodChannel() {
  if (installed_) messenger_.setMessageHandler(name_, nullptr);
}

void setMethodCallHandler(BinaryMessenger& messenger, const std::string& name, MethodCallHandler handler) {
  if (!handler) {
    messenger.setMessageHandler(name, nullptr);
    return;
  }
  messenger.setMessageHandler(name, [handler = std::move(handler)](const Bytes& message, BinaryReply reply) {
    auto result = std::make_unique<MethodResult>(std::move(reply));
    MethodCall call;
    try {
      call = StandardMethodCodec::decodeMethodCall(message);
    } catch (const CodecError& e) {
      result->error("malformed_call", e.what());
      return;
    }
    handler(call, std::move(result));
  });
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) {
  installed_ = static_cast<bool>(handler);
  channels::setMethodCallHandler(messenger_, name_, std::move(handler));
}

namespace {

QCoro::Task<void> runAsyncHandler(AsyncMethodCallHandler handler, MethodCall call,
                                  std::shared_ptr<MethodResult> result) {
  try {
    EncodableValue value = co_await handler(std::move(call));
    result->success(value);
  } catch (const PlatformException& e) {
    result->error(e.code(), e.message(), e.details());
  } catch (const NotImplementedError&) {
    result->notImplemented();
  } catch (const std::exception& e) {
    result->error("error", e.what());
  }
}

}  // namespace

void MethodChannel::setAsyncMethodCallHandler(AsyncMethodCallHandler handler) {
  if (!handler) {
    clearHandler();
    return;
  }
  setMethodCallHandler([handler = std::move(handler)](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    // The task runs on by itself; the result object answers when it ends.
    runAsyncHandler(handler, call, std::shared_ptr<MethodResult>(std::move(result)));
  });
}

void MethodChannel::invokeMethodNoReply(const std::string& method, const EncodableValue& arguments) {
  messenger_.send(name_, StandardMethodCodec::encodeMethodCall({method, arguments}), nullptr);
}

void MethodChannel::invokeMethod(const std::string& method, const EncodableValue& arguments,
                                 std::function<void(MethodResponse)> onReply) {
  BinaryReply reply;
  if (onReply) {
    reply = [onReply = std::move(onReply)](std::optional<Bytes> bytes) { onReply(decodeResponse(bytes)); };
  }
  messenger_.send(name_, StandardMethodCodec::encodeMethodCall({method, arguments}), std::move(reply));
}

void MethodChannel::ResponseAwaiter::await_suspend(std::coroutine_handle<> handle) {
  auto slot = response;
  channel->invokeMethod(method, arguments, [slot, handle](MethodResponse r) {
    *slot = std::move(r);
    handle.resume();
  });
}

QCoro::Task<EncodableValue> MethodChannel::call(std::string method, EncodableValue arguments) {
  // Copied before suspending: the channel may go away while the call is under way.
  std::string channelName = name_;
  MethodResponse response = co_await respond(method, std::move(arguments));
  co_return valueOrThrow(response, channelName, method);
}

}  // namespace velmora::channels
