#include "presentation/remote_desktop/host_connection_timer.h"

#include "presentation/remote_desktop/remote_session_texts.h"

namespace velmora {

HostConnectionTimer::HostConnectionTimer(ActiveAt activeAt, Clock& clock, QObject* parent)
    : QObject(parent),
      activeAt_(std::move(activeAt)),
      clock_(clock),
      timer_(clock.createTimer([this] { emit textChanged(); })) {
  timer_->start(std::chrono::seconds(1), true);
}

QString HostConnectionTimer::text() const {
  const std::optional<QDateTime> at = activeAt_ ? activeAt_() : std::nullopt;
  return at ? hostConnectionTime(*at, clock_.now()) : QString();
}

}  // namespace velmora
