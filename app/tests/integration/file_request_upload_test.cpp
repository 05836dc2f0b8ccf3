// Relay uploads of a requested file: streamed as a multipart form to the service stand-in, with
// the file's status checked again after the last byte.
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/temp_dir.h"
#include "data/service/assistant_api.h"
#include "data/transfers/assistant_api_transfers.h"
#include "data/transfers/verified_upload_stream.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"

namespace velmora {
namespace {

using testing_support::awaitTask;

class FileRequestUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standIn.start());
    standIn.addAccount({"13800000000", "pw", "token-up", nlohmann::ordered_json{{"id", 5}, {"nickname", "U"}}});
    api = std::make_unique<AssistantApi>([] {}, [] { return QStringLiteral("token-up"); },
                                         ServiceConfig(standIn.apiBase(), standIn.caCertificates()));
    api->bindSession("token-up");
    files = std::make_unique<FileRequestApi>(api->httpClientProvider());
  }
  QString write(const std::string& name, const std::string& bytes) {
    testing_support::writeFile(dir / name, bytes);
    return QString::fromStdString((dir / name).string());
  }

  stand_in::ServiceStandIn standIn;
  testing_support::TempDir dir;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<FileRequestApi> files;
};

TEST_F(FileRequestUploadTest, StreamsTheFileAsOneFormField) {
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
  QString path = write("report.pdf", content);
  qint64 lastSent = 0, lastTotal = 0;
  auto onProgress = [&](qint64 sent, qint64 total) {
    lastSent = sent;
    lastTotal = total;
  };
  ComputerFileRequest done = awaitTask(files->uploadFileRequest(42, path, onProgress, nullptr), 20000);
  EXPECT_EQ(done.id, 42);
  auto upload = standIn.lastFileUpload();
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->requestId, "42");
  EXPECT_EQ(upload->fieldName, "file");
  EXPECT_EQ(upload->fileName, "report.pdf");
  EXPECT_EQ(upload->contentType, "application/pdf");
  EXPECT_EQ(upload->content.size(), static_cast<qsizetype>(content.size()));
  EXPECT_TRUE(upload->content == QByteArray::fromStdString(content));
  EXPECT_GT(lastTotal, static_cast<qint64>(content.size()));
  EXPECT_EQ(lastSent, lastTotal);
  EXPECT_EQ(standIn.requestsTo("/warehouse/computers/file-requests/42/upload").back().header("authorization"),
            "Bearer token-up");
}

TEST_F(FileRequestUploadTest, UnknownExtensionIsOctetStream) {
  QString path = write("data.zz9unknown", "abc");
  awaitTask(files->uploadFileRequest(7, path, {}, nullptr), 20000);
  EXPECT_EQ(standIn.lastFileUpload()->contentType, "application/octet-stream");
  EXPECT_EQ(standIn.lastFileUpload()->content, "abc");
}

TEST_F(FileRequestUploadTest, AFileThatChangesWhileSentFailsTheUpload) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  };
  std::vector<Case> cases = {
      {"appended",
       [](const std::string& p) {
         std::ofstream out(p, std::ios::app);
         out << "more";
       }},
      {"touched",
       [](const std::string& p) {
         struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content(4 * 1024 * 1024, 'x');
    QString path = write(std::string("big-") + c.name + ".bin", content);
    bool changed = false;
    auto onProgress = [&](qint64 sent, qint64) {
      if (!changed && sent > 0) {
        changed = true;
        c.change(path.toStdString());
      }
    };
    try {
      awaitTask(files->uploadFileRequest(9, path, onProgress, nullptr), 20000);
      ADD_FAILURE() << "uploaded";
    } catch (const FileChangedDuringUpload& e) {
      EXPECT_STREQ(e.what(), "文件在上传过程中发生变化");
    }
    EXPECT_TRUE(changed);
  }
}

TEST_F(FileRequestUploadTest, MissingFilesAndFifosAreRefusedBeforeSending) {
  EXPECT_THROW(awaitTask(files->uploadFileRequest(1, QString::fromStdString((dir / "nope").string()), {}, nullptr)),
               std::system_error);
  std::string fifo = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(awaitTask(files->uploadFileRequest(1, QString::fromStdString(fifo), {}, nullptr)), std::system_error);
  EXPECT_TRUE(standIn.requestsTo("/warehouse/computers/file-requests/1/upload").empty());
}

}  // namespace
}  // namespace velmora
