// The remote-files REST client over HTTPS against the stand-in: request shapes, the reply's data
// member, the failure texts by path, status and message, cancellation before and during a call,
// and cleanup calls that outlive the session on the injectable clock.
#include "data/remote_files/remote_files_api.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "data/transfers/assistant_api_transfers.h"
#include "files/remote_files_failure.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/pending_delays.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using stand_in::ScriptedReply;
using stand_in::ServiceStandIn;
using testing_support::awaitTask;
using testing_support::spinUntil;

// What a call ended with: its exception, rethrown into the matching handler.
template <typename T>
std::exception_ptr apiFailureOf(QCoro::Task<T> task) {
  try {
    awaitTask(std::move(task));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

struct ApiOutcome {
  std::string kind;  // "cancelled", "api", "files", "reply", "other", "none"
  std::string message;
  std::optional<int> status;
};

ApiOutcome apiOutcomeOf(std::exception_ptr failure) {
  if (!failure) return {"none", {}, std::nullopt};
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteFileCancelled&) {
    return {"cancelled", {}, std::nullopt};
  } catch (const RemoteApiFailure& f) {
    return {"api", f.what(), f.statusCode()};
  } catch (const RemoteFilesFailure& f) {
    return {"files", f.what(), std::nullopt};
  } catch (const RemoteFilesReplyError& f) {
    return {"reply", f.what(), std::nullopt};
  } catch (const std::exception& f) {
    return {"other", f.what(), std::nullopt};
  }
}

using test_support::hasPendingDelay;

RemoteComputerFileEntry entry(std::int64_t computer, std::int64_t folder, const QString& path) {
  RemoteComputerFileEntry e;
  e.computerId = computer;
  e.folderId = folder;
  e.relativePath = path;
  return e;
}

ShareCopyTarget target(std::int64_t computer, std::int64_t folder, const QString& destination) {
  ShareCopyTarget t;
  t.device.computerId = computer;
  t.folder.folderId = folder;
  t.destinationPath = destination;
  return t;
}

class RemoteFilesApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
  }
  RemoteFilesApi remote() { return RemoteFilesApi(api->httpClient()); }
  const stand_in::RecordedRequest& last(const QString& path) {
    static const stand_in::RecordedRequest none;
    auto sent = standIn.requestsTo(path);
    EXPECT_FALSE(sent.empty()) << path.toStdString();
    if (sent.empty()) return none;
    lastSent = sent.back();
    return lastSent;
  }
  std::vector<std::string> keysOf(const ordered_json& body) {
    std::vector<std::string> keys;
    for (const auto& [key, _] : body.items()) keys.push_back(key);
    return keys;
  }

  ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  stand_in::RecordedRequest lastSent;
};

TEST_F(RemoteFilesApiTest, RequestsCarryTheirPathsAndBodiesInOrder) {
  RemoteFilesApi client = remote();
  const ordered_json task = {{"data", {{"task", {{"id", 9}, {"upload_url", "u"}, {"mime_type", "text/plain"}}}}}};
  const ordered_json session = {{"data", {{"session", {{"id", 31}, {"range", true}}}}}};
  standIn.script("POST", "/warehouse/computers/2/inbox/uploads", ScriptedReply::json(200, task));
  standIn.script("POST", "/warehouse/computers/2/folders/5/uploads", ScriptedReply::json(200, task));
  standIn.script("POST", "/warehouse/computers/p2p-sessions", ScriptedReply::json(200, session));
  for (const char* path : {"/warehouse/computers/2/folders/5/files", "/warehouse/computers/shared-items",
                           "/warehouse/computers/uploads/pending"}) {
    standIn.script("GET", path, ScriptedReply::json(200, {{"data", ordered_json::object()}}));
  }

  RemoteComputerFileDevice device;
  device.computerId = 2;
  ShareUploadIntent inbox = awaitTask(
      client.startInboxUpload(false, device, "ab12", "a.txt", RemoteTransferConflictPolicy::rename, 10, "text/plain"));
  EXPECT_EQ(inbox.id, 9);
  ordered_json body = last("/warehouse/computers/2/inbox/uploads").json();
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"inbox", "destination_path", "file_name", "file_size", "mime_type",
                                                    "conflict_policy", "sha256"}));
  EXPECT_EQ(body["conflict_policy"], "rename");
  awaitTask(client.startInboxUpload(true, device, "ignored", "dir", RemoteTransferConflictPolicy::ask, 10, {}, 44));
  body = last("/warehouse/computers/2/inbox/uploads").json();
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"inbox", "destination_path", "file_name", "file_size", "mime_type",
                                                    "conflict_policy", "archive", "pull", "source_folder_id"}));
  EXPECT_EQ(body["source_folder_id"], 44);

  awaitTask(client.startShareUpload("image/png", "p.png", RemoteTransferConflictPolicy::overwrite, 3,
                                    target(2, 5, "photos")));
  body = last("/warehouse/computers/2/folders/5/uploads").json();
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"destination_path", "file_name", "file_size", "mime_type",
                                                    "conflict_policy", "pull"}));
  EXPECT_EQ(body["destination_path"], "photos");
  awaitTask(client.startArchive(target(2, 5, ""), "album", 7, RemoteTransferConflictPolicy::ask));
  body = last("/warehouse/computers/2/folders/5/uploads").json();
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"archive", "is_directory", "destination_path", "file_name",
                                                    "file_size", "conflict_policy"}));
  const RemoteUploadSlot slot =
      awaitTask(client.createUpload(2, "photos", "p.png", 3, 5, "image/png", RemoteTransferConflictPolicy::rename));
  EXPECT_EQ(slot.id, 9);
  EXPECT_EQ(slot.url, "u");
  EXPECT_EQ(last("/warehouse/computers/2/folders/5/uploads").json()["sha256"], "");

  const ComputerP2PSession range = awaitTask(client.createP2PRange(entry(2, 5, "v/m.mkv"), "v=0", nullptr));
  EXPECT_EQ(range.id, 31);
  EXPECT_EQ(last("/warehouse/computers/p2p-sessions").json(), (ordered_json{{"mode", "file"},
                                                                            {"range", true},
                                                                            {"computer_id", 2},
                                                                            {"folder_id", 5},
                                                                            {"relative_path", "v/m.mkv"},
                                                                            {"offer_sdp", "v=0"}}));
  awaitTask(client.createP2PThumbnail(2, 5, "v", "v=0"));
  EXPECT_EQ(keysOf(last("/warehouse/computers/p2p-sessions").json()),
            (std::vector<std::string>{"mode", "computer_id", "folder_id", "relative_path", "offer_sdp"}));

  awaitTask(client.sendP2PCandidates(31, {"{\"candidate\":\"a\"}", "{\"candidate\":\"b\"}"}, nullptr));
  EXPECT_EQ(last("/warehouse/computers/p2p-sessions/31/candidates").json(),
            (ordered_json{{"role", "mobile"}, {"candidates", {"{\"candidate\":\"a\"}", "{\"candidate\":\"b\"}"}}}));
  awaitTask(client.finishP2PSession(31, "failed", "P2P 建连失败"));
  EXPECT_EQ(last("/warehouse/computers/p2p-sessions/31/status").json(),
            (ordered_json{{"status", "failed"}, {"error_message", "P2P 建连失败"}}));

  awaitTask(client.files(2, 5, "a b/c", nullptr));
  EXPECT_EQ(last("/warehouse/computers/2/folders/5/files").query, "parent_path=a%20b/c");
  awaitTask(client.sharedItems(nullptr));
  EXPECT_EQ(last("/warehouse/computers/shared-items").query, "online_only=1");
  awaitTask(client.pendingShareUploads("dev-9", nullptr));
  EXPECT_EQ(last("/warehouse/computers/uploads/pending").query, "device_id=dev-9");
}

TEST_F(RemoteFilesApiTest, TheReplysDataMember) {
  RemoteFilesApi client = remote();
  const QString files = "/warehouse/computers/2/folders/5/files";
  const QString ticket = "/warehouse/computers/2/folders/5/files/ticket";
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string filesOutcome;   // of files()
    std::string ticketOutcome;  // of ticket()
  };
  const Case cases[] = {
      {"data missing", ScriptedReply::json(200, ordered_json::object()), "none", "reply"},
      {"data null", ScriptedReply::json(200, {{"data", nullptr}}), "none", "reply"},
      {"data a list", ScriptedReply::json(200, {{"data", ordered_json::array()}}), "reply", "reply"},
      {"reply a list", ScriptedReply::json(200, ordered_json::array()), "reply", "reply"},
      {"ticket present", ScriptedReply::json(200, {{"data", {{"ticket", {{"url", "https://h/t?ticket=x"}}}}}}), "none",
       "none"},
  };
  for (const Case& c : cases) {
    standIn.clearScripts();
    standIn.script("GET", files, c.reply);
    standIn.script("POST", ticket, c.reply);
    EXPECT_EQ(apiOutcomeOf(apiFailureOf(client.files(2, 5, "", nullptr))).kind, c.filesOutcome) << c.name;
    EXPECT_EQ(apiOutcomeOf(apiFailureOf(client.ticket(entry(2, 5, "a.txt"), nullptr))).kind, c.ticketOutcome) << c.name;
  }
  EXPECT_EQ(awaitTask(client.ticket(entry(2, 5, "a.txt"), nullptr)), "https://h/t?ticket=x");
  EXPECT_EQ(last(ticket).json(), (ordered_json{{"relative_path", "a.txt"}}));
}

TEST_F(RemoteFilesApiTest, FailuresMapByPathStatusAndMessage) {
  RemoteFilesApi client = remote();
  RemoteComputerFileDevice device;
  device.computerId = 2;
  using Call = std::function<std::exception_ptr()>;
  const Call inboxUpload = [&] {
    return apiFailureOf(client.startInboxUpload(false, device, "ab", "a", RemoteTransferConflictPolicy::ask, 1));
  };
  const Call shareUpload = [&] {
    return apiFailureOf(client.startShareUpload("", "a", RemoteTransferConflictPolicy::ask, 1, target(2, 5, "")));
  };
  const Call ticket = [&] { return apiFailureOf(client.ticket(entry(2, 5, "a"), nullptr)); };
  const Call cancelUpload = [&] { return apiFailureOf(client.cancelUpload(8)); };
  const Call listing = [&] { return apiFailureOf(client.sharedItems(nullptr)); };
  const QString inboxPath = "/warehouse/computers/2/inbox/uploads";
  const QString sharePath = "/warehouse/computers/2/folders/5/uploads";
  const QString ticketPath = "/warehouse/computers/2/folders/5/files/ticket";
  const QString cancelPath = "/warehouse/computers/uploads/8/cancel";
  const QString listingPath = "/warehouse/computers/shared-items";
  const std::string tooLarge = remote_files_text::kFileTooLarge;
  const std::string peer = remote_files_text::kPeerUnavailable;
  const std::string generic = remote_files_text::kUnreachable;
  ScriptedReply dropped;
  dropped.drop = true;
  struct Case {
    const char* name;
    QByteArray method;
    QString path;
    ScriptedReply reply;
    Call call;
    ApiOutcome expected;
  };
  const Case cases[] = {
      {"too large, inbox upload",
       "POST",
       inboxPath,
       ScriptedReply::json(413, {{"message", "file too large"}}),
       inboxUpload,
       {"files", tooLarge, std::nullopt}},
      {"too large, share upload",
       "POST",
       sharePath,
       ScriptedReply::json(400, {{"message", "file too large"}}),
       shareUpload,
       {"files", tooLarge, std::nullopt}},
      {"too large elsewhere",
       "POST",
       ticketPath,
       ScriptedReply::json(413, {{"message", "file too large"}}),
       ticket,
       {"api", generic, 413}},
      {"409 on an upload",
       "POST",
       sharePath,
       ScriptedReply::json(409, {{"message", "anything"}}),
       shareUpload,
       {"api", peer, 409}},
      {"409 on an inbox upload",
       "POST",
       inboxPath,
       ScriptedReply::json(409, ordered_json::object()),
       inboxUpload,
       {"api", peer, 409}},
      {"409 elsewhere",
       "POST",
       ticketPath,
       ScriptedReply::json(409, {{"message", "busy"}}),
       ticket,
       {"api", generic, 409}},
      {"409 on an upload's cancel",
       "POST",
       cancelPath,
       ScriptedReply::json(409, {{"message", "busy"}}),
       cancelUpload,
       {"api", generic, 409}},
      {"computer offline",
       "POST",
       ticketPath,
       ScriptedReply::json(409, {{"message", "computer offline"}}),
       ticket,
       {"api", peer, 409}},
      {"LAN session unavailable",
       "GET",
       listingPath,
       ScriptedReply::json(503, {{"message", "computer LAN session unavailable"}}),
       listing,
       {"api", peer, 503}},
      {"offline text in data only",
       "GET",
       listingPath,
       ScriptedReply::json(503, {{"data", {{"message", "computer offline"}}}}),
       listing,
       {"api", generic, 503}},
      {"an HTML error page",
       "GET",
       listingPath,
       ScriptedReply::plain(502, "<html>bad gateway</html>"),
       listing,
       {"api", generic, 502}},
      {"a reply that is not JSON",
       "GET",
       listingPath,
       ScriptedReply::plain(200, "{oops"),
       listing,
       {"api", generic, std::nullopt}},
      {"no answer at all", "GET", listingPath, dropped, listing, {"api", generic, std::nullopt}},
      {"a 401",
       "GET",
       listingPath,
       ScriptedReply::json(401, {{"message", "computer offline"}}),
       listing,
       {"api", peer, 401}},
  };
  for (const Case& c : cases) {
    standIn.clearScripts();
    standIn.script(c.method, c.path, c.reply);
    const ApiOutcome got = apiOutcomeOf(c.call());
    EXPECT_EQ(got.kind, c.expected.kind) << c.name;
    EXPECT_EQ(got.message, c.expected.message) << c.name;
    EXPECT_EQ(got.status, c.expected.status) << c.name;
  }
  // The ICE read's failures reach the caller as they are.
  standIn.script("GET", "/rtc/ice-servers", ScriptedReply::json(503, {{"message", "computer offline"}}));
  EXPECT_THROW(awaitTask(client.iceConfiguration(nullptr)), AssistantHttpFailure);
}

TEST_F(RemoteFilesApiTest, ADeeplyNestedReplyIsRefusedWhole) {
  RemoteFilesApi client = remote();
  const QByteArray deep = QByteArray(1'000'000, '[') + QByteArray(1'000'000, ']');
  standIn.script("GET", "/warehouse/computers/shared-items",
                 ScriptedReply::plain(200, "{\"data\":{\"computers\":" + deep + "}}"));
  EXPECT_EQ(apiOutcomeOf(apiFailureOf(client.sharedItems(nullptr))).message, remote_files_text::kUnreachable);
  standIn.script("GET", "/warehouse/computers/shared-items",
                 ScriptedReply::plain(500, "{\"message\":\"computer offline\",\"x\":" + deep + "}"));
  EXPECT_EQ(apiOutcomeOf(apiFailureOf(client.sharedItems(nullptr))).message, remote_files_text::kUnreachable);
}

TEST_F(RemoteFilesApiTest, CancellationBeforeAndDuringACall) {
  RemoteFilesApi client = remote();
  // Cancelled before: nothing goes out.
  auto cancelled = std::make_shared<RemoteFileCancellation>();
  cancelled->cancel();
  EXPECT_EQ(apiOutcomeOf(apiFailureOf(client.files(2, 5, "", cancelled))).kind, "cancelled");
  EXPECT_EQ(apiOutcomeOf(apiFailureOf(client.p2pSession(31, cancelled))).kind, "cancelled");
  EXPECT_EQ(apiOutcomeOf(apiFailureOf(client.createP2PRange(entry(2, 5, "m"), "v=0", cancelled))).kind, "cancelled");
  EXPECT_EQ(apiOutcomeOf(apiFailureOf(client.iceConfiguration(cancelled))).kind, "other");  // unmapped
  EXPECT_TRUE(standIn.requests().empty());

  // Cancelled while the service has not answered: the call ends at once as cancelled, even
  // when the service answers an error meanwhile.
  ScriptedReply hang;
  hang.hang = true;
  standIn.script("GET", "/warehouse/computers/2/folders/5/files", hang);
  auto token = std::make_shared<RemoteFileCancellation>();
  std::exception_ptr failure;
  bool done = false;
  auto run = [&]() -> QCoro::Task<void> {
    try {
      co_await client.files(2, 5, "", token);
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
  };
  auto running = run();
  ASSERT_TRUE(spinUntil([&] { return !standIn.requestsTo("/warehouse/computers/2/folders/5/files").empty(); }));
  // The end of the session leaves a call with a cancellation of its own alone.
  api->cancelRequests();
  QCoreApplication::processEvents();
  EXPECT_FALSE(done);
  token->cancel();
  ASSERT_TRUE(spinUntil([&] { return done; }));
  EXPECT_EQ(apiOutcomeOf(failure).kind, "cancelled");

  // A plain call is the session's: its end aborts it with the generic text.
  api->bindSession(test_api::kToken);
  standIn.script("POST", "/warehouse/computers/2/folders/5/files/request", hang);
  RemoteFilesApi plain = remote();
  done = false;
  auto runPlain = [&]() -> QCoro::Task<void> {
    try {
      co_await plain.requestFile(entry(2, 5, "a"));
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
  };
  auto runningPlain = runPlain();
  ASSERT_TRUE(spinUntil([&] { return !standIn.requestsTo("/warehouse/computers/2/folders/5/files/request").empty(); }));
  api->cancelRequests();
  ASSERT_TRUE(spinUntil([&] { return done; }));
  const ApiOutcome outcome = apiOutcomeOf(failure);
  EXPECT_EQ(outcome.kind, "api");
  EXPECT_EQ(outcome.message, remote_files_text::kUnreachable);
  EXPECT_FALSE(outcome.status);
}

// Ticket addresses are credentials: neither the log nor any failure's text carries one.
TEST_F(RemoteFilesApiTest, TicketAddressesStayOutOfLogsAndFailures) {
  static QStringList logged;
  logged.clear();
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) { logged << text; });
  RemoteFilesApi client = remote();
  const QString path = "/warehouse/computers/2/folders/5/files/ticket";
  const std::string secret = "https://127.0.0.1:9/f?ticket=SECRET-42";
  std::vector<std::string> texts;
  standIn.script("POST", path, ScriptedReply::json(200, {{"data", {{"ticket", {{"url", secret}}}}}}));
  EXPECT_EQ(awaitTask(client.ticket(entry(2, 5, "a"), nullptr)).toStdString(), secret);
  for (const ScriptedReply& reply : {ScriptedReply::json(500, {{"message", "busy"}, {"url", secret}}),
                                     ScriptedReply::json(200, {{"data", {{"ticket", {{"url", 7}}}}}}),
                                     ScriptedReply::plain(200, QByteArray::fromStdString(secret))}) {
    standIn.clearScripts();
    standIn.script("POST", path, reply);
    const ApiOutcome outcome = apiOutcomeOf(apiFailureOf(client.ticket(entry(2, 5, "a"), nullptr)));
    EXPECT_NE(outcome.kind, "none");
    texts.push_back(outcome.message);
  }
  qInstallMessageHandler(previous);
  for (const std::string& text : texts) EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  for (const QString& line : logged) EXPECT_FALSE(line.contains("SECRET")) << line.toStdString();
}

// The other computer of the account publishes a share and its manifest; this one lists it,
// opens a peer-to-peer session to it, and copies into it through an upload task.
TEST_F(RemoteFilesApiTest, AgainstTheStandInsRecordsOfTheOtherComputer) {
  auto other = api->httpClient();
  awaitTask(other->post(
      "/warehouse/computers/heartbeat",
      ordered_json{{"device_id", "dev-a"}, {"name", "本机"}, {"remote_capabilities", ordered_json::array()}}));
  awaitTask(other->post("/warehouse/computers/heartbeat",
                        ordered_json{{"device_id", "dev-b"},
                                     {"name", "书房"},
                                     {"lan_base_url", "http://127.0.0.1:9"},
                                     {"remote_capabilities", {"p2p_archive_v1", "p2p_range_v1", "device_inbox_v1"}}}));
  awaitTask(
      other->post("/warehouse/computers/folders",
                  ordered_json{{"device_id", "dev-b"}, {"local_id", "share-b"}, {"name", "照片"}, {"file_count", 1}}));
  const ordered_json file = {{"relative_path", "a/m.mkv"},
                             {"parent_path", "a"},
                             {"name", "m.mkv"},
                             {"is_directory", false},
                             {"file_size", 4096},
                             {"mime_type", "video/x-matroska"},
                             {"modified_at", "2026-03-04T05:06:07.250"}};
  const ordered_json manifest = {{"device_id", "dev-b"}, {"local_id", "share-b"}, {"generation", "g1"}};
  ordered_json begin = manifest;
  begin["manifest_hash"] = "h";
  begin["item_count"] = 1;
  ordered_json batch = manifest;
  batch["files"] = {file};
  awaitTask(other->post("/warehouse/computers/files/manifests/begin", begin));
  awaitTask(other->post("/warehouse/computers/files/manifests/batch", batch));
  awaitTask(other->post("/warehouse/computers/files/manifests/commit", manifest));

  RemoteFilesApi client = remote();
  auto devices = awaitTask(client.sharedItems(nullptr));
  // Every computer that beats is listed, this one without shares.
  ASSERT_EQ(devices.size(), 2u);
  if (devices[0].device.deviceId == "dev-a") std::swap(devices[0], devices[1]);
  EXPECT_EQ(devices[1].device.deviceId, "dev-a");
  EXPECT_TRUE(devices[1].folders.empty());
  const RemoteComputerFileDevice device = devices[0].device;
  EXPECT_EQ(device.computerId, 2);
  EXPECT_EQ(device.deviceId, "dev-b");
  EXPECT_EQ(device.name, QStringLiteral("书房"));
  EXPECT_TRUE(device.canUseP2PArchive());
  EXPECT_TRUE(device.p2pRange);
  EXPECT_TRUE(device.canReceiveInbox());
  EXPECT_FALSE(device.canUseLanArchive());
  ASSERT_EQ(devices[0].folders.size(), 1u);
  const RemoteComputerFolder folder = devices[0].folders[0];
  EXPECT_EQ(folder.localId, "share-b");

  EXPECT_TRUE(awaitTask(client.files(device.computerId, folder.folderId, "", nullptr)).empty());
  const auto entries = awaitTask(client.files(device.computerId, folder.folderId, "a", nullptr));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size, 4096);
  EXPECT_EQ(entries[0].folderId, folder.folderId);
  EXPECT_TRUE(entries[0].modifiedAt);

  // The session reaches the other computer with the source's facts from its manifest.
  const ComputerP2PSession session = awaitTask(client.createP2PRange(entries[0], "v=0 offer", nullptr));
  EXPECT_TRUE(session.range);
  EXPECT_EQ(session.folderLocalId, "share-b");
  EXPECT_EQ(session.sourceSize, 4096);
  TransferApi answering(api->httpClientProvider());
  const auto pending = awaitTask(answering.pendingP2PSessions("dev-b"));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].offerSdp, "v=0 offer");
  awaitTask(client.sendP2PCandidates(session.id, {"c1"}, nullptr));
  awaitTask(client.sendP2PCandidates(session.id, {"c1", "c2"}, nullptr));
  EXPECT_EQ(awaitTask(client.p2pSession(session.id, nullptr)).mobileCandidates, (QStringList{"c1", "c2"}));
  awaitTask(client.finishP2PSession(session.id, "cancelled", ""));
  EXPECT_EQ(apiOutcomeOf(apiFailureOf(client.finishP2PSession(session.id, "failed", "x"))).status, 409);
  EXPECT_EQ(standIn.p2pSession(session.id)->value("status", ""), "cancelled");
  EXPECT_EQ(
      apiOutcomeOf(apiFailureOf(client.createP2PArchive(device.computerId, folder.folderId + 1, "", "v=0"))).status,
      404);

  // A relay request, then its cancellation.
  const RemoteFileRequest request = awaitTask(client.requestFile(entries[0]));
  EXPECT_TRUE(request.pending());
  EXPECT_EQ(request.fileSize, 4096);
  standIn.updateFileRequest(request.id, {{"status", "ready"}, {"media_url", "https://relay/x"}});
  EXPECT_EQ(awaitTask(client.fileRequest(request.id, nullptr)).mediaUrl, "https://relay/x");
  awaitTask(client.cancelFileRequest(request.id));
  EXPECT_EQ(standIn.fileRequest(request.id)->value("status", ""), "cancelled");

  // A pull upload into the share: the other computer sees it pending until it is cancelled.
  ShareCopyTarget into{device, folder, "a"};
  const ShareUploadIntent task =
      awaitTask(client.startShareUpload("text/plain", "n.txt", RemoteTransferConflictPolicy::rename, 5, into));
  EXPECT_EQ(task.transport, "pull");
  EXPECT_EQ(task.conflictPolicy, RemoteTransferConflictPolicy::rename);
  EXPECT_EQ(awaitTask(client.pendingShareUploads("dev-b", nullptr)).size(), 1u);
  awaitTask(client.cancelUpload(task.id));
  EXPECT_EQ(awaitTask(client.uploadStatus(task.id, nullptr)).status, "cancelled");
  EXPECT_TRUE(awaitTask(client.pendingShareUploads("dev-b", nullptr)).empty());
  const QString ticket = awaitTask(client.ticket(entries[0], nullptr));
  EXPECT_TRUE(ticket.startsWith("http://127.0.0.1:9/")) << ticket.toStdString();
}

TEST(RemoteFilesCleanup, ACleanupCallOutlivesSignOutAndGivesUpAfterFiveSeconds) {
  ServiceStandIn standIn;
  ASSERT_TRUE(standIn.start());
  standIn.addAccount({"1", "pw", test_api::kToken, ordered_json{{"id", 7}}});
  ManualClock clock;
  AssistantApi api([] {}, [] { return QString::fromUtf8(test_api::kToken); },
                   ServiceConfig(standIn.apiBase(), standIn.caCertificates()), &clock);
  api.bindSession(test_api::kToken);
  ScriptedReply hang;
  hang.hang = true;
  standIn.script("POST", "/warehouse/computers/uploads/8/fail", hang);

  RemoteFilesApi client(api.httpClient());
  std::exception_ptr failure;
  bool done = false;
  auto run = [&]() -> QCoro::Task<void> {
    try {
      co_await client.failUpload(8, "对方暂无法接收跨网传输");
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
  };
  auto running = run();
  // Signing out cancels the session's requests; this one still arrives.
  api.bindSession(QString());
  ASSERT_TRUE(spinUntil([&] { return !standIn.requestsTo("/warehouse/computers/uploads/8/fail").empty(); }));
  EXPECT_EQ(standIn.requestsTo("/warehouse/computers/uploads/8/fail")[0].json()["error_message"],
            "对方暂无法接收跨网传输");
  ASSERT_TRUE(spinUntil([&] { return hasPendingDelay(clock, 5s) || done; }));
  EXPECT_FALSE(done);
  clock.advance(4999ms);
  QCoreApplication::processEvents();
  EXPECT_FALSE(done);
  clock.advance(1ms);
  ASSERT_TRUE(spinUntil([&] { return done; }));
  const ApiOutcome outcome = apiOutcomeOf(failure);
  EXPECT_EQ(outcome.kind, "api");
  EXPECT_EQ(outcome.message, remote_files_text::kUnreachable);
}

}  // namespace
}  // namespace velmora
