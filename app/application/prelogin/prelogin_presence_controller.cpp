#include "application/prelogin/prelogin_presence_controller.h"

#include <exception>

namespace velmora {

PreloginPresenceController::PreloginPresenceController(PreloginPresenceGateway& gateway, SessionReader session)
    : gateway_(gateway), session_(std::move(session)) {}

PreloginPresenceController::~PreloginPresenceController() {
  *alive_ = false;
  if (running_) running_->complete();
}

QCoro::Task<void> PreloginPresenceController::refresh() {
  co_await run([this](AssistantScope scope, QString token) { return gateway_.refresh(std::move(scope), token); });
}

QCoro::Task<void> PreloginPresenceController::setEnabled(bool enabled) {
  if (enabled) {
    co_await run([this](AssistantScope scope, QString token) { return gateway_.enable(std::move(scope), token); });
    co_return;
  }
  PreloginPresenceGateway* gateway = &gateway_;
  co_await run([gateway](AssistantScope scope, QString token) -> QCoro::Task<PreloginPresenceState> {
    co_await gateway->disable(std::move(scope), std::move(token));
    co_return PreloginPresenceState::disabled;
  });
}

QCoro::Task<void> PreloginPresenceController::run(Operation operation) {
  if (running_) {
    Completer<void> current = *running_;
    co_await current;
    co_return;
  }
  std::optional<Credentials> credentials = session_ ? session_() : std::nullopt;
  if (!credentials || disposed_) co_return;
  auto alive = alive_;
  const int generation = generation_;
  const std::string key = credentials->scope.storageKey();
  Completer<void> done;
  running_ = done;
  errorMessage_.reset();
  emit changed();
  std::optional<PreloginPresenceState> result;
  bool failed = false;
  try {
    result = co_await operation(credentials->scope, credentials->token);
  } catch (...) {
    failed = true;
  }
  if (!*alive) co_return;
  const bool current = !disposed_ && generation == generation_;
  if (result && current) {
    std::optional<Credentials> now = session_();
    if (now && now->scope.storageKey() == key) state_ = *result;
  }
  if (failed && current) errorMessage_ = QString::fromUtf8(kFailureText);
  running_.reset();
  done.complete();
  if (*alive && current) emit changed();
}

QCoro::Task<void> PreloginPresenceController::signOut(AssistantScope scope, QString token) {
  ++generation_;
  auto alive = alive_;
  if (running_) {
    Completer<void> current = *running_;
    co_await current;
    if (!*alive) co_return;
  }
  state_ = PreloginPresenceState::unavailable;
  errorMessage_.reset();
  std::exception_ptr failure;
  try {
    co_await gateway_.disable(std::move(scope), std::move(token));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  if (!disposed_) emit changed();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velmora
