#pragma once

#include <functional>
#include <optional>

#include <QFileDialog>
#include <QString>

#include "data/sharing/local_folder_catalog.h"

class QFileInfo;

namespace velmora {

// The type a file dialog shows for a file, from what Qt's model gives: "文件夹" for a folder
// (Qt's own text for it is untranslated), else Qt's, the MIME description ("PDF 文档").
QString dialogFileType(const QFileInfo& info, const QString& qtType);

// The file dialogs of Qt, in Chinese, starting in the folder last chosen, else the home folder.
class DialogSharePicker : public SharePicker {
 public:
  QCoro::Task<std::optional<QString>> pickFolder(QString title) override;
  QCoro::Task<std::optional<QString>> pickFile(QString title) override;
  QCoro::Task<std::optional<QString>> pickSaveFile(QString title, QString suggestedName) override;

  // Called with each dialog once it is set up, before it shows (tests answer it from here).
  void whenOpened(std::function<void(QFileDialog&)> opened) { opened_ = std::move(opened); }

 private:
  QString startFolder() const;
  std::optional<QString> run(const QString& title, QFileDialog::FileMode mode, bool save, const QString& suggestedName);

  QString lastFolder_;
  std::function<void(QFileDialog&)> opened_;
};

}  // namespace velmora
