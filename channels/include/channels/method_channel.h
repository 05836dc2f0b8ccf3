#pragma once

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>

#include "channels/binary_messenger.h"
#include "channels/standard_codec.h"

namespace velmora::channels {

// The outcome of one call as its caller sees it.
struct MethodResponse {
  enum class Kind {
    kSuccess,
    kError,
    kNotImplemented,  // the handler does not know the method
    kMissingHandler,  // nobody handles the channel
    kMalformed,       // the reply could not be decoded
  };
  Kind kind = Kind::kMissingHandler;
  EncodableValue value;
  MethodError error;
  std::string malformed;
};

// An error answer of the other side ("code", "message").
class PlatformException : public std::runtime_error {
 public:
  explicit PlatformException(MethodError error);
  const std::string& code() const { return error_.code; }
  const std::string& message() const { return message_; }
  const EncodableValue& details() const { return error_.details; }

 private:
  MethodError error_;
  std::string message_;
};

// The other side has no handler for the channel, or does not implement the method.
class MissingPluginException : public std::runtime_error {
 public:
  MissingPluginException(const std::string& channel, const std::string& method, bool notImplemented);
  bool notImplemented() const { return notImplemented_; }

 private:
  bool notImplemented_;
};

// Thrown by an app-side handler to answer "not implemented".
class NotImplementedError : public std::exception {
 public:
  const char* what() const noexcept override { return "not implemented"; }
};

// The answer to one call, given exactly once; later answers are ignored. A result dropped
// unanswered reaches the caller as "no handler".
class MethodResult {
 public:
  explicit MethodResult(BinaryReply reply) : reply_(std::move(reply)) {}
  ~MethodResult();
  MethodResult(const MethodResult&) = delete;
  MethodResult& operator=(const MethodResult&) = delete;

  void success(const EncodableValue& value = EncodableValue());
  void error(const std::string& code, const std::string& message, const EncodableValue& details = EncodableValue());
  void notImplemented();
  bool answered() const { return !reply_; }

 private:
  void send(std::optional<Bytes> bytes);
  BinaryReply reply_;
};

// The call is the handler's to change: it may clear a secret it took before the call is dropped.
using MethodCallHandler = std::function<void(MethodCall&, std::unique_ptr<MethodResult>)>;
using AsyncMethodCallHandler = std::function<QCoro::Task<EncodableValue>(MethodCall)>;

// Installs on the messenger the handler of one channel's calls, decoded as a MethodChannel decodes
// them, for as long as the messenger keeps it (an empty function removes it): for handlers that no
// channel object owns, such as one the messenger alone keeps, or one that a successor replaces and
// its predecessor must not remove.
void setMethodCallHandler(BinaryMessenger& messenger, const std::string& name, MethodCallHandler handler);

// A named channel over a messenger with the standard method codec.
class MethodChannel {
 public:
  MethodChannel(BinaryMessenger& messenger, std::string name);
  ~MethodChannel();
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const std::string& name() const { return name_; }

  // Installs (or, with an empty function, removes) the handler of incoming calls. Calls that
  // arrive malformed are answered with the error "malformed_call".
  void setMethodCallHandler(MethodCallHandler handler);
  // Coroutine form: the returned value is the success answer; PlatformException becomes an
  // error answer, NotImplementedError "not implemented", any other failure the error "error".
  void setAsyncMethodCallHandler(AsyncMethodCallHandler handler);
  void clearHandler() { setMethodCallHandler(nullptr); }

  // A call whose reply (if any) nobody waits for.
  void invokeMethodNoReply(const std::string& method, const EncodableValue& arguments = {});
  void invokeMethod(const std::string& method, const EncodableValue& arguments,
                    std::function<void(MethodResponse)> onReply);

  // Awaitable call: the success value, or throws PlatformException / MissingPluginException
  // (std::runtime_error for a malformed reply).
  QCoro::Task<EncodableValue> call(std::string method, EncodableValue arguments = {});

  struct ResponseAwaiter {
    MethodChannel* channel;
    std::string method;
    EncodableValue arguments;
    std::shared_ptr<MethodResponse> response = std::make_shared<MethodResponse>();
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle);
    MethodResponse await_resume() { return std::move(*response); }
  };
  // Awaitable raw response, for callers that tell the kinds apart themselves.
  ResponseAwaiter respond(std::string method, EncodableValue arguments = {}) {
    return ResponseAwaiter{this, std::move(method), std::move(arguments)};
  }

 private:
  BinaryMessenger& messenger_;
  std::string name_;
  bool installed_ = false;
};

// Decodes a reply as the caller sees it.
MethodResponse decodeResponse(const std::optional<Bytes>& reply);
// Throws the exception a response stands for, or returns its success value.
EncodableValue valueOrThrow(const MethodResponse& response, const std::string& channel, const std::string& method);

}  // namespace velmora::channels
