#include "application/session/desktop_device_directory.h"

#include <deque>
#include <gtest/gtest.h>

#include "core/async.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

using testing_support::awaitTask;
using testing_support::spinUntil;
using Action = ComputerDirectoryAction;

DesktopRemoteComputer computer(int64_t id, bool offline = false, bool waitingForLogin = false, bool saved = false) {
  DesktopRemoteComputer c;
  c.id = id;
  c.name = "PC-" + std::to_string(id);
  c.platform = "windows";
  c.deviceId = "device-" + std::to_string(id);
  c.offline = offline;
  c.waitingForLogin = waitingForLogin;
  c.saved = saved;
  return c;
}

std::vector<int64_t> ids(const std::vector<DesktopRemoteComputer>& list) {
  std::vector<int64_t> out;
  for (const auto& c : list) out.push_back(c.id);
  return out;
}

// The service side: every call waits until the test answers it.
struct Service {
  struct Call {
    std::string what;
    Completer<> gate;
    std::vector<DesktopRemoteComputer> list;
    std::exception_ptr failure;
  };
  std::deque<Call> calls;
  int apisMade = 0;

  QCoro::Task<void> enter(std::string what, std::vector<DesktopRemoteComputer>* list = nullptr) {
    calls.push_back(Call{std::move(what), Completer<>{}, {}, nullptr});
    Call* call = &calls.back();  // deque: stays put while others are added
    co_await Completer<>(call->gate);
    if (call->failure) std::rethrow_exception(call->failure);
    if (list) *list = call->list;
  }
  void succeed(size_t index, std::vector<DesktopRemoteComputer> list = {}) {
    calls.at(index).list = std::move(list);
    Completer<> gate = calls.at(index).gate;
    gate.complete();
  }
  void fail(size_t index, const std::string& message) {
    calls.at(index).failure = std::make_exception_ptr(DesktopRemoteFailure(message));
    Completer<> gate = calls.at(index).gate;
    gate.complete();
  }
};

class FakeApi : public DesktopRemoteApi {
 public:
  explicit FakeApi(Service& service) : service_(service) {}
  QCoro::Task<std::vector<DesktopRemoteComputer>> list(std::string own) override {
    std::vector<DesktopRemoteComputer> result;
    co_await service_.enter("list " + own, &result);
    co_return result;
  }
  QCoro::Task<void> setSaved(int64_t id, bool saved) override {
    return service_.enter("saved " + std::to_string(id) + (saved ? " true" : " false"));
  }
  QCoro::Task<void> remove(int64_t id) override { return service_.enter("remove " + std::to_string(id)); }

 private:
  Service& service_;
};

class DesktopDeviceDirectoryTest : public ::testing::Test {
 protected:
  void load(std::vector<DesktopRemoteComputer> list) {
    size_t index = service.calls.size();
    auto task = directory.refresh();
    service.succeed(index, std::move(list));
    awaitTask(std::move(task));
  }

  Service service;
  std::string ownId = "self";
  int notified = 0;
  std::vector<std::vector<int64_t>> published;
  DesktopDeviceDirectory directory{
      [this] {
        ++service.apisMade;
        return std::make_unique<FakeApi>(service);
      },
      [this] { return ownId; }, [this] { ++notified; },
      [this](const DesktopDeviceDirectory::ComputerList& list) { published.push_back(ids(list)); }};
};

TEST_F(DesktopDeviceDirectoryTest, SignedOutRefreshDoesNothing) {
  ownId.clear();
  awaitTask(directory.refresh());
  EXPECT_EQ(service.apisMade, 0);
  EXPECT_EQ(notified, 0);
  EXPECT_FALSE(directory.loading());
}

TEST_F(DesktopDeviceDirectoryTest, RefreshPublishesTheListAndIgnoresARefreshWhileLoading) {
  auto first = directory.refresh();
  EXPECT_TRUE(directory.loading());
  EXPECT_EQ(notified, 1);
  auto second = directory.refresh();  // ignored: one is loading
  awaitTask(std::move(second));
  ASSERT_EQ(service.calls.size(), 1u);
  EXPECT_EQ(service.calls[0].what, "list self");
  service.succeed(0, {computer(1), computer(2)});
  awaitTask(std::move(first));
  EXPECT_FALSE(directory.loading());
  EXPECT_EQ(directory.error(), std::nullopt);
  EXPECT_EQ(ids(directory.computers()), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(published, (std::vector<std::vector<int64_t>>{{1, 2}}));
  EXPECT_EQ(notified, 2);
}

TEST_F(DesktopDeviceDirectoryTest, FailuresShowTheListErrorUnlessASilentRefreshHasAList) {
  struct Case {
    bool haveList;
    bool silent;
    bool error;
  };
  const Case cases[] = {{false, false, true}, {false, true, true}, {true, false, true}, {true, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.haveList) + std::to_string(c.silent));
    directory.reset();
    if (c.haveList) load({computer(7)});
    size_t index = service.calls.size();
    auto task = directory.refresh(c.silent);
    service.fail(index, "network down");
    awaitTask(std::move(task));
    EXPECT_FALSE(directory.loading());
    EXPECT_EQ(directory.error(), c.error ? std::optional<std::string>("无法读取设备列表，请重试") : std::nullopt);
    // The last good list stays either way.
    EXPECT_EQ(directory.computers().size(), c.haveList ? 1u : 0u);
  }
}

TEST_F(DesktopDeviceDirectoryTest, NonSilentRefreshClearsTheErrorAtOnce) {
  auto failing = directory.refresh();
  service.fail(0, "x");
  awaitTask(std::move(failing));
  ASSERT_TRUE(directory.error());
  auto next = directory.refresh();
  EXPECT_EQ(directory.error(), std::nullopt);
  service.succeed(1, {});
  awaitTask(std::move(next));
}

TEST_F(DesktopDeviceDirectoryTest, ActionsUpdateTheListInPlace) {
  struct Case {
    Action action;
    DesktopRemoteComputer target;
    std::string call;
    bool kept;
    bool saved;
  };
  const Case cases[] = {
      {Action::save, computer(5, true, false, false), "saved 5 true", true, true},
      {Action::unsave, computer(5, false, false, true), "saved 5 false", true, false},
      {Action::unsave, computer(5, true, true, true), "saved 5 false", true, false},
      // Offline and not waiting for login: it was listed only because it was saved.
      {Action::unsave, computer(5, true, false, true), "saved 5 false", false, false},
      {Action::remove, computer(5), "remove 5", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    directory.reset();
    service.calls.clear();
    load({computer(4), c.target, computer(6)});
    published.clear();
    auto task = directory.apply(5, c.action);
    EXPECT_TRUE(directory.pending(5));
    EXPECT_FALSE(directory.pending(4));
    ASSERT_EQ(service.calls.back().what, c.call);
    service.succeed(service.calls.size() - 1);
    awaitTask(std::move(task));
    EXPECT_FALSE(directory.pending(5));
    std::vector<int64_t> expected = c.kept ? std::vector<int64_t>{4, 5, 6} : std::vector<int64_t>{4, 6};
    EXPECT_EQ(ids(directory.computers()), expected);
    EXPECT_EQ(published, (std::vector<std::vector<int64_t>>{expected}));
    if (c.kept) {
      EXPECT_EQ(directory.computers()[1].saved, c.saved);
    }
    EXPECT_EQ(directory.computers().front(), computer(4));  // others untouched
  }
}

TEST_F(DesktopDeviceDirectoryTest, SecondActionOnTheSameComputerIsIgnored) {
  load({computer(5)});
  auto first = directory.apply(5, Action::save);
  auto second = directory.apply(5, Action::remove);
  awaitTask(std::move(second));
  EXPECT_EQ(service.calls.size(), 2u);  // the load and the first action only
  service.succeed(1);
  awaitTask(std::move(first));
  EXPECT_EQ(ids(directory.computers()), (std::vector<int64_t>{5}));
}

TEST_F(DesktopDeviceDirectoryTest, FailedActionReachesTheCallerAndLeavesTheList) {
  load({computer(5, false, false, true)});
  published.clear();
  auto task = directory.apply(5, Action::unsave);
  service.fail(1, "保存状态更新失败");
  try {
    awaitTask(std::move(task));
    FAIL() << "no failure";
  } catch (const DesktopRemoteFailure& failure) {
    EXPECT_EQ(failure.message(), "保存状态更新失败");
  }
  EXPECT_FALSE(directory.pending(5));
  EXPECT_TRUE(directory.computers().at(0).saved);
  EXPECT_TRUE(published.empty());
}

TEST_F(DesktopDeviceDirectoryTest, ResetDiscardsTheOutcomeOfARunningAction) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    directory.reset();
    load({computer(5)});
    published.clear();
    auto task = directory.apply(5, Action::remove);
    size_t index = service.calls.size() - 1;
    directory.reset();
    EXPECT_FALSE(directory.pending(5));
    int before = notified;
    if (fails) {
      service.fail(index, "删除设备失败");
    } else {
      service.succeed(index);
    }
    EXPECT_NO_THROW(awaitTask(std::move(task)));
    EXPECT_TRUE(directory.computers().empty());
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(notified, before);
  }
}

TEST_F(DesktopDeviceDirectoryTest, ActionCompletingDuringARefreshSupersedesIt) {
  load({computer(5), computer(6)});
  auto refresh = directory.refresh();
  auto action = directory.apply(6, Action::remove);
  service.succeed(2);  // the action ends first
  awaitTask(std::move(action));
  EXPECT_FALSE(directory.loading());
  EXPECT_EQ(ids(directory.computers()), (std::vector<int64_t>{5}));
  service.succeed(1, {computer(5), computer(6), computer(9)});  // late list: dropped
  awaitTask(std::move(refresh));
  EXPECT_EQ(ids(directory.computers()), (std::vector<int64_t>{5}));
  EXPECT_FALSE(directory.loading());
}

}  // namespace
}  // namespace velmora
