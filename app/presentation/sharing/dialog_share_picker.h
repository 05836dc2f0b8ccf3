#pragma once

#include "data/sharing/local_folder_catalog.h"

namespace velmora {

// The file dialogs of Qt.
class DialogSharePicker : public SharePicker {
 public:
  QCoro::Task<std::optional<QString>> pickFolder(QString title) override;
  QCoro::Task<std::optional<QString>> pickFile(QString title) override;
  QCoro::Task<std::optional<QString>> pickSaveFile(QString title, QString suggestedName) override;
};

}  // namespace velmora
