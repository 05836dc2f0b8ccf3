#pragma once

// This computer's side of the pool's export as the shared pool's tests build it: the export
// source over a pool computer's shares, and the export of its items alone.
#include <memory>

#include <QString>
#include <qcoro/qcorotask.h>

#include "application/pool/shared_export_source.h"
#include "application/pool/shared_pool_export.h"
#include "core/clock.h"
#include "tests/support/pool_computers.h"
#include "tests/support/receiving_computer.h"

namespace test_pool {

// A trash that takes nothing: for the exports whose tests move none of this computer's items.
inline QCoro::Task<bool> noRecycle(QString, bool, FileIdentityStamp) { co_return false; }

// The export source over the shares of `here`, with a trash that takes nothing.
inline std::unique_ptr<SharedExportSource> exportSourceOf(PoolComputer& here) {
  return std::make_unique<SharedExportSource>([&here](const QString& id) { return here.coordinator->folderById(id); },
                                              noRecycle, test_receiving::resolver());
}

// The pool's real export of the items of `here` over `source`, under its account: another
// computer's items cannot be downloaded ("来源设备不可用"), no delete task is asked for and no
// catalogue hears of a move.
inline std::unique_ptr<SharedPoolExport> exportOfItsOwn(PoolComputer& here, SharedExportSource& source, Clock& clock) {
  return std::make_unique<SharedPoolExport>(
      [&here] { return QString::fromStdString(here.scope.storageKey()); }, source,
      []() -> std::shared_ptr<SharedDeleteApi> { return nullptr; },
      [](SharedPoolItem, QString, RemoteFileToken) -> QCoro::Task<std::optional<QString>> {
        throw RemoteFilesFailure("来源设备不可用");
        co_return std::nullopt;
      },
      [](SharedFolder, QString) -> QCoro::Task<void> { co_return; }, clock);
}

}  // namespace test_pool
