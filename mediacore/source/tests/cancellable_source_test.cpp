#include <atomic>
#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "test_support.h"
#include "zandrel/source/byte_source.h"
#include "zandrel/source/local_file_source.h"

using namespace zandrel;

namespace {

// Counts cancel and interrupt calls; reads one byte.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(std::optional<CancelToken> t) : token_(std::move(t)) {}
  SourceResult<size_t> read_at(uint64_t, uint8_t* dst, size_t len) override {
    if (token_ && token_->is_cancelled()) return SourceError::cancelled();
    if (len) dst[0] = 1;
    return len ? size_t{1} : size_t{0};
  }
  SourceResult<size_t> read_at_with_token(uint64_t off, uint8_t* dst, size_t len, const CancelToken& t) override {
    if (t.is_cancelled()) return SourceError::cancelled();
    return read_at(off, dst, len);
  }
  std::optional<CancelToken> cancel_token() override { return token_; }
  std::optional<uint64_t> size() override { return 77; }
  bool is_seekable() override { return false; }
  void cancel() override { ++cancels; }
  void interrupt() override { ++interrupts; }
  std::atomic<int> cancels{0}, interrupts{0};

 private:
  std::optional<CancelToken> token_;
};

TEST(CancellableSourceTest, CancellingOneViewLeavesTheOthersAndTheLoadTokenEndsAll) {
  CancelToken load;
  auto inner = std::make_shared<CountingSource>(load);
  auto a = cancellable_source(inner);
  auto b = cancellable_source(inner);
  uint8_t byte;
  a->cancel();
  EXPECT_TRUE(a->read_at(0, &byte, 1).error().is_cancelled());
  EXPECT_TRUE(a->read_at_with_token(0, &byte, 1, CancelToken()).error().is_cancelled());
  EXPECT_TRUE(b->read_at(0, &byte, 1).ok());
  EXPECT_EQ(inner->cancels.load(), 0) << "a view never cancels the shared source";
  EXPECT_EQ(inner->interrupts.load(), 1);
  EXPECT_EQ(b->size(), 77u);
  EXPECT_FALSE(b->is_seekable());
  EXPECT_FALSE(source_cancel_token(*b)->is_cancelled());
  load.cancel();
  EXPECT_TRUE(b->read_at(0, &byte, 1).error().is_cancelled());
  EXPECT_TRUE(source_cancel_token(*b)->is_cancelled()) << "the view's token is a child of the source's";
}

TEST(CancellableSourceTest, ASourceWithoutATokenGivesTheViewANewOne) {
  auto inner = std::make_shared<CountingSource>(std::nullopt);
  auto v = cancellable_source(inner);
  ASSERT_TRUE(v->cancel_token());
  uint8_t byte;
  EXPECT_TRUE(v->read_at(0, &byte, 1).ok());
  v->cancel();
  EXPECT_TRUE(v->read_at(0, &byte, 1).error().is_cancelled());
  EXPECT_TRUE(v->open_related("u", CancelToken()).error().is_cancelled());
}

TEST(CancellableSourceTest, ViewsOverALocalFile) {
  testing_support::TempDir dir;
  testing_support::writeFile(dir / "a", pattern(100));
  CancelToken load;
  auto file = open_local_file((dir / "a").string(), load, [](const std::string&, int) { return false; }).value();
  auto a = cancellable_source(file);
  auto b = cancellable_source(file);
  uint8_t buf[10];
  a->cancel();
  EXPECT_TRUE(a->read_at(0, buf, 10).error().is_cancelled());
  EXPECT_EQ(b->read_at(0, buf, 10).value(), 10u);
  EXPECT_EQ(file->read_at(0, buf, 10).value(), 10u);
  load.cancel();
  EXPECT_TRUE(b->read_at(0, buf, 10).error().is_cancelled());
}

TEST(SourceErrorTest, Texts) {
  EXPECT_EQ(source_error_text(SourceError::cancelled()), "source read cancelled");
  EXPECT_EQ(source_error_text(SourceError::text("plain")), "plain");
  EXPECT_EQ(source_error_text(SourceError::out_of_range(18446744073709551615ull)),
            "source offset is out of range: 18446744073709551615");
  EXPECT_EQ(source_error_text(SourceError::io_error(std::make_error_code(std::errc::permission_denied))),
            "I/O error: Permission denied");
  std::string sink = "prefix ";
  source_error_text(SourceError::cancelled(), sink);
  EXPECT_EQ(sink, "prefix source read cancelled");
}

}  // namespace
