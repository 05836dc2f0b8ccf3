// Relay uploads of a requested file: streamed as a multipart form to the service stand-in, with
// the file's status checked again after the last byte.
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QBuffer>
#include <QFileInfo>

#include "common/temp_dir.h"
#include "core/clock.h"
#include "data/service/assistant_api.h"
#include "data/transfers/assistant_api_transfers.h"
#include "data/transfers/verified_upload_stream.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/pending_delays.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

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
  // The upload of the file at `path` (opened here, as one descriptor) under its own name.
  QCoro::Task<ComputerFileRequest> upload(std::int64_t id, const QString& path,
                                          std::function<void(qint64, qint64)> onProgress = {}) {
    return files->uploadFileRequest(id, VerifiedUploadStream::open(path), QFileInfo(path).fileName(),
                                    std::move(onProgress), nullptr);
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
  ComputerFileRequest done = awaitTask(upload(42, path, onProgress), 20000);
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
  awaitTask(upload(7, path), 20000);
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
      awaitTask(upload(9, path, onProgress), 20000);
      ADD_FAILURE() << "uploaded";
    } catch (const FileChangedDuringUpload& e) {
      EXPECT_STREQ(e.what(), "文件在上传过程中发生变化");
    }
    EXPECT_TRUE(changed);
  }
}

TEST_F(FileRequestUploadTest, MissingFilesAndFifosAreRefusedBeforeSending) {
  EXPECT_THROW(VerifiedUploadStream::open(QString::fromStdString((dir / "nope").string())), std::system_error);
  std::string fifo = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(VerifiedUploadStream::open(QString::fromStdString(fifo)), std::system_error);
  EXPECT_THROW(VerifiedUploadStream::openBeneath(dir.path().string(), "pipe"), std::system_error);
  EXPECT_TRUE(standIn.requestsTo("/warehouse/computers/file-requests/1/upload").empty());
}

// Opened beneath a share, a file is reached only on a path without links that stays inside.
TEST_F(FileRequestUploadTest, OpeningBeneathAShareRefusesLinksAndWaysOut) {
  fs::create_directories(dir / "share/sub");
  testing_support::writeFile(dir / "share/sub/a.txt", "a");
  testing_support::writeFile(dir / "outside.txt", "o");
  fs::create_symlink(dir / "share/sub", dir / "share/link");
  fs::create_symlink(dir / "outside.txt", dir / "share/out.txt");
  const std::string root = (dir / "share").string();
  auto stream = VerifiedUploadStream::openBeneath(root, "sub/a.txt");
  EXPECT_EQ(stream->size(), 1);
  for (const char* refused : {"../outside.txt", "link/a.txt", "out.txt", "sub", "/etc/hostname", "nope", ""}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(VerifiedUploadStream::openBeneath(root, refused), std::system_error);
  }
  EXPECT_THROW(VerifiedUploadStream::openBeneath((dir / "share/link").string(), "a.txt"), std::system_error);
}

// The descriptor is what is sent: a file renamed over the path after the open is not.
TEST_F(FileRequestUploadTest, AFileRenamedOverThePathAfterTheOpenIsNotSent) {
  const std::string original(2 * 1024 * 1024, 'o');
  QString path = write("doc.bin", original);
  auto stream = VerifiedUploadStream::openBeneath(dir.path().string(), "doc.bin");
  testing_support::writeFile(dir / "other.bin", std::string(original.size(), 'X'));
  fs::rename(dir / "other.bin", dir / "doc.bin");
  awaitTask(files->uploadFileRequest(11, stream, QStringLiteral("doc.bin"), {}, nullptr), 20000);
  ASSERT_TRUE(standIn.lastFileUpload());
  EXPECT_TRUE(standIn.lastFileUpload()->content == QByteArray::fromStdString(original));
}

// The upload's own connection reads every framing a reply may have and ends on every failure
// with its kind: a refusal, a dropped connection, a body it cannot send, silence, a closed client.
TEST_F(FileRequestUploadTest, TheUploadReadsEveryReplyFramingAndEndsOnEveryFailure) {
  using namespace std::chrono_literals;
  using stand_in::ScriptedReply;
  const QString uploadPath = "/warehouse/computers/file-requests/5/upload";
  const ordered_json done = {{"data", {{"request", {{"id", 5}, {"status", "completed"}}}}}};
  QString path = write("a.bin", std::string(300'000, 'a'));
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "ended by the connection");
    ScriptedReply reply = ScriptedReply::json(200, done);
    reply.chunked = chunked;
    reply.unframed = !chunked;
    standIn.script("POST", uploadPath, reply);
    EXPECT_EQ(awaitTask(upload(5, path), 20000).status, "completed");
  }
  auto failureOf = [&](QCoro::Task<ComputerFileRequest> task) -> std::optional<AssistantHttpFailure> {
    try {
      awaitTask(std::move(task), 20000);
    } catch (const AssistantHttpFailure& failure) {
      return failure;
    }
    return std::nullopt;
  };
  standIn.script("POST", uploadPath, ScriptedReply::json(413, {{"message", "文件过大"}}));
  auto refused = failureOf(upload(5, path));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->statusCode(), 413);
  EXPECT_EQ(assistantErrorMessage(*refused, "电脑助手上传失败"), "文件过大");
  ScriptedReply drop;
  drop.drop = true;
  standIn.script("POST", uploadPath, drop);
  auto dropped = failureOf(upload(5, path));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->kind(), AssistantHttpFailureKind::connectionError);

  // Time-outs and the client's close, on a client of the test's clock.
  ManualClock clock;
  AssistantHttpOptions options;
  options.baseUrl = standIn.apiBase();
  options.sslConfiguration = ServiceConfig(standIn.apiBase(), standIn.caCertificates()).sslConfiguration();
  options.sendTimeout = 1s;
  options.receiveTimeout = 2s;
  auto client = std::make_shared<AssistantHttpClient>(options, &clock);
  auto send = [&](qint64 bytes) {
    auto content = std::make_shared<QBuffer>();
    content->setData(QByteArray(bytes, 'x'));
    content->open(QIODevice::ReadOnly);
    AssistantHttpRequest request;
    request.method = "POST";
    request.path = uploadPath;
    request.upload = AssistantHttpRequest::Upload{"file", "x.bin", "application/octet-stream", content, {}};
    return client->send(std::move(request));
  };
  auto failureOfSend = [&](QCoro::Task<AssistantHttpResponse> task) -> std::optional<AssistantHttpFailure> {
    try {
      awaitTask(std::move(task), 20000);
    } catch (const AssistantHttpFailure& failure) {
      return failure;
    }
    return std::nullopt;
  };
  ScriptedReply stall;
  stall.stallBody = true;
  standIn.script("POST", uploadPath, stall);
  {
    // Far more than the loopback socket buffers hold: the body cannot all go out.
    auto task = send(48 << 20);
    ASSERT_TRUE(testing_support::spinUntil([&] { return test_support::hasPendingDelay(clock, 1s); }, 10000));
    clock.advance(1s);
    auto failure = failureOfSend(std::move(task));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), AssistantHttpFailureKind::sendTimeout);
  }
  ScriptedReply hang;
  hang.hang = true;
  standIn.script("POST", uploadPath, hang);
  {
    auto task = send(1000);
    ASSERT_TRUE(testing_support::spinUntil([&] { return test_support::hasPendingDelay(clock, 2s); }, 10000));
    clock.advance(2s);
    auto failure = failureOfSend(std::move(task));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), AssistantHttpFailureKind::receiveTimeout);
  }
  standIn.script("POST", uploadPath, hang);
  {
    auto task = send(1000);
    ASSERT_TRUE(testing_support::spinUntil([&] { return test_support::hasPendingDelay(clock, 2s); }, 10000));
    EXPECT_EQ(client->runningRequests(), 1);
    client->close();
    auto failure = failureOfSend(std::move(task));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), AssistantHttpFailureKind::connectionError);
    EXPECT_EQ(failure->message(), "client closed");
    EXPECT_EQ(client->runningRequests(), 0);
  }
}

}  // namespace
}  // namespace velmora
