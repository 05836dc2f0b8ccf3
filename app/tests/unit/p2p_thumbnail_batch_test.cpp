// The thumbnail batch on its own: requests checked against the ticket, one length per entry
// with 0 for a missing thumbnail, and the wait for the request on the manual clock.
#include "application/p2p/p2p_thumbnail_batch.h"

#include <gtest/gtest.h>

#include "files/lan_sha256.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "qt_test_support.h"
#include "tests/support/jpeg_segments.h"

namespace velmora {
namespace {

using namespace testing_support;

P2PJson entry(const std::string& path) {
  return P2PJson{{"path", path}, {"bytes", 10}, {"mtime", "2026-01-02T03:04:05Z"}};
}
P2PJson request(std::size_t count, const std::string& folder = "photos") {
  P2PJson list = P2PJson::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back(entry(folder + "/p" + std::to_string(i) + ".jpg"));
  return P2PJson{{"type", "thumbnail_request"}, {"entries", list}};
}

struct BatchFixture {
  ManualClock clock;
  std::shared_ptr<RemoteFileCancellation> token = std::make_shared<RemoteFileCancellation>();
  std::vector<P2PJson> controls;
  std::string payload;
  std::vector<QString> asked;
  std::optional<P2PJson> last;
  std::exception_ptr failure;
  bool started = false;
  bool ended = false;
  P2PThumbnailBatch batch{LanThumbnailTicket{"share-1", "photos", ""},
                          [this](P2PThumbnailEntry e) -> QCoro::Task<std::optional<QByteArray>> {
                            asked.push_back(e.path);
                            if (e.path == "photos/p2.jpg") co_return std::nullopt;
                            const auto n = static_cast<std::size_t>(asked.size());
                            co_return QByteArray::fromStdString(jpegBytes({jpegFrame(20, 10), jpegScan()}, 100 + n));
                          },
                          clock};

  void run() {
    started = true;
    [](BatchFixture& f) -> QCoro::Task<void> {
      P2PSendOperations ops;
      ops.sendControl = [&f](P2PJson m) -> QCoro::Task<void> {
        f.controls.push_back(m);
        co_return;
      };
      ops.sendBinary = [&f](P2PBytes b) -> QCoro::Task<void> {
        f.payload.append(reinterpret_cast<const char*>(b->data()), b->size());
        co_return;
      };
      ops.progress = [](std::int64_t, std::int64_t) {};
      try {
        f.last = co_await f.batch.stream(f.token, ops);
      } catch (...) {
        f.failure = std::current_exception();
      }
      f.ended = true;
    }(*this);
  }
  ~BatchFixture() {
    token->cancel();
    if (started) spinUntil([this] { return ended; }, 5000);
  }
};

TEST(P2PThumbnailBatch, SixteenEntriesGiveOneLengthEachAndZeroForTheMissingThird) {
  BatchFixture f;
  f.run();
  EXPECT_TRUE(f.batch.accept("thumbnail_request", request(16)));
  ASSERT_TRUE(spinUntil([&] { return f.ended; }, 10000));
  ASSERT_FALSE(f.failure);
  ASSERT_EQ(f.controls.size(), 1u);
  EXPECT_EQ(p2pControlType(f.controls[0]), "thumbnail_meta");
  const auto sizes = f.controls[0]["sizes"].get<std::vector<std::int64_t>>();
  ASSERT_EQ(sizes.size(), 16u);
  std::int64_t total = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(sizes[i], i == 2 ? 0 : static_cast<std::int64_t>(100 + i + 1)) << i;
    total += sizes[i];
  }
  EXPECT_EQ(p2pInteger(f.controls[0], "bytes"), total);
  EXPECT_EQ(static_cast<std::int64_t>(f.payload.size()), total);
  EXPECT_EQ(f.asked.front(), "photos/p0.jpg");
  LanSha256 sha(LanSha256::kDefaultBlockSize);
  sha.add(std::string_view(f.payload));
  EXPECT_EQ((*f.last)["sha256"], sha.finish());
  // The request is one-shot: a second one changes nothing.
  EXPECT_TRUE(f.batch.accept("thumbnail_request", request(1)));
}

TEST(P2PThumbnailBatch, RequestsTheTicketDoesNotCoverAreFormatFailures) {
  P2PJson notAnObject = request(1);
  notAnObject["entries"][0] = 7;
  P2PJson noTime = request(1);
  noTime["entries"][0].erase("mtime");
  P2PJson negative = request(1);
  negative["entries"][0]["bytes"] = -1;
  const struct {
    const char* what;
    P2PJson message;
  } cases[] = {
      {"seventeen entries", request(17)},
      {"no entries", request(0)},
      {"no list", P2PJson{{"type", "thumbnail_request"}}},
      {"a path outside the ticket's folder", request(1, "other")},
      {"a path leaving the share", request(1, "photos/..")},
      {"an entry that is not an object", notAnObject},
      {"an entry without a time", noTime},
      {"a negative size", negative},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BatchFixture f;
    EXPECT_THROW(f.batch.accept("thumbnail_request", c.message), P2PFormatFailure);
  }
  BatchFixture f;
  EXPECT_FALSE(f.batch.accept("range_read", request(1)));
}

TEST(P2PThumbnailBatch, NoRequestWithinSixSecondsFailsAndACancelEndsTheWait) {
  BatchFixture late;
  late.run();
  late.clock.advance(std::chrono::milliseconds(5999));
  EXPECT_FALSE(late.ended);
  late.clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(spinUntil([&] { return late.ended; }, 5000));
  EXPECT_THROW(std::rethrow_exception(late.failure), RemoteFilesFailure);
  EXPECT_TRUE(late.controls.empty());

  BatchFixture cancelled;
  cancelled.run();
  cancelled.token->cancel();
  ASSERT_TRUE(spinUntil([&] { return cancelled.ended; }, 5000));
  EXPECT_THROW(std::rethrow_exception(cancelled.failure), RemoteFileCancelled);
  EXPECT_TRUE(cancelled.controls.empty());
}

}  // namespace
}  // namespace velmora
