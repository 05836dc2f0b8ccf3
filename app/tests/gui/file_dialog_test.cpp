// The app's file dialogs under a real X server: they start in the home folder, then in the folder
// last chosen, and every text they show is Chinese, file types and dates too.
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QRegularExpression>
#include <QTimer>
#include <QTranslator>
#include <QTreeView>

#include "common/temp_dir.h"
#include "main/assistant_main.h"
#include "presentation/sharing/dialog_share_picker.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::awaitTask;

// What one dialog showed once its folder was listed.
struct Seen {
  QString folder;
  QStringList texts;                    // labels, buttons and column headers
  std::map<QString, QStringList> rows;  // name → its row's columns
};

class FileDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousHome = qgetenv("HOME");
    qputenv("HOME", QByteArray::fromStdString(home.path().string()));
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    translations = installQtTranslations(QLocale(QLocale::Chinese, QLocale::China));
    ASSERT_NE(translations, nullptr) << "Qt's Chinese catalogue (package qt6-translations-l10n)";
    fs::create_directories(home / "文档");
    testing_support::writeFile(home / "报告.pdf", "%PDF-1.4");
    testing_support::writeFile(home / "数据.xyzq", std::string("\x00\x9c\xff\x01\xfe\x00", 6));
    // A time with microseconds, as a real file has.
    const timespec at{1'766'000'000, 123'456'000};
    const timespec times[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, (home / "报告.pdf").c_str(), times, 0), 0);
  }
  void TearDown() override {
    qputenv("HOME", previousHome);
    QLocale::setDefault(QLocale::c());
  }

  // Runs `pick` and, once its dialog lists its folder, records what it shows, then picks
  // `choose` (a path) or cancels.
  // `rows`: how many entries its folder lists; a dialog that never shows them is cancelled after
  // 20 s, with nothing seen.
  template <typename Pick>
  Seen open(Pick pick, const QString& choose, int rows) {
    Seen seen;
    picker.whenOpened([&](QFileDialog& dialog) {
      auto* poll = new QTimer(&dialog);
      poll->setInterval(20);
      auto waited = std::make_shared<QElapsedTimer>();
      waited->start();
      QObject::connect(poll, &QTimer::timeout, &dialog, [&dialog, poll, &seen, choose, rows, waited] {
        auto* tree = dialog.findChild<QTreeView*>("treeView");
        const bool listed =
            dialog.isVisible() && tree && tree->model() && tree->model()->rowCount(tree->rootIndex()) >= rows;
        if (!listed && waited->elapsed() > 20000) {
          poll->stop();
          dialog.reject();
          return;
        }
        if (!listed) return;
        poll->stop();
        seen.folder = dialog.directory().absolutePath();
        QAbstractItemModel* model = tree->model();
        for (int c = 0; c < model->columnCount(tree->rootIndex()); ++c)
          seen.texts << model->headerData(c, Qt::Horizontal).toString();
        for (auto* label : dialog.findChildren<QLabel*>())
          if (label->isVisible()) seen.texts << label->text();
        for (auto* button : dialog.findChildren<QAbstractButton*>())
          if (button->isVisible() && !button->text().isEmpty()) seen.texts << button->text();
        for (int r = 0; r < model->rowCount(tree->rootIndex()); ++r) {
          QStringList columns;
          for (int c = 0; c < model->columnCount(tree->rootIndex()); ++c)
            columns << model->index(r, c, tree->rootIndex()).data().toString();
          seen.rows[columns.first()] = columns;
        }
        if (choose.isEmpty()) {
          dialog.reject();
        } else {
          // A folder is chosen by going into it, a file by naming it.
          if (dialog.fileMode() == QFileDialog::Directory) {
            dialog.setDirectory(choose);
          } else if (auto* name = dialog.findChild<QLineEdit*>("fileNameEdit")) {
            name->setText(QFileInfo(choose).fileName());  // as a person types it
          }
          QMetaObject::invokeMethod(&dialog, "accept");
        }
      });
      poll->start();
    });
    pick();
    return seen;
  }

  testing_support::TempDir home{"file-dialog-home"};
  QByteArray previousHome;
  std::unique_ptr<QTranslator> translations;
  DialogSharePicker picker;
};

TEST_F(FileDialogTest, StartsAtHomeThenWhereTheLastChoiceWasAndSpeaksChinese) {
  const QString homePath = QString::fromStdString(home.path().string());
  const QString documents = QString::fromStdString((home / "文档").string());
  std::optional<QString> chosen;
  const Seen first =
      open([&] { chosen = awaitTask(picker.pickFolder(QStringLiteral("选择共享文件夹"))); }, documents, 1);
  EXPECT_EQ(first.folder, homePath);
  EXPECT_EQ(chosen, documents);

  // Every text in Chinese: no word of Latin letters, but for the files' own names.
  static const QRegularExpression latinWord(QStringLiteral("[A-Za-z]{2,}"));
  for (const QString& text : first.texts) EXPECT_FALSE(latinWord.match(text).hasMatch()) << text.toStdString();
  ASSERT_TRUE(first.rows.count(QStringLiteral("文档")));
  EXPECT_EQ(first.rows.at(QStringLiteral("文档")).value(2), QStringLiteral("文件夹"));

  // The next dialogs open where the last choice was.
  const QString report = QString::fromStdString((home / "报告.pdf").string());
  const Seen second = open([&] { chosen = awaitTask(picker.pickFile(QStringLiteral("选择文件"))); }, QString(), 0);
  EXPECT_EQ(second.folder, documents);
  EXPECT_EQ(chosen, std::nullopt);
  const Seen third = open([&] { chosen = awaitTask(picker.pickFile(QStringLiteral("选择文件"))); }, QString(), 0);
  EXPECT_EQ(third.folder, documents) << "a cancelled dialog moves nothing";

  // The folder last chosen is gone: the dialog starts at home again.
  std::filesystem::remove_all(home / "文档");
  const Seen fourth = open([&] { chosen = awaitTask(picker.pickFile(QStringLiteral("选择文件"))); }, report, 2);
  EXPECT_EQ(fourth.folder, homePath) << "a folder that is gone gives way to the home folder";
  EXPECT_EQ(chosen, report);
  ASSERT_TRUE(fourth.rows.count(QStringLiteral("报告.pdf")));
  const QStringList pdf = fourth.rows.at(QStringLiteral("报告.pdf"));
  EXPECT_EQ(pdf.value(2), QStringLiteral("PDF 文档"));
  const QDateTime modified = QDateTime::fromMSecsSinceEpoch(1'766'000'000'123);
  EXPECT_EQ(pdf.value(3), QLocale(QLocale::Chinese, QLocale::China).toString(modified, QLocale::ShortFormat));
  EXPECT_FALSE(latinWord.match(pdf.value(3)).hasMatch()) << pdf.value(3).toStdString();
  ASSERT_TRUE(fourth.rows.count(QStringLiteral("数据.xyzq")));
  const QString unknown = fourth.rows.at(QStringLiteral("数据.xyzq")).value(2);
  EXPECT_FALSE(unknown.isEmpty() || latinWord.match(unknown).hasMatch()) << unknown.toStdString();
}

}  // namespace
}  // namespace velmora
