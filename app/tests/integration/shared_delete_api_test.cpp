// The delete-task client over HTTPS against the stand-in: request paths and bodies holding only
// the members given, the task replies, the two failure texts by status (also without network
// and after the receive time-out), cancellation before and during a call, and the stand-in's
// status moves as both computers see them.
#include "data/pool/shared_delete_api.h"

#include <gtest/gtest.h>

#include "common/closed_port.h"
#include "core/clock.h"
#include "files/remote_files_failure.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/delete_tasks_path.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using stand_in::ScriptedReply;
using testing_support::awaitTask;
using testing_support::spinUntil;

using test_support::kTasks;
constexpr const char* kId = "6f1c2b0e-1d2a-4c3b-9e8f-0a1b2c3d4e5f";

struct Outcome {
  std::string kind;  // "none", "cancelled", "api", "reply", "other"
  std::string message;
  std::optional<int> status;
  bool operator==(const Outcome&) const = default;
};

template <typename T>
Outcome outcomeOf(QCoro::Task<T> task) {
  try {
    awaitTask(std::move(task));
  } catch (const RemoteFileCancelled&) {
    return {"cancelled", {}, std::nullopt};
  } catch (const RemoteApiFailure& f) {
    return {"api", f.what(), f.statusCode()};
  } catch (const RemoteFilesReplyError& f) {
    return {"reply", {}, std::nullopt};
  } catch (const std::exception& f) {
    return {"other", f.what(), std::nullopt};
  }
  return {"none", {}, std::nullopt};
}

class SharedDeleteApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    standIn.setSessionDevice(test_api::kToken, "dev-b");
  }

  // A share of computer dev-b as the stand-in knows it once dev-b published it.
  SharedPoolItem publishedItem(const QString& relativePath, bool directory) {
    const ordered_json record = {{"local_id", "share-b"}, {"device_id", "dev-b"}, {"name", "文档"}};
    const AssistantHttpResponse reply = awaitTask(api->httpClient()->post("/warehouse/computers/folders", record));
    SharedPoolItem item;
    item.device.computerId = standIn.computerIdOf("dev-b");
    item.folder.folderId = reply.body["data"]["folder"]["id"].get<std::int64_t>();
    item.folder.localId = "share-b";
    if (!relativePath.isEmpty()) {
      RemoteComputerFileEntry entry;
      entry.relativePath = relativePath;
      entry.isDirectory = directory;
      item.entry = entry;
    }
    return item;
  }
  ordered_json lastBody(const QString& path) {
    const auto sent = standIn.requestsTo(path);
    EXPECT_FALSE(sent.empty()) << path.toStdString();
    return sent.empty() ? ordered_json() : sent.back().json();
  }
  std::string statusOf(const QString& id) { return standIn.deleteTask(id).value_or(ordered_json())["status"]; }

  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  RemoteFileToken none = std::make_shared<RemoteFileCancellation>();
};

TEST_F(SharedDeleteApiTest, CallsCarryOnlyTheGivenMembersAndReadTheTasks) {
  SharedDeleteClient client(api->httpClient());
  const SharedPoolItem item = publishedItem("docs/a b.txt", false);
  const SharedDeleteTask created = awaitTask(client.start(kId, item, MoveDisposition::permanent, none));
  const ordered_json body = lastBody(kTasks + kId);
  EXPECT_EQ(body, (ordered_json{{"source_id", item.device.computerId},
                                {"folder_id", item.folder.folderId},
                                {"relative_path", "docs/a b.txt"},
                                {"directory", false},
                                {"disposition", "permanent"}}));
  EXPECT_EQ(created.id, QString::fromLatin1(kId));
  EXPECT_EQ(created.folderLocalId, QStringLiteral("share-b"));  // the source computer's own id
  EXPECT_EQ(created.status, SharedDeleteStatus::pending);
  EXPECT_EQ(created.contentDigest, QString());

  // The share itself: an empty path, the share's kind.
  SharedPoolItem root = publishedItem({}, false);
  root.folder.entryKind = SharedEntryKind::folder;
  awaitTask(client.start("root-task", root, MoveDisposition::trash, none));
  EXPECT_EQ(lastBody(kTasks + "root-task")["relative_path"], "");
  EXPECT_EQ(lastBody(kTasks + "root-task")["directory"], true);
  EXPECT_EQ(lastBody(kTasks + "root-task")["disposition"], "trash");

  // The source computer's list, then each step with exactly the members given.
  const std::vector<SharedDeleteTask> waiting = awaitTask(client.pending(none));
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(standIn.requestsTo(kTasks + "pending").back().method, "GET");
  struct Step {
    SharedDeleteUpdate update;
    std::optional<QString> digest;
    std::optional<SharedDeleteReceipt> receipt;
    std::optional<QString> stamp;
    ordered_json expected;
    const char* status;
  };
  const Step steps[] = {
      {SharedDeleteUpdate::prepare,
       "d1",
       std::nullopt,
       "s1",
       {{"content_digest", "d1"}, {"source_stamp", "s1"}},
       "prepared"},
      {SharedDeleteUpdate::authorize, "d1", std::nullopt, std::nullopt, {{"content_digest", "d1"}}, "ready"},
      {SharedDeleteUpdate::claim, std::nullopt, std::nullopt, std::nullopt, ordered_json::object(), "claimed"},
      {SharedDeleteUpdate::receipt,
       std::nullopt,
       SharedDeleteReceipt::deleted,
       std::nullopt,
       {{"receipt", "deleted"}},
       "deleted"},
  };
  for (const Step& s : steps) {
    awaitTask(client.update(kId, s.update, none, s.digest, s.receipt, s.stamp));
    const QString path = kTasks + kId + "/" + toString(s.update);
    EXPECT_EQ(standIn.requestsTo(path).back().method, "POST") << toString(s.update);
    EXPECT_EQ(lastBody(path), s.expected) << toString(s.update);
    EXPECT_EQ(statusOf(kId), s.status) << toString(s.update);
  }
  EXPECT_EQ(standIn.authorizedDeleteDigest(kId), QStringLiteral("d1"));
  const SharedDeleteTask done = awaitTask(client.status(kId, none));
  EXPECT_EQ(done.status, SharedDeleteStatus::deleted);
  EXPECT_EQ(done.receipt, SharedDeleteReceipt::deleted);
  EXPECT_EQ(done.contentDigest, QStringLiteral("d1"));
  EXPECT_EQ(done.sourceStamp, QStringLiteral("s1"));
  // Only the open task is still listed.
  ASSERT_EQ(awaitTask(client.pending(none)).size(), 1u);

  // An id is one path segment whatever it holds.
  standIn.addDeleteTask("../a/b c", "dev-b", test_api::kToken, {{"folder_local_id", "share-b"}});
  EXPECT_EQ(awaitTask(client.status("../a/b c", none)).id, QStringLiteral("../a/b c"));
  EXPECT_EQ(standIn.requests().back().path.toStdString(), "/api/v1/warehouse/computers/delete-tasks/..%2Fa%2Fb%20c");
  // Dot segments would reach other endpoints once resolved: no call goes out for them.
  const std::size_t sent = standIn.requests().size();
  for (const char* dots : {"..", ".", ""}) {
    EXPECT_EQ(outcomeOf(client.update(dots, SharedDeleteUpdate::claim, none)),
              (Outcome{"api", SharedDeleteApi::kTaskInvalid, std::nullopt}))
        << dots;
    EXPECT_EQ(outcomeOf(client.status(dots, none)).kind, "api") << dots;
  }
  EXPECT_EQ(standIn.requests().size(), sent);
}

TEST_F(SharedDeleteApiTest, TheStandInMovesATaskOnlyAlongItsSteps) {
  SharedDeleteClient client(api->httpClient());
  const SharedPoolItem item = publishedItem("a.txt", false);
  const std::string invalid = SharedDeleteApi::kTaskInvalid;
  const Outcome refused{"api", invalid, 409};
  const Outcome ok{"none", {}, std::nullopt};
  // Each row: a fresh task brought to `from`, then one step.
  struct Case {
    const char* from;
    SharedDeleteUpdate update;
    std::optional<SharedDeleteReceipt> receipt;
    Outcome expected;
    const char* status;  // afterwards
  };
  const Case cases[] = {
      {"pending", SharedDeleteUpdate::authorize, std::nullopt, refused, "pending"},
      {"pending", SharedDeleteUpdate::claim, std::nullopt, refused, "pending"},
      {"pending", SharedDeleteUpdate::receipt, SharedDeleteReceipt::deleted, refused, "pending"},
      {"pending", SharedDeleteUpdate::receipt, SharedDeleteReceipt::sourceChanged, ok, "failed"},
      {"prepared", SharedDeleteUpdate::prepare, std::nullopt, refused, "prepared"},
      {"prepared", SharedDeleteUpdate::cancel, std::nullopt, ok, "cancelled"},
      {"ready", SharedDeleteUpdate::receipt, SharedDeleteReceipt::sourceChanged, ok, "failed"},
      {"claimed", SharedDeleteUpdate::claim, std::nullopt, refused, "claimed"},
      {"claimed", SharedDeleteUpdate::receipt, SharedDeleteReceipt::deleteFailed, ok, "failed"},
      {"claimed", SharedDeleteUpdate::cancel, std::nullopt, ok, "cancelled"},
      {"deleted", SharedDeleteUpdate::cancel, std::nullopt, refused, "deleted"},
      {"cancelled", SharedDeleteUpdate::claim, std::nullopt, refused, "cancelled"},
  };
  const std::vector<std::string> order = {"pending", "prepared", "ready", "claimed", "deleted"};
  int n = 0;
  for (const Case& c : cases) {
    const QString id = QStringLiteral("task-%1").arg(++n);
    awaitTask(client.start(id, item, MoveDisposition::trash, none));
    if (std::string(c.from) == "cancelled") awaitTask(client.update(id, SharedDeleteUpdate::cancel, none));
    for (std::size_t i = 1; i < order.size() && statusOf(id) != c.from; ++i) {
      const SharedDeleteUpdate next[] = {SharedDeleteUpdate::prepare, SharedDeleteUpdate::authorize,
                                         SharedDeleteUpdate::claim, SharedDeleteUpdate::receipt};
      const std::optional<SharedDeleteReceipt> receipt =
          next[i - 1] == SharedDeleteUpdate::receipt ? std::optional(SharedDeleteReceipt::deleted) : std::nullopt;
      awaitTask(client.update(id, next[i - 1], none, QStringLiteral("d"), receipt, QStringLiteral("s")));
    }
    ASSERT_EQ(statusOf(id), c.from) << id.toStdString();
    EXPECT_EQ(outcomeOf(client.update(id, c.update, none, std::nullopt, c.receipt)), c.expected)
        << c.from << " " << toString(c.update);
    EXPECT_EQ(statusOf(id), c.status) << c.from << " " << toString(c.update);
  }
  // A task for a share the stand-in does not know, or on another computer, is not made.
  SharedPoolItem elsewhere = item;
  elsewhere.device.computerId += 5;
  EXPECT_EQ(outcomeOf(client.start("x", elsewhere, MoveDisposition::trash, none)).status, 404);
  // Scripted failures answer the next calls of a step and change nothing.
  standIn.failDeleteTaskCalls("claim", 503, 2);
  awaitTask(client.start("y", item, MoveDisposition::trash, none));
  awaitTask(
      client.update("y", SharedDeleteUpdate::prepare, none, QStringLiteral("d"), std::nullopt, QStringLiteral("s")));
  awaitTask(client.update("y", SharedDeleteUpdate::authorize, none, QStringLiteral("d")));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(outcomeOf(client.update("y", SharedDeleteUpdate::claim, none)).status, 503);
  EXPECT_EQ(statusOf("y"), "ready");
  EXPECT_EQ(outcomeOf(client.update("y", SharedDeleteUpdate::claim, none)), ok);
}

TEST_F(SharedDeleteApiTest, FailuresReadAsTheTwoTexts) {
  SharedDeleteClient client(api->httpClient());
  const std::string invalid = SharedDeleteApi::kTaskInvalid;
  const std::string unreachable = SharedDeleteApi::kUnreachable;
  const QString path = kTasks + kId;
  ScriptedReply dropped;
  dropped.drop = true;
  struct Case {
    const char* name;
    ScriptedReply reply;
    Outcome expected;
  };
  const Case cases[] = {
      {"409", ScriptedReply::json(409, {{"message", "task is not ready"}}), {"api", invalid, 409}},
      {"404", ScriptedReply::json(404, {{"message", "no such task"}}), {"api", unreachable, 404}},
      {"400", ScriptedReply::json(400, ordered_json::object()), {"api", unreachable, 400}},
      {"503", ScriptedReply::plain(503, "busy"), {"api", unreachable, 503}},
      {"401", ScriptedReply::json(401, {{"code", "unauthorized"}}), {"api", unreachable, 401}},
      {"a reply that is not JSON", ScriptedReply::plain(200, "{oops"), {"api", unreachable, std::nullopt}},
      {"no answer", dropped, {"api", unreachable, std::nullopt}},
      // The data member when it is an object, else nothing: the task is then missing.
      {"data a list", ScriptedReply::json(200, {{"data", ordered_json::array()}}), {"reply", {}, std::nullopt}},
      {"task of the wrong shape",
       ScriptedReply::json(200, {{"data", {{"task", {{"id", 3}}}}}}),
       {"reply", {}, std::nullopt}},
  };
  for (const Case& c : cases) {
    standIn.clearScripts();
    standIn.script("GET", path, c.reply);
    EXPECT_EQ(outcomeOf(client.status(kId, none)), c.expected) << c.name;
  }
  // An update does not use the reply.
  standIn.script("POST", path + "/claim", ScriptedReply::json(200, {{"data", "x"}}));
  EXPECT_EQ(outcomeOf(client.update(kId, SharedDeleteUpdate::claim, none)).kind, "none");

  // No network: nothing listens.
  QUrl closed = standIn.apiBase();
  closed.setPort(testing_support::closedPort());
  AssistantHttpOptions offline;
  offline.baseUrl = closed;
  offline.sslConfiguration = ServiceConfig(closed, standIn.caCertificates()).sslConfiguration();
  SharedDeleteClient unplugged(std::make_shared<AssistantHttpClient>(offline));
  EXPECT_EQ(outcomeOf(unplugged.pending(none)), (Outcome{"api", unreachable, std::nullopt}));

  // A service that does not answer within 5 s.
  ManualClock clock;
  AssistantHttpOptions slow;
  slow.baseUrl = standIn.apiBase();
  slow.sslConfiguration = ServiceConfig(standIn.apiBase(), standIn.caCertificates()).sslConfiguration();
  slow.defaultHeaders = {{"Authorization", QByteArray("Bearer ") + test_api::kToken}};
  SharedDeleteClient waiting(std::make_shared<AssistantHttpClient>(slow, &clock));
  ScriptedReply hang;
  hang.hang = true;
  standIn.script("GET", kTasks + "pending", hang);
  std::optional<Outcome> outcome;
  auto run = [&]() -> QCoro::Task<void> {
    try {
      co_await waiting.pending(none);
      outcome = Outcome{"none", {}, std::nullopt};
    } catch (const RemoteApiFailure& f) {
      outcome = Outcome{"api", f.what(), f.statusCode()};
    }
  };
  auto running = run();
  ASSERT_TRUE(spinUntil([&] { return !standIn.requestsTo(kTasks + "pending").empty(); }));
  ASSERT_TRUE(spinUntil([&] {
    const auto delays = clock.pendingDelays();
    return std::find(delays.begin(), delays.end(), 5000ms) != delays.end();
  }));
  clock.advance(4999ms);
  QCoreApplication::processEvents();
  EXPECT_FALSE(outcome);
  clock.advance(1ms);
  ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, (Outcome{"api", unreachable, std::nullopt}));
}

TEST_F(SharedDeleteApiTest, CancellationBeforeAndDuringACall) {
  SharedDeleteClient client(api->httpClient());
  auto cancelled = std::make_shared<RemoteFileCancellation>();
  cancelled->cancel();
  const SharedPoolItem item;
  const Outcome gone{"cancelled", {}, std::nullopt};
  EXPECT_EQ(outcomeOf(client.pending(cancelled)), gone);
  EXPECT_EQ(outcomeOf(client.status(kId, cancelled)), gone);
  EXPECT_EQ(outcomeOf(client.start(kId, item, MoveDisposition::trash, cancelled)), gone);
  EXPECT_EQ(outcomeOf(client.update(kId, SharedDeleteUpdate::cancel, cancelled)), gone);
  EXPECT_TRUE(standIn.requests().empty());

  // Cancelled while the service has not answered: at once, and the session's end alone does not
  // end the call.
  ScriptedReply hang;
  hang.hang = true;
  standIn.script("POST", kTasks + kId + "/claim", hang);
  auto token = std::make_shared<RemoteFileCancellation>();
  std::optional<Outcome> outcome;
  auto running = [](SharedDeleteClient& c, RemoteFileToken t, std::optional<Outcome>& out) -> QCoro::Task<void> {
    try {
      co_await c.update(kId, SharedDeleteUpdate::claim, t);
      out = Outcome{"none", {}, std::nullopt};
    } catch (const RemoteFileCancelled&) {
      out = Outcome{"cancelled", {}, std::nullopt};
    } catch (const std::exception& e) {
      out = Outcome{"other", e.what(), std::nullopt};
    }
  }(client, token, outcome);
  ASSERT_TRUE(spinUntil([&] { return !standIn.requestsTo(kTasks + kId + "/claim").empty(); }));
  api->cancelRequests();
  QCoreApplication::processEvents();
  EXPECT_FALSE(outcome);
  token->cancel();
  ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, gone);
}

}  // namespace
}  // namespace velmora
