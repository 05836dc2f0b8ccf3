#include "win_credentials.h"

#include <functional>
#include <optional>
#include <sodium.h>
#include <thread>

#include <QCoreApplication>

#include "channels/argument_reader.h"
#include "channels/method_channel.h"
#include "channels/standard_codec.h"
#include "files/message_queue.h"

namespace velmora::host {
namespace {

using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodCall;
using channels::MethodResult;
using Status = CredentialVault::Status;

// ---- The channel ----

// Runs the vault's blocking calls one at a time, in arrival order, off the UI thread.
class VaultWorker {
 public:
  using Job = std::function<void(CredentialVault&)>;

  explicit VaultWorker(std::shared_ptr<CredentialVault> vault) : vault_(std::move(vault)), thread_([this] { run(); }) {}
  ~VaultWorker() {
    jobs_.close();
    thread_.join();  // queued calls still run, so each one is answered
  }

  void post(Job job) { jobs_.push(std::move(job)); }

 private:
  void run() {
    while (std::optional<Job> job = jobs_.pop()) (*job)(*vault_);
  }

  std::shared_ptr<CredentialVault> vault_;
  // The UI thread posts here and must never wait: unbounded.
  MessageQueue<Job> jobs_{MessageQueue<Job>::kUnbounded};
  std::thread thread_;
};

// Answers on the UI thread, where the channel lives.
void answerOnUiThread(std::shared_ptr<MethodResult> result, std::function<void(MethodResult&)> answer) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [result = std::move(result), answer = std::move(answer)] { answer(*result); },
      Qt::QueuedConnection);
}

void wipe(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
}

// The decoded call's copy of a secret, cleared before the call object goes.
void wipeMember(EncodableValue& arguments, const char* name) {
  if (!arguments.is<EncodableMap>()) return;
  for (auto& [memberKey, member] : std::get<EncodableMap>(arguments)) {
    if (memberKey.is<std::string>() && memberKey.as<std::string>() == name && member.is<std::string>()) {
      wipe(std::get<std::string>(member));
    }
  }
}

void handleCall(VaultWorker& worker, MethodCall& call, std::unique_ptr<MethodResult> result) {
  if (!call.arguments.is<EncodableMap>()) {
    result->error("invalid_argument", "Missing arguments");
    return;
  }
  std::string key = channels::readString(call.arguments, "key");
  std::string target = kCredentialTargetPrefix + key;
  // A NUL would cut the target short and name another credential.
  if (key.empty() || !channels::isValidUtf8(target) || target.find('\0') != std::string::npos) {
    wipeMember(call.arguments, "value");
    result->error("invalid_argument", "Invalid key");
    return;
  }
  std::shared_ptr<MethodResult> shared(std::move(result));
  if (call.method == "readSecret") {
    worker.post([target, shared](CredentialVault& vault) mutable {
      auto read = std::make_shared<CredentialVault::Read>(vault.read(target));
      answerOnUiThread(std::move(shared), [read](MethodResult& r) {
        if (read->status == Status::ok) {
          r.success(EncodableValue(read->value));
        } else if (read->status == Status::notFound) {
          r.success();
        } else {
          r.error("secure_store_failed", "Cannot read Windows credentials");
        }
        wipe(read->value);
      });
    });
  } else if (call.method == "writeSecret") {
    auto value = std::make_shared<std::string>(channels::readString(call.arguments, "value"));
    wipeMember(call.arguments, "value");
    if (value->empty() || value->size() > kMaxCredentialBytes) {
      wipe(*value);
      shared->error("invalid_argument", "Credential size invalid");
      return;
    }
    worker.post([target, value, shared](CredentialVault& vault) mutable {
      Status status = vault.write(target, *value);
      wipe(*value);
      answerOnUiThread(std::move(shared), [status](MethodResult& r) {
        if (status == Status::ok) {
          r.success();
        } else {
          r.error("secure_store_failed", "Cannot write Windows credentials");
        }
      });
    });
  } else if (call.method == "deleteSecret") {
    worker.post([target, shared](CredentialVault& vault) mutable {
      Status status = vault.remove(target);
      answerOnUiThread(std::move(shared), [status](MethodResult& r) {
        if (status == Status::failed) {
          r.error("secure_store_failed", "Cannot delete Windows credentials");
        } else {
          r.success();
        }
      });
    });
  } else {
    shared->notImplemented();
  }
}

}  // namespace

void RegisterAssistantCredentials(channels::BinaryMessenger& messenger, std::shared_ptr<CredentialVault> vault) {
  if (!vault) vault = makeSecretServiceVault();
  auto worker = std::make_shared<VaultWorker>(std::move(vault));
  // The messenger owns the handler; the worker goes with it.
  channels::setMethodCallHandler(messenger, "com.velmora.desktop/security",
                                 [worker](MethodCall& call, std::unique_ptr<MethodResult> result) {
                                   handleCall(*worker, call, std::move(result));
                                   wipeMember(call.arguments, "value");
                                 });
}

}  // namespace velmora::host
