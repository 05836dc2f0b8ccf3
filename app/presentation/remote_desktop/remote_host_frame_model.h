#pragma once

#include <optional>

#include <QString>
#include <QVariantMap>

#include "domain/transfers/transfer_records.h"

namespace velmora {

// The host part of every workspace page's frame: the status chip in the header and the approval
// strip above the page while a session needs the user.
struct RemoteHostFrameModel {
  // The readiness the permissions controller gives (none without one).
  struct Readiness {
    QString status;
    bool ready = false;
  };

  bool chipPresent = false;
  QString chipLabel;
  bool chipGreen = false;
  // Pressing the chip opens the host page while a session needs the user, else the permissions.
  bool chipOpensHostPage = false;

  bool stripVisible = false;
  QString stripDetail;
  bool stripGreen = false;     // active; amber otherwise
  bool stripApproval = false;  // "拒绝" and "允许"
  QString stripStopLabel;      // "断开", "重试断开" or none

  static RemoteHostFrameModel of(const std::optional<RemoteHostSession>& session, bool online,
                                 const std::optional<Readiness>& readiness, bool onHostPage);
  // {present, label, ready, opensHostPage}
  QVariantMap chip() const;
  // {visible, detail, green, approval, stopLabel}
  QVariantMap strip() const;
};

}  // namespace velmora
