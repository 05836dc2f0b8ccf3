#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>

#include "channels/encodable_value.h"

namespace velmora::channels {

// The answer to one binary message: the reply bytes (empty bytes mean "not implemented"), or
// nothing when no handler took the message.
using BinaryReply = std::function<void(std::optional<Bytes>)>;
using BinaryMessageHandler = std::function<void(const Bytes& message, BinaryReply reply)>;

class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;
  // Sends a message; `reply` (which may be empty) is called exactly once, later, from the event
  // loop. Never calls the handler or the reply before returning.
  virtual void send(const std::string& channel, Bytes message, BinaryReply reply) = 0;
  // Installs or (with an empty handler) removes the handler of one channel.
  virtual void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
};

// Two endpoints in one process (the app and the window host), delivering through the Qt event
// loop of the thread that owns `context`.
class InProcessMessenger {
 public:
  explicit InProcessMessenger(QObject* context = nullptr);
  ~InProcessMessenger();
  InProcessMessenger(const InProcessMessenger&) = delete;
  InProcessMessenger& operator=(const InProcessMessenger&) = delete;

  BinaryMessenger& appSide();
  BinaryMessenger& hostSide();
  // After close every send is answered "no handler" and no handler runs again.
  void close();

 private:
  struct Shared;
  class Endpoint;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Endpoint> app_;
  std::unique_ptr<Endpoint> host_;
};

}  // namespace velmora::channels
