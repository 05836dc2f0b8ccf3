#include "channels/method_channel.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <qcoro/qcorotimer.h>

#include "channels/argument_reader.h"

namespace velmora::channels {
namespace {

// Runs the event loop until `done` or a few seconds passed.
template <typename Pred>
bool spinUntil(Pred done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return done();
}

template <typename T>
T await(QCoro::Task<T> task) {
  std::optional<T> value;
  std::exception_ptr error;
  auto wrapper = [&]() -> QCoro::Task<void> {
    try {
      value = co_await task;
    } catch (...) {
      error = std::current_exception();
    }
  };
  auto running = wrapper();
  spinUntil([&] { return value.has_value() || error != nullptr; });
  if (error) std::rethrow_exception(error);
  if (!value) throw std::runtime_error("task did not finish");
  return *value;
}

class MethodChannelTest : public ::testing::Test {
 protected:
  InProcessMessenger messenger;
  MethodChannel hostChannel{messenger.hostSide(), "com.velmora.desktop/test"};
  MethodChannel appChannel{messenger.appSide(), "com.velmora.desktop/test"};
};

TEST_F(MethodChannelTest, AnswersSuccessErrorAndNotImplemented) {
  hostChannel.setMethodCallHandler([](const MethodCall& call, std::unique_ptr<MethodResult> r) {
    if (call.method == "echo") {
      r->success(call.arguments);
    } else if (call.method == "fail") {
      r->error("bad_thing", "It went wrong");
    } else {
      r->notImplemented();
    }
  });
  EXPECT_EQ(await(appChannel.call("echo", EncodableValue("hi"))), EncodableValue("hi"));
  try {
    await(appChannel.call("fail"));
    FAIL();
  } catch (const PlatformException& e) {
    EXPECT_EQ(e.code(), "bad_thing");
    EXPECT_EQ(e.message(), "It went wrong");
  }
  try {
    await(appChannel.call("Echo"));  // names are case-sensitive
    FAIL();
  } catch (const MissingPluginException& e) {
    EXPECT_TRUE(e.notImplemented());
  }
}

TEST_F(MethodChannelTest, UnregisteredChannelIsAMissingHandler) {
  MethodChannel other(messenger.appSide(), "com.velmora.desktop/nobody");
  try {
    await(other.call("anything"));
    FAIL();
  } catch (const MissingPluginException& e) {
    EXPECT_FALSE(e.notImplemented());
  }
}

TEST_F(MethodChannelTest, DeliveryIsNeverReentrant) {
  bool handled = false;
  bool handlerReturned = false;
  hostChannel.setMethodCallHandler([&](const MethodCall&, std::unique_ptr<MethodResult> r) {
    handled = true;
    r->success();
    handlerReturned = true;
  });
  bool replied = false;
  bool replyInsideHandler = false;
  appChannel.invokeMethod("x", {}, [&](MethodResponse) {
    replied = true;
    replyInsideHandler = !handlerReturned;
  });
  EXPECT_FALSE(handled);  // not before the event loop runs
  ASSERT_TRUE(spinUntil([&] { return replied; }));
  EXPECT_FALSE(replyInsideHandler);  // the reply is one more trip through the loop
}

TEST_F(MethodChannelTest, LateAnswersAndDroppedResults) {
  std::unique_ptr<MethodResult> parked;
  hostChannel.setMethodCallHandler([&](const MethodCall&, std::unique_ptr<MethodResult> r) { parked = std::move(r); });
  std::optional<MethodResponse> first;
  appChannel.invokeMethod("later", {}, [&](MethodResponse r) { first = std::move(r); });
  ASSERT_TRUE(spinUntil([&] { return parked != nullptr; }));
  parked->success(EncodableValue(int32_t{5}));
  parked->error("ignored", "second answers are dropped");
  ASSERT_TRUE(spinUntil([&] { return first.has_value(); }));
  EXPECT_EQ(first->kind, MethodResponse::Kind::kSuccess);
  EXPECT_EQ(first->value, EncodableValue(int32_t{5}));

  std::optional<MethodResponse> second;
  appChannel.invokeMethod("dropped", {}, [&](MethodResponse r) { second = std::move(r); });
  ASSERT_TRUE(spinUntil([&] { return parked && !parked->answered(); }));
  parked.reset();  // never answered
  ASSERT_TRUE(spinUntil([&] { return second.has_value(); }));
  EXPECT_EQ(second->kind, MethodResponse::Kind::kMissingHandler);
}

TEST_F(MethodChannelTest, AsyncHandlersAndHostCallsWithoutReply) {
  std::vector<std::string> seen;
  appChannel.setAsyncMethodCallHandler([&](MethodCall call) -> QCoro::Task<EncodableValue> {
    seen.push_back(call.method);
    if (call.method == "slow") {
      QTimer timer;
      timer.start(5);
      co_await timer;
      co_return EncodableValue(true);
    }
    if (call.method == "boom") throw PlatformException({"e", std::string("m"), {}});
    throw NotImplementedError();
  });
  hostChannel.invokeMethodNoReply("suspend");
  std::vector<MethodResponse> replies;
  for (const char* m : {"slow", "boom", "unknown"}) {
    hostChannel.invokeMethod(m, {}, [&](MethodResponse r) { replies.push_back(std::move(r)); });
  }
  ASSERT_TRUE(spinUntil([&] { return replies.size() == 3; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"suspend", "slow", "boom", "unknown"}));
  // "slow" finishes last although it was asked first.
  EXPECT_EQ(replies[0].kind, MethodResponse::Kind::kError);
  EXPECT_EQ(replies[0].error.code, "e");
  EXPECT_EQ(replies[1].kind, MethodResponse::Kind::kNotImplemented);
  EXPECT_EQ(replies[2].kind, MethodResponse::Kind::kSuccess);
}

TEST_F(MethodChannelTest, MalformedCallBytesAreAnsweredWithAnError) {
  hostChannel.setMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult> r) { r->success(); });
  std::optional<std::optional<Bytes>> reply;
  messenger.appSide().send("com.velmora.desktop/test", Bytes{3, 1},
                           [&](std::optional<Bytes> b) { reply = std::move(b); });
  ASSERT_TRUE(spinUntil([&] { return reply.has_value(); }));
  ASSERT_TRUE(reply->has_value());
  MethodResponse response = decodeResponse(*reply);
  EXPECT_EQ(response.kind, MethodResponse::Kind::kError);
  EXPECT_EQ(response.error.code, "malformed_call");
}

TEST_F(MethodChannelTest, MalformedReplyIsReportedNotCrashed) {
  messenger.hostSide().setMessageHandler("com.velmora.desktop/test", [](const Bytes&, BinaryReply reply) {
    reply(Bytes{9, 9});
  });
  std::optional<MethodResponse> response;
  appChannel.invokeMethod("x", {}, [&](MethodResponse r) { response = std::move(r); });
  ASSERT_TRUE(spinUntil([&] { return response.has_value(); }));
  EXPECT_EQ(response->kind, MethodResponse::Kind::kMalformed);
  EXPECT_THROW(valueOrThrow(*response, "c", "x"), std::runtime_error);
}

TEST_F(MethodChannelTest, CallsAfterCloseOrClearAreMissingHandlers) {
  hostChannel.setMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult> r) { r->success(); });
  hostChannel.clearHandler();
  std::optional<MethodResponse> afterClear;
  appChannel.invokeMethod("x", {}, [&](MethodResponse r) { afterClear = std::move(r); });
  ASSERT_TRUE(spinUntil([&] { return afterClear.has_value(); }));
  EXPECT_EQ(afterClear->kind, MethodResponse::Kind::kMissingHandler);

  hostChannel.setMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult> r) { r->success(); });
  std::optional<MethodResponse> afterClose;
  appChannel.invokeMethod("x", {}, [&](MethodResponse r) { afterClose = std::move(r); });
  messenger.close();  // before delivery: the pending call is answered, not run
  ASSERT_TRUE(spinUntil([&] { return afterClose.has_value(); }));
  EXPECT_EQ(afterClose->kind, MethodResponse::Kind::kMissingHandler);
  // Handlers installed after close are not kept.
  hostChannel.setMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult> r) { r->success(); });
  std::optional<MethodResponse> late;
  appChannel.invokeMethod("x", {}, [&](MethodResponse r) { late = std::move(r); });
  ASSERT_TRUE(spinUntil([&] { return late.has_value(); }));
  EXPECT_EQ(late->kind, MethodResponse::Kind::kMissingHandler);
}

TEST_F(MethodChannelTest, DestroyedChannelRemovesItsHandler) {
  {
    MethodChannel temporary(messenger.hostSide(), "com.velmora.desktop/temp");
    temporary.setMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult> r) { r->success(); });
  }
  MethodChannel caller(messenger.appSide(), "com.velmora.desktop/temp");
  std::optional<MethodResponse> response;
  caller.invokeMethod("x", {}, [&](MethodResponse r) { response = std::move(r); });
  ASSERT_TRUE(spinUntil([&] { return response.has_value(); }));
  EXPECT_EQ(response->kind, MethodResponse::Kind::kMissingHandler);
}

// The host's handlers that only the messenger keeps answer as a channel's do, until removed.
TEST_F(MethodChannelTest, HandlerKeptByTheMessengerAloneAnswersLikeAChannelsOne) {
  setMethodCallHandler(messenger.hostSide(), "com.velmora.desktop/bare",
                       [](MethodCall& call, std::unique_ptr<MethodResult> r) { r->success(call.arguments); });
  MethodChannel caller(messenger.appSide(), "com.velmora.desktop/bare");
  std::vector<MethodResponse> replies;
  caller.invokeMethod("echo", EncodableValue(std::string("a")), [&](MethodResponse r) { replies.push_back(r); });
  messenger.appSide().send("com.velmora.desktop/bare", Bytes{3, 1},
                           [&](std::optional<Bytes> b) { replies.push_back(decodeResponse(b)); });
  ASSERT_TRUE(spinUntil([&] { return replies.size() == 2; }));
  EXPECT_EQ(replies[0].kind, MethodResponse::Kind::kSuccess);
  EXPECT_EQ(replies[0].value, EncodableValue(std::string("a")));
  EXPECT_EQ(replies[1].kind, MethodResponse::Kind::kError);
  EXPECT_EQ(replies[1].error.code, "malformed_call");
  setMethodCallHandler(messenger.hostSide(), "com.velmora.desktop/bare", nullptr);
  caller.invokeMethod("echo", {}, [&](MethodResponse r) { replies.push_back(r); });
  ASSERT_TRUE(spinUntil([&] { return replies.size() == 3; }));
  EXPECT_EQ(replies[2].kind, MethodResponse::Kind::kMissingHandler);
}

}  // namespace
}  // namespace velmora::channels
