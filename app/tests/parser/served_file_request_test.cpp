// A served request's source time is read to the microsecond the manifest gave; anything that is
// not such a time gives none, and the record itself is read as always.
#include "domain/transfers/served_file_request.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using nlohmann::ordered_json;

TEST(ServedFileRequest, SourceTimesKeepTheirMicroseconds) {
  const std::int64_t base = 1'780'000'000LL * 1'000'000;  // 2026-05-28T20:26:40Z
  struct Case {
    ordered_json time;
    std::optional<std::int64_t> micros;
  };
  const std::vector<Case> cases = {
      {"2026-05-28T20:26:40.123956Z", base + 123'956},
      {"2026-05-28T20:26:40.123Z", base + 123'000},
      {"2026-05-28T20:26:40.123956789Z", base + 123'956},  // beyond µs is cut
      {"2026-05-29T04:26:40.000001+08:00", base + 1},
      {"2026-05-28T20:26:40Z", base},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
      {1'780'000'000, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time.dump());
    ServedFileRequest served =
        ServedFileRequest::fromJson({{"id", 4}, {"file_size", 9}, {"source_modified_at", c.time}});
    EXPECT_EQ(served.sourceModifiedMicros, c.micros);
    EXPECT_EQ(served.record.id, 4);
    EXPECT_EQ(served.record.fileSize, 9);
  }
  EXPECT_FALSE(ServedFileRequest::fromJson({{"id", 4}}).sourceModifiedMicros);
  EXPECT_FALSE(ServedFileRequest::fromJson("not an object").sourceModifiedMicros);
}

TEST(ServedFileRequest, ACopyWithAnotherStatusKeepsTheRest) {
  ComputerFileRequest request =
      ComputerFileRequest::fromJson({{"id", 3}, {"file_name", "a.pdf"}, {"status", "pending"}, {"error_message", "x"}});
  ComputerFileRequest uploading = withFileRequestStatus(request, "uploading");
  EXPECT_EQ(uploading.status, "uploading");
  EXPECT_EQ(uploading.transferState, "uploading");
  EXPECT_EQ(uploading.errorMessage, "x");
  EXPECT_EQ(uploading.fileName, "a.pdf");
  ComputerFileRequest failed =
      withFileRequestStatus(request, "failed", QStringLiteral("本地文件不存在或已移出共享文件夹"));
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.errorMessage, "本地文件不存在或已移出共享文件夹");
  EXPECT_EQ(failed.id, 3);
}

}  // namespace
}  // namespace velmora
