#include "presentation/remote_desktop/remote_control_history_model.h"

#include "core/async.h"
#include "presentation/remote_desktop/remote_session_texts.h"

namespace velmora {

RemoteControlHistoryModel::RemoteControlHistoryModel(Loader load, QObject* parent)
    : QObject(parent), load_(std::move(load)) {}

RemoteControlHistoryModel::~RemoteControlHistoryModel() { *alive_ = false; }

QString RemoteControlHistoryModel::state() const {
  if (!entries_.empty()) return QStringLiteral("rows");
  if (loading_) return QStringLiteral("loading");
  if (!error_.isEmpty()) return QStringLiteral("error");
  return QStringLiteral("empty");
}

QVariantList RemoteControlHistoryModel::rows() const {
  QVariantList rows;
  for (const auto& entry : entries_) rows.push_back(RemoteHistoryRowLook::of(entry).toVariantMap());
  return rows;
}

void RemoteControlHistoryModel::refresh() {
  if (!load_) return;
  const int request = ++requests_;
  loading_ = true;
  emit changed();
  detach(
      [](RemoteControlHistoryModel* self, Loader load, int request, std::shared_ptr<bool> alive) -> QCoro::Task<void> {
        std::optional<std::vector<RemoteSessionHistoryEntry>> loaded;
        try {
          QCoro::Task<std::vector<RemoteSessionHistoryEntry>> loading = load();
          loaded = co_await loading;
        } catch (...) {
        }
        // Gone meanwhile, or overtaken by a newer load.
        if (!*alive || request != self->requests_) co_return;
        if (loaded) {
          self->entries_ = std::move(*loaded);
          self->error_.clear();
        } else {
          self->error_ = QStringLiteral("历史记录加载失败，请重试");
        }
        self->loading_ = false;
        emit self->changed();
      }(this, load_, request, alive_));
}

}  // namespace velmora
