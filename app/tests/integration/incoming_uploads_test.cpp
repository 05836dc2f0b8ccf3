// Files and folders pushed into this computer over real HTTP on 127.0.0.1: the LAN file server
// with the incoming-upload handlers, the device inbox, a real preferences file for receipts,
// and the service stand-in for claims and completion reports.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/resource.h>

#include <QUrl>

#include "application/inbox/device_inbox.h"
#include "application/lan/lan_file_server.h"
#include "application/lan/lan_file_upload.h"
#include "application/remote_files/incoming_upload_coordinator.h"
#include "common/temp_dir.h"
#include "data/storage/preferences_store.h"
#include "data/transfers/assistant_api_transfers.h"
#include "files/lan_sha256.h"
#include "files/linux_archive_file.h"
#include "files/remote_files_failure.h"
#include "files/shared_archive_codec.h"
#include "files/shared_archive_plan.h"
#include "misbehaving_server/misbehaving_http_server.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/folder_digests.h"
#include "tests/support/lan_ticket_minter.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/receiving_computer.h"
#include "tests/support/receiving_fixture.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using raw_http::RawClient;
using stand_in::ScriptedReply;
using test_support::sha256;
using testing_support::awaitTask;
using testing_support::readFile;
using testing_support::spinUntil;
using testing_support::TempDir;
using testing_support::writeFile;

using test_tickets::kKey;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> incomingLeftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".incoming-", 0) == 0 || name.rfind(".shared-archive-", 0) == 0) names.push_back(name);
  }
  return names;
}

class IncomingUploadsTest : public ::testing::Test, protected test_receiving::ReceivingComputer {
 protected:
  void SetUp() override {
    share = dir / "share";
    fs::create_directories(share / "docs");
    SharedFolder f;
    f.localId = "f1";
    f.name = "share";
    f.path = QString::fromStdString(share.string());
    f.entryKind = SharedEntryKind::folder;
    folders = {f};
    ASSERT_TRUE(buildReceiving());

    auto s = test_receiving::lanServer([this] { return folders; }, &observer, kKey, &clock);
    s.uploads = [this](HttpRequest& request, HttpResponse& response, LanUploadTicketClaims claims) {
      return coordinator->handle(request, response, std::move(claims));
    };
    s.archiveUploads = [this](HttpRequest& request, HttpResponse& response, LanArchiveTicket ticket,
                              std::optional<SharedFolder> folder, std::shared_ptr<RemoteFileCancellation> token) {
      return coordinator->handleArchive(request, response, std::move(ticket), std::move(folder), std::move(token));
    };
    server = std::make_unique<LanFileServer>(std::move(s));
    awaitTask(server->start());
  }
  void TearDown() override { awaitTask(server->dispose(), 10'000); }

  std::string ticket(json claims) const {
    json base = {{"task_id", 1},
                 {"folder_local_id", "f1"},
                 {"destination_path", "docs"},
                 {"file_name", "a.txt"},
                 {"file_size", 5},
                 {"sha256", ""},
                 {"conflict_policy", "rename"},
                 {"exp", clock.now().toMSecsSinceEpoch() + 600'000},
                 {"sender_name", "Phone"}};
    for (auto& [name, value] : claims.items()) base[name] = value;
    return test_tickets::mint(base, kKey);
  }
  static std::string q(const std::string& text) {
    return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
  }
  std::string head(const std::string& method, const std::string& path, const std::string& ticketText,
                   const std::vector<std::string>& headers) const {
    std::string out = method + " " + path + "?ticket=" + q(ticketText) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const std::string& header : headers) out += header + "\r\n";
    return out + "\r\n";
  }
  static std::string chunked(const std::string& body) {
    std::ostringstream out;
    if (!body.empty()) out << std::hex << body.size() << "\r\n" << body << "\r\n";
    out << "0\r\n\r\n";
    return out.str();
  }
  raw_http::Reply put(const std::string& ticketText, const std::string& body, bool useChunks = false,
                      const std::string& method = "PUT") {
    RawClient client(server->port());
    const std::vector<std::string> headers = {useChunks ? "Transfer-Encoding: chunked"
                                                        : "Content-Length: " + std::to_string(body.size())};
    EXPECT_TRUE(client.send(head(method, "/uploads", ticketText, headers) + (useChunks ? chunked(body) : body)));
    std::optional<raw_http::Reply> reply = client.reply(false, 15'000);
    EXPECT_TRUE(reply);
    return reply.value_or(raw_http::Reply{});
  }

  fs::path share;
  std::unique_ptr<LanFileServer> server;
};

TEST_F(IncomingUploadsTest, AFileIsStoredWithItsDigestAndReported) {
  const std::string body = "hello";
  const raw_http::Reply reply = put(ticket({{"sha256", upper(sha256(body))}}), body);
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.header("x-upload-sha256"), sha256(body));
  EXPECT_EQ(reply.header("x-upload-file-name"), "a.txt");
  EXPECT_EQ(readFile(share / "docs/a.txt"), body);
  const auto task = standIn.uploadTask(1);
  ASSERT_TRUE(task && task->completed);
  EXPECT_EQ(*task->completed,
            (nlohmann::ordered_json{{"file_size", 5}, {"sha256", sha256(body)}, {"stored_name", "a.txt"}}));
  EXPECT_EQ(writtenShares, std::vector<QString>{"f1"});
  EXPECT_EQ(observed("lan-upload-1")->phase, TransferPhase::ready);

  // Zero bytes: the digest of the empty input.
  const raw_http::Reply empty = put(ticket({{"task_id", 2}, {"file_name", "empty.bin"}, {"file_size", 0}}), "");
  EXPECT_EQ(empty.status, 201);
  EXPECT_EQ(empty.header("x-upload-sha256"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(fs::exists(share / "docs/empty.bin"));
  EXPECT_TRUE(incomingLeftovers(share).empty());
}

TEST_F(IncomingUploadsTest, NameConflictsFollowThePolicy) {
  writeFile(share / "docs/report.pdf", "old");
  writeFile(share / "docs/report (1).pdf", "old");
  fs::create_directories(share / "docs/folder.bin");
  struct Case {
    const char* name;
    const char* fileName;
    const char* policy;
    int status;
    std::string storedHeader;
    std::string rejection;
  } cases[] = {
      {"rename", "report.pdf", "rename", 201, "report%20(2).pdf", ""},
      {"ask", "report.pdf", "ask", 409, "", "name-conflict"},
      {"overwrite", "report.pdf", "overwrite", 201, "report.pdf", ""},
      {"overwrite over a folder", "folder.bin", "overwrite", 409, "", "name-conflict"},
  };
  int task = 10;
  for (const Case& c : cases) {
    const raw_http::Reply reply =
        put(ticket({{"task_id", ++task}, {"file_name", c.fileName}, {"conflict_policy", c.policy}}), "fresh");
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.header("x-upload-file-name").value_or(""), c.storedHeader) << c.name;
    EXPECT_EQ(reply.header("x-upload-rejection").value_or(""), c.rejection) << c.name;
    if (c.status == 409) {
      EXPECT_EQ(standIn.uploadTask(task)->failed, QStringLiteral("目标文件已存在")) << c.name;
    }
  }
  EXPECT_EQ(readFile(share / "docs/report (2).pdf"), "fresh");
  EXPECT_EQ(readFile(share / "docs/report.pdf"), "fresh");
  EXPECT_TRUE(fs::is_directory(share / "docs/folder.bin"));
  EXPECT_TRUE(incomingLeftovers(share).empty());
}

TEST_F(IncomingUploadsTest, RunningUploadsHoldTheirTaskAndTheirName) {
  const raw_http::Reply get = put(ticket({}), "", false, "GET");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header("allow"), "PUT, POST");

  // Two uploads of a.txt at once into the same folder, and a second PUT of the first's task.
  RawClient first(server->port());
  RawClient second(server->port());
  ASSERT_TRUE(first.send(head("PUT", "/uploads", ticket({{"task_id", 21}}), {"Content-Length: 5"}) + "ab"));
  ASSERT_TRUE(second.send(head("PUT", "/uploads", ticket({{"task_id", 22}}), {"Content-Length: 5"}) + "cd"));
  ASSERT_TRUE(spinUntil([&] { return coordinator->activeUploads() == 2 && coordinator->reservedTargets() == 2; }));
  const raw_http::Reply again = put(ticket({{"task_id", 21}}), "zzzzz");
  EXPECT_EQ(again.status, 409);
  ASSERT_TRUE(first.send("cde"));
  ASSERT_TRUE(second.send("efg"));
  EXPECT_EQ(first.reply(false, 15'000)->status, 201);
  EXPECT_EQ(second.reply(false, 15'000)->status, 201);
  EXPECT_EQ(readFile(share / "docs/a.txt"), "abcde");
  EXPECT_EQ(readFile(share / "docs/a (1).txt"), "cdefg");
  EXPECT_EQ(coordinator->activeUploads(), 0u);
  EXPECT_EQ(coordinator->reservedTargets(), 0u);
}

TEST_F(IncomingUploadsTest, BodiesThatBreakTheirClaimsLeaveNothing) {
  const std::string body = "12345";
  struct Case {
    const char* name;
    json claims;
    std::string sent;
    bool chunks;
    std::string message;
  } cases[] = {
      {"chunked, one byte over", {}, body + "6", true, "上传文件超过声明大小"},
      {"chunked, one byte short", {}, "1234", true, "上传文件大小不一致"},
      {"declared length differs", {}, "123456", false, "上传文件大小不一致"},
      {"digest differs", {{"sha256", sha256("other")}}, body, false, "上传文件校验失败"},
  };
  int task = 30;
  for (Case& c : cases) {
    c.claims["task_id"] = ++task;
    const raw_http::Reply reply = put(ticket(c.claims), c.sent, c.chunks);
    EXPECT_EQ(reply.status, 409) << c.name;
    EXPECT_EQ(observed(QStringLiteral("lan-upload-%1").arg(task))->message, QString::fromStdString(c.message))
        << c.name;
    EXPECT_EQ(standIn.uploadTask(task)->failed, QString::fromStdString(c.message)) << c.name;
    EXPECT_FALSE(fs::exists(share / "docs/a.txt")) << c.name;
    EXPECT_TRUE(incomingLeftovers(share).empty()) << c.name;
  }
}

TEST_F(IncomingUploadsTest, AShareRemovedMidUploadGetsNothingWritten) {
  RawClient client(server->port());
  ASSERT_TRUE(client.send(head("PUT", "/uploads", ticket({{"task_id", 40}}), {"Content-Length: 5"}) + "ab"));
  ASSERT_TRUE(spinUntil([&] { return coordinator->reservedTargets() == 1; }));
  folders.clear();
  ASSERT_TRUE(client.send("cde"));
  EXPECT_EQ(client.reply(false, 15'000)->status, 409);
  EXPECT_FALSE(fs::exists(share / "docs/a.txt"));
  EXPECT_TRUE(incomingLeftovers(share).empty());
}

TEST_F(IncomingUploadsTest, ReceiveFolderUploadsAreClaimedFirst) {
  const json inboxClaims = {
      {"folder_local_id", ""}, {"destination_path", ""}, {"inbox", true}, {"sha256", sha256("hello")}};
  json refused = inboxClaims;
  refused["task_id"] = 50;
  standIn.refuseUploadClaim(50);
  const raw_http::Reply reply = put(ticket(refused), "hello");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(observed("lan-upload-50")->message, QStringLiteral("接收凭据已使用或过期"));
  EXPECT_FALSE(standIn.uploadTask(50)->failed) << "nothing is reported";
  EXPECT_FALSE(fs::exists(receive / "a.txt"));

  json accepted = inboxClaims;
  accepted["task_id"] = 51;
  EXPECT_EQ(put(ticket(accepted), "hello").status, 201);
  EXPECT_EQ(readFile(receive / "a.txt"), "hello");
  EXPECT_EQ(arrivals, std::vector<QString>{QString::fromStdString((receive / "a.txt").string())});
}

TEST_F(IncomingUploadsTest, AnUnreachableServiceLeavesAReceiptThatReconcileSends) {
  ScriptedReply down = ScriptedReply::json(503, {});
  down.times = 1;
  standIn.script("POST", "/warehouse/computers/uploads/60/complete", down);
  const json claims = {
      {"task_id", 60}, {"folder_local_id", ""}, {"destination_path", ""}, {"inbox", true}, {"sha256", sha256("hello")}};
  const raw_http::Reply reply = put(ticket(claims), "hello");
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(reply.header("x-upload-sha256"), sha256("hello"));
  EXPECT_EQ(readFile(receive / "a.txt"), "hello");
  EXPECT_TRUE(arrivals.empty()) << "no arrival before the service knows";
  ASSERT_EQ(coordinator->receipts().count(60), 1u);
  EXPECT_EQ(receipts->load(scope).size(), 1u) << "kept across restarts";

  // A restarted coordinator loads it and sends it.
  IncomingUploadCoordinator::Collaborators c;
  c.api = tasks.get();
  c.receiptStore = receipts.get();
  c.scopeKey = [this] { return scope; };
  c.observer = &observer;
  c.clock = &clock;
  IncomingUploadCoordinator restarted(std::move(c));
  awaitTask(restarted.reconcile());
  EXPECT_TRUE(restarted.receipts().empty());
  ASSERT_TRUE(standIn.uploadTask(60)->completed);
  EXPECT_EQ((*standIn.uploadTask(60)->completed)["stored_name"], "a.txt");
  EXPECT_TRUE(receipts->load(scope).empty());
}

// The upload client against this computer's own receiver.
class LanFileUploadTest : public IncomingUploadsTest {
 protected:
  LanFileStatus factsOf(const fs::path& path) {
    return {fs::file_type::regular, LinuxArchiveFile::pathStamp(path, false)};
  }
  QString url(const std::string& ticketText) const {
    return QStringLiteral("http://127.0.0.1:%1/uploads?ticket=%2")
        .arg(server->port())
        .arg(QString::fromStdString(q(ticketText)));
  }
  QCoro::Task<QString> send(const fs::path& path, const LanFileStatus& facts, const std::string& ticketText) {
    return LanFileUpload().run(std::make_shared<RemoteFileCancellation>(), QString::fromStdString(path.string()),
                               QString::fromStdString(path.filename().string()), facts,
                               QStringLiteral("application/octet-stream"), {}, url(ticketText));
  }
  template <class Failure>
  std::string failure(QCoro::Task<QString> task) {
    try {
      awaitTask(std::move(task), 15'000);
    } catch (const Failure& failure) {
      return failure.what();
    } catch (const std::exception& other) {
      return std::string("other: ") + other.what();
    }
    return "no failure";
  }
  TempDir outside;
};

TEST_F(LanFileUploadTest, AFileArrivesUnderTheNameTheReceiverChose) {
  writeFile(share / "docs/report.pdf", "old");
  const fs::path local = outside / "report.pdf";
  const std::string body(3 * 1024 * 1024 + 7, 'r');
  writeFile(local, body);
  const QString stored = awaitTask(
      send(local, factsOf(local),
           ticket(
               {{"task_id", 100}, {"file_name", "report.pdf"}, {"file_size", body.size()}, {"sha256", sha256(body)}})),
      15'000);
  EXPECT_EQ(stored, QStringLiteral("report (1).pdf")) << "the encoded blank is decoded";
  EXPECT_EQ(readFile(share / "docs/report (1).pdf"), body);

  const fs::path empty = outside / "empty.txt";
  writeFile(empty, "");
  EXPECT_EQ(
      awaitTask(send(empty, factsOf(empty), ticket({{"task_id", 101}, {"file_name", "empty.txt"}, {"file_size", 0}}))),
      QStringLiteral("empty.txt"));
  EXPECT_EQ(failure<RemoteFilesFailure>(send(local, factsOf(local),
                                             ticket({{"task_id", 102},
                                                     {"file_name", "report.pdf"},
                                                     {"file_size", body.size()},
                                                     {"conflict_policy", "ask"}}))),
            "目标目录已有同名文件");
}

TEST_F(LanFileUploadTest, ASourceThatChangesIsNeverStored) {
  const fs::path local = outside / "a.txt";
  writeFile(local, "12345");
  const LanFileStatus before = factsOf(local);
  writeFile(local, "1234567");  // grew after the caller looked at it
  EXPECT_EQ(failure<RemoteFileIntegrityFailure>(send(local, before, ticket({{"task_id", 110}}))),
            "本地文件在传输过程中发生变化，请重试");
  writeFile(local, "12");  // shrank
  EXPECT_EQ(failure<RemoteFileIntegrityFailure>(send(local, before, ticket({{"task_id", 111}}))),
            "文件在传输过程中发生变化，请重试");
  ASSERT_TRUE(spinUntil([&] { return coordinator->activeUploads() == 0; }, 10'000));
  EXPECT_FALSE(fs::exists(share / "docs/a.txt"));
  EXPECT_TRUE(incomingLeftovers(share).empty());
}

TEST_F(LanFileUploadTest, ClosedPortsAndSilentReceiversFailWithTheirMessages) {
  const fs::path local = outside / "a.txt";
  writeFile(local, "12345");
  const std::uint16_t port = server->port();
  awaitTask(server->dispose());
  const QString closed = QStringLiteral("http://127.0.0.1:%1/uploads?ticket=x").arg(port);
  try {
    awaitTask(LanFileUpload().run(std::make_shared<RemoteFileCancellation>(), QString::fromStdString(local.string()),
                                  "a.txt", factsOf(local), "text/plain", {}, closed),
              15'000);
    FAIL() << "no failure";
  } catch (const RemoteUploadConnectFailure& failure) {
    EXPECT_STREQ(failure.what(), "无法连接对方的局域网上传端口");
  }
  // A receiver that takes the body and never answers.
  testing_support::MisbehavingHttpServer silent([](const testing_support::RawRequest&) {
    testing_support::RawResponse response;
    response.stall = true;
    return response;
  });
  LanHttpLimits limits;
  limits.reply = std::chrono::milliseconds(300);
  try {
    awaitTask(LanFileUpload(limits).run(std::make_shared<RemoteFileCancellation>(),
                                        QString::fromStdString(local.string()), "a.txt", factsOf(local), "text/plain",
                                        {}, QString::fromStdString(silent.url("/uploads?ticket=x"))),
              15'000);
    FAIL() << "no failure";
  } catch (const RemoteFilesFailure& failure) {
    EXPECT_STREQ(failure.what(), "局域网上传超时，请稍后重试");
  }
  ASSERT_EQ(silent.requests().size(), 1u);
  EXPECT_EQ(silent.requests()[0].body, "12345");
  EXPECT_FALSE(silent.requests()[0].has("expect"));
}

// The receiver runs out of room halfway through the body (a file size limit stands for a full
// disk) and refuses the rest: the sender, in the same process, ends at once with the refusal.
TEST_F(LanFileUploadTest, AnUploadRefusedMidBodyEndsWithTheRefusal) {
  const fs::path local = outside / "big.bin";
  const std::string body(24 * 1024 * 1024, 'u');
  writeFile(local, body);
  const LanFileStatus facts = factsOf(local);
  struct SizeLimit {
    rlimit saved{};
    void (*handler)(int) = nullptr;
    explicit SizeLimit(rlim_t bytes) {
      ::getrlimit(RLIMIT_FSIZE, &saved);
      handler = std::signal(SIGXFSZ, SIG_IGN);
      rlimit limited = saved;
      limited.rlim_cur = bytes;
      ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~SizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &saved);
      std::signal(SIGXFSZ, handler);
    }
  };
  std::string failed;
  {
    SizeLimit full(2 * 1024 * 1024);
    failed = failure<RemoteFilesFailure>(send(
        local, facts,
        ticket({{"task_id", 120}, {"file_name", "big.bin"}, {"file_size", body.size()}, {"sha256", sha256(body)}})));
  }
  EXPECT_EQ(failed, "对方未接收文件，请检查目标目录和共享权限");
  ASSERT_TRUE(spinUntil([&] { return coordinator->activeUploads() == 0; }, 10'000));
  EXPECT_FALSE(fs::exists(share / "docs/big.bin"));
  EXPECT_TRUE(incomingLeftovers(share).empty());
}

// A folder archive of `root` for an upload ticket.
std::string archiveStreamOf(const fs::path& root) {
  RemoteFileCancellation live;
  const SharedArchivePlan plan = SharedArchivePlan::scan(root.string(), SharedArchiveLimits::standard(), live);
  std::string stream;
  SharedArchiveCodec().encode(plan, live, [&](std::span<const std::uint8_t> bytes) {
    stream.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  });
  return stream;
}

class IncomingArchivesTest : public IncomingUploadsTest {
 protected:
  void SetUp() override {
    IncomingUploadsTest::SetUp();
    writeFile(source / "album/a.jpg", "aaaa");
    writeFile(source / "album/sub/b.jpg", "bb");
    stream = archiveStreamOf(source / "album");
  }
  std::string archiveTicket(json claims) const {
    json base = {{"v", 1},
                 {"mode", "write"},
                 {"folder_local_id", "f1"},
                 {"task_id", 70},
                 {"root_name", "album"},
                 {"destination_path", "docs"},
                 {"total_bytes", 6},
                 {"conflict_policy", "ask"},
                 {"max_files", 100},
                 {"max_depth", 8},
                 {"max_bytes", 1 << 20},
                 {"exp", clock.now().toMSecsSinceEpoch() + 600'000},
                 {"sender_name", "Phone"}};
    for (auto& [name, value] : claims.items()) base[name] = value;
    return test_tickets::mint(base, kKey);
  }
  raw_http::Reply post(const std::string& ticketText, const std::string& body,
                       const std::string& type = "application/vnd.velmora.vmar") {
    RawClient client(server->port());
    EXPECT_TRUE(client.send(head("POST", "/archive-upload", ticketText,
                                 {"Content-Type: " + type, "Content-Length: " + std::to_string(body.size())}) +
                            body));
    return client.reply(false, 15'000).value_or(raw_http::Reply{});
  }

  TempDir sourceDir;
  fs::path source = sourceDir.path();
  std::string stream;
};

TEST_F(IncomingArchivesTest, AFolderArrivesWithItsHeadersAndOnlyOnce) {
  const raw_http::Reply reply = post(archiveTicket({}), stream, "application/vnd.velmora.vmar; version=1");
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.header("x-upload-folder-name"), "album");
  EXPECT_EQ(reply.header("x-archive-sha256").value_or("").size(), 64u);
  EXPECT_EQ(readFile(share / "docs/album/sub/b.jpg"), "bb");
  EXPECT_EQ(writtenShares, std::vector<QString>{"f1"});
  ASSERT_TRUE(standIn.uploadTask(70)->completed);
  EXPECT_EQ((*standIn.uploadTask(70)->completed)["stored_name"], "album");

  const raw_http::Reply again = post(archiveTicket({}), stream);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.header("x-archive-rejection"), "task-used");
  EXPECT_EQ(post(archiveTicket({{"task_id", 71}}), stream, "application/octet-stream").status, 415);
}

TEST_F(IncomingArchivesTest, RefusedFoldersLeaveNothingBehind) {
  fs::create_directories(share / "docs/album");
  const raw_http::Reply conflict = post(archiveTicket({{"task_id", 80}}), stream);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.header("x-archive-rejection"), "name-conflict");
  EXPECT_TRUE(fs::is_empty(share / "docs/album"));
  EXPECT_TRUE(standIn.uploadTask(80)->failed);

  const raw_http::Reply limited =
      post(archiveTicket({{"task_id", 81}, {"root_name", "other"}, {"max_files", 1}}), stream);
  EXPECT_EQ(limited.status, 413);
  const raw_http::Reply broken =
      post(archiveTicket({{"task_id", 82}, {"root_name", "third"}}), stream.substr(0, stream.size() - 10));
  EXPECT_EQ(broken.status, 422);
  EXPECT_TRUE(standIn.uploadTask(82)->failed);
  EXPECT_TRUE(incomingLeftovers(share).empty());
  EXPECT_FALSE(fs::exists(share / "docs/other"));
  EXPECT_FALSE(fs::exists(share / "docs/third"));
}

TEST_F(IncomingArchivesTest, ACancelledFolderIsCancelledAtTheService) {
  RawClient client(server->port());
  ASSERT_TRUE(client.send(
      head("POST", "/archive-upload", archiveTicket({{"task_id", 90}}),
           {"Content-Type: application/vnd.velmora.vmar", "Content-Length: " + std::to_string(stream.size())}) +
      stream.substr(0, 20)));
  ASSERT_TRUE(spinUntil([&] { return observed("lan-archive-upload-90").has_value(); }));
  observer.requestCancel("lan-archive-upload-90");
  ASSERT_TRUE(spinUntil([&] { return standIn.uploadTask(90) && standIn.uploadTask(90)->cancelled; }, 10'000));
  EXPECT_EQ(observed("lan-archive-upload-90")->phase, TransferPhase::cancelled);
  EXPECT_TRUE(client.waitEnded(10'000));
  ASSERT_TRUE(spinUntil([&] { return incomingLeftovers(share).empty(); }));
}

TEST_F(IncomingArchivesTest, ThirtySecondsOfSilenceInTheBodyFailTheFolder) {
  RawClient client(server->port());
  ASSERT_TRUE(client.send(
      head("POST", "/archive-upload", archiveTicket({{"task_id", 95}}),
           {"Content-Type: application/vnd.velmora.vmar", "Content-Length: " + std::to_string(stream.size())}) +
      stream.substr(0, 20)));
  const auto armed = [&](std::chrono::milliseconds left) {
    const std::vector<std::chrono::milliseconds> delays = clock.pendingDelays();
    return std::find(delays.begin(), delays.end(), left) != delays.end();
  };
  // The body's deadline is armed once the sent bytes are read and the next read waits.
  ASSERT_TRUE(spinUntil([&] { return observed("lan-archive-upload-95").has_value() && armed(30'000ms); }));
  clock.advance(29'999ms);
  ASSERT_TRUE(armed(1ms));
  EXPECT_EQ(observed("lan-archive-upload-95")->phase, TransferPhase::transferring);
  clock.advance(1ms);
  ASSERT_TRUE(spinUntil([&] { return standIn.uploadTask(95) && standIn.uploadTask(95)->failed; }, 10'000));
  EXPECT_EQ(observed("lan-archive-upload-95")->phase, TransferPhase::failed);
  EXPECT_FALSE(standIn.uploadTask(95)->cancelled);
  EXPECT_TRUE(client.waitEnded(10'000));
  ASSERT_TRUE(spinUntil([&] { return incomingLeftovers(share).empty(); }));
  EXPECT_FALSE(fs::exists(share / "docs/album"));
}

TEST_F(IncomingArchivesTest, AFolderTheServiceDoesNotAcknowledgeIsQueued) {
  standIn.script("POST", "/warehouse/computers/uploads/91/complete", ScriptedReply::json(503, {}));
  const raw_http::Reply queued = post(
      archiveTicket({{"task_id", 91}, {"folder_local_id", ""}, {"destination_path", ""}, {"inbox", true}}), stream);
  EXPECT_EQ(queued.status, 202);
  EXPECT_TRUE(fs::exists(receive / "album/a.jpg"));
  EXPECT_TRUE(arrivals.empty());
  EXPECT_EQ(coordinator->receipts().count(91), 1u);
}

}  // namespace
}  // namespace velmora
