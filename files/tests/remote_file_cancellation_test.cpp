// The cancellation token's listener rules and the failure kinds callers branch on.
#include "files/remote_file_cancellation.h"

#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "files/remote_files_failure.h"

namespace velmora {
namespace {

TEST(RemoteFileCancellationTest, CancelRunsEachListenerOnceInRegistrationOrderAndDropsThem) {
  RemoteFileCancellation token;
  std::vector<int> calls;
  auto held = std::make_shared<int>(0);
  for (int i = 0; i < 5; ++i) token.listen([&calls, held, i] { calls.push_back(i); });
  EXPECT_EQ(held.use_count(), 6);
  EXPECT_NO_THROW(token.check());
  token.cancel();
  token.cancel();
  EXPECT_EQ(calls, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(held.use_count(), 1) << "listeners must be released once they ran";
  EXPECT_TRUE(token.isCancelled());
  EXPECT_THROW(token.check(), RemoteFileCancelled);
}

TEST(RemoteFileCancellationTest, ListenOnACancelledTokenCallsBeforeReturning) {
  RemoteFileCancellation token;
  token.cancel();
  bool called = false;
  auto remove = token.listen([&] { called = true; });
  EXPECT_TRUE(called);
  remove();  // harmless
}

TEST(RemoteFileCancellationTest, RemovedListenersDoNotRun) {
  RemoteFileCancellation token;
  std::vector<std::string> calls;
  auto removeEarly = token.listen([&] { calls.push_back("early"); });
  RemoteFileCancellation::Remover removeLater;
  token.listen([&] {
    calls.push_back("remover");
    removeLater();  // a later listener removed by an earlier one
  });
  removeLater = token.listen([&] { calls.push_back("later"); });
  RemoteFileCancellation::Remover removeSelf;
  removeSelf = token.listen([&] {
    calls.push_back("self");
    removeSelf();  // removing itself while it runs
  });
  removeEarly();
  removeEarly();
  token.cancel();
  EXPECT_EQ(calls, (std::vector<std::string>{"remover", "self"}));
}

TEST(RemoteFileCancellationTest, AThrowingListenerStopsTheRestAndLeavesCancel) {
  RemoteFileCancellation token;
  std::vector<int> calls;
  token.listen([&] { calls.push_back(1); });
  token.listen([&] {
    calls.push_back(2);
    throw std::runtime_error("listener failed");
  });
  token.listen([&] { calls.push_back(3); });
  EXPECT_THROW(token.cancel(), std::runtime_error);
  EXPECT_TRUE(token.isCancelled());
  EXPECT_NO_THROW(token.cancel());
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  // Still usable afterwards: a new listener runs at once.
  bool late = false;
  token.listen([&] { late = true; });
  EXPECT_TRUE(late);
}

TEST(RemoteFileCancellationTest, AListenerAddedWhileCancellingRunsAtOnce) {
  RemoteFileCancellation token;
  std::vector<std::string> calls;
  token.listen([&] {
    calls.push_back("outer");
    token.listen([&] { calls.push_back("inner"); });
    calls.push_back("outer done");
  });
  token.cancel();
  EXPECT_EQ(calls, (std::vector<std::string>{"outer", "inner", "outer done"}));
}

// Which catch clauses each outcome reaches: the roads fall back by kind, and a cancellation is
// the cancelled state, which no handler of failures takes.
TEST(RemoteFilesFailureTest, KindsReachTheirBaseClassesOnly) {
  struct Case {
    std::string name;
    std::function<void()> raise;
    bool failure;     // RemoteFilesFailure
    bool connection;  // LanConnectionFailure
    bool upload;      // RemoteUploadUnavailable
    bool archive;     // LanArchiveUnavailable
  };
  const std::vector<Case> cases = {
      {"connect", [] { throw LanConnectFailure("局域网连接超时"); }, true, true, false, false},
      {"connection", [] { throw LanConnectionFailure("连接中断"); }, true, true, false, false},
      {"local", [] { throw LanLocalFailure("无法写入下载目录，请检查磁盘空间和权限"); }, true, false, false, false},
      {"upload", [] { throw RemoteUploadUnavailable("没有可用的局域网上传地址"); }, true, false, true, false},
      {"upload connect", [] { throw RemoteUploadConnectFailure("无法连接对方的局域网上传端口"); }, true, false, true,
       false},
      {"archive", [] { throw LanArchiveUnavailable("对方暂未提供局域网目录下载"); }, true, false, false, true},
      {"archive connect", [] { throw LanArchiveConnectFailure("无法连接对方的局域网目录端口"); }, true, false, false,
       true},
      {"receipt", [] { throw LanArchiveReceiptUnknown("目录上传确认暂不可用，请查看传输活动"); }, true, false, false,
       false},
      {"p2p", [] { throw RemoteP2PUnavailable("P2P 连接已断开"); }, true, false, false, false},
      {"cancelled", [] { throw RemoteFileCancelled(); }, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reaches = [&](auto tag) {
      try {
        c.raise();
      } catch (const decltype(tag)&) {
        return true;
      } catch (...) {
      }
      return false;
    };
    EXPECT_EQ(reaches(RemoteFilesFailure("")), c.failure);
    EXPECT_EQ(reaches(RemoteFileCancelled()), !c.failure);
    EXPECT_EQ(reaches(LanConnectionFailure("")), c.connection);
    EXPECT_EQ(reaches(RemoteUploadUnavailable("")), c.upload);
    EXPECT_EQ(reaches(LanArchiveUnavailable("")), c.archive);
  }
}

TEST(RemoteFilesFailureTest, ApiFailureCarriesItsMessageAndStatus) {
  const RemoteApiFailure conflict("原文件已变化或移动任务已失效", 409);
  EXPECT_STREQ(conflict.what(), "原文件已变化或移动任务已失效");
  EXPECT_EQ(conflict.statusCode(), 409);
  const RemoteApiFailure noReply("无法访问远程电脑，请检查网络后重试");
  EXPECT_EQ(noReply.statusCode(), std::nullopt);
  try {
    throw conflict;
  } catch (const RemoteFilesFailure& failure) {
    EXPECT_EQ(dynamic_cast<const RemoteApiFailure&>(failure).statusCode(), 409);
  }
}

}  // namespace
}  // namespace velmora
