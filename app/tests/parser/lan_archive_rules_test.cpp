// What this computer accepts around a LAN folder transfer: the ticket address the service hands
// out, the head of a folder download's reply and the reply to a folder upload.
#include "transport/lan/lan_archive_rules.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "files/remote_files_failure.h"

namespace velmora {
namespace {

// The message of what `action` throws, or "ok:" + its result.
template <class Action>
std::string outcome(Action action) {
  try {
    return "ok:" + action();
  } catch (const RemoteFilesFailure& failure) {
    return failure.what();
  }
}

TEST(LanArchiveRulesTest, TicketAddressesMustBePlainPrivateIpv4WithTheExactPathAndATicket) {
  const std::string off = "对方的目录地址不在局域网内";
  const std::string invalid = "对方的局域网目录地址无效";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://172.31.0.1:9000/archive?ticket=t", "ok"},
      {"http://192.168.0.9:9000/archive?ticket=t", "ok"},
      {"http://10.1.2.3:9000/archive?ticket=t", "ok"},
      {"http://127.0.0.1:9000/archive?ticket=t", "ok"},
      {"http://192.168.0.9/archive?ticket=t", "ok"},  // the default port 80
      {"http://169.254.1.2:9000/archive?ticket=t", off},
      {"http://172.32.0.1:9000/archive?ticket=t", off},
      {"http://172.15.0.1:9000/archive?ticket=t", off},
      {"http://8.8.8.8:9000/archive?ticket=t", off},
      {"http://192.169.0.1:9000/archive?ticket=t", off},
      {"http://nas.local:9000/archive?ticket=t", invalid},
      {"https://192.168.0.9:9000/archive?ticket=t", invalid},
      {"http://192.168.0.9:9000/archive?ticket=t#x", invalid},
      {"http://u:p@192.168.0.9:9000/archive?ticket=t", invalid},
      {"http://@192.168.0.9:9000/archive?ticket=t", invalid},
      {"http://192.168.0.9:9000/archive", invalid},
      {"http://192.168.0.9:9000/archive?ticket=", invalid},
      {"http://192.168.0.9:9000/archive?other=t", invalid},
      {"http://192.168.0.9:9000/archive/?ticket=t", invalid},
      {"http://192.168.0.9:9000/archive-upload?ticket=t", invalid},
      {"http://192.168.0.9:0/archive?ticket=t", invalid},
      {"http://0x7f.0.0.1:9000/archive?ticket=t", invalid},
      {"http://127.1:9000/archive?ticket=t", invalid},
      {"http://[::1]:9000/archive?ticket=t", invalid},
      {"", invalid},
      {"not a url", invalid},
  };
  for (const auto& [address, expected] : cases) {
    const std::string got = outcome([&url = address] { return lanArchiveUri(url, "/archive"); });
    EXPECT_EQ(got.rfind("ok:", 0) == 0 ? std::string("ok") : got, expected) << address;
  }
  EXPECT_EQ(outcome([] { return lanArchiveUri("http://10.0.0.2:1/archive-upload?ticket=a%2Bb", "/archive-upload"); }),
            "ok:http://10.0.0.2:1/archive-upload?ticket=a%2Bb");
}

LanHttpReply reply(int status, std::vector<std::pair<std::string, std::string>> headers) {
  LanHttpReply head;
  head.status = status;
  for (auto& [name, value] : headers) head.headers.emplace(name, value);
  return head;
}

TEST(LanArchiveRulesTest, ADownloadReplyDeclaresItsTypeAndCountsWithinTheLimits) {
  const std::string type = kLanArchiveType;
  const std::string badSize = "无效的目录传输大小";
  struct Case {
    LanHttpReply head;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {reply(200, {{"content-type", type}, {"x-archive-bytes", "34359738368"}, {"x-archive-files", "10000"}}),
       "ok:10000/34359738368"},
      {reply(200, {{"content-type", type + "; version=1"}, {"x-archive-bytes", "0"}, {"x-archive-files", "0"}}),
       "ok:0/0"},
      {reply(200, {{"content-type", type}, {"x-archive-bytes", "5"}, {"x-archive-files", "10001"}}), badSize},
      {reply(200, {{"content-type", type}, {"x-archive-bytes", "34359738369"}, {"x-archive-files", "1"}}), badSize},
      {reply(200, {{"content-type", type}, {"x-archive-files", "1"}}), badSize},
      {reply(200, {{"content-type", type}, {"x-archive-bytes", "-1"}, {"x-archive-files", "1"}}), badSize},
      {reply(200, {{"content-type", type}, {"x-archive-bytes", " 1"}, {"x-archive-files", "1"}}), badSize},
      {reply(200, {{"content-type", type}, {"x-archive-bytes", "99999999999999999999"}, {"x-archive-files", "1"}}),
       badSize},
      {reply(200, {{"content-type", "application/octet-stream"}, {"x-archive-bytes", "1"}, {"x-archive-files", "1"}}),
       "对方暂未提供局域网目录下载"},
      {reply(200, {{"x-archive-bytes", "1"}, {"x-archive-files", "1"}}), "对方暂未提供局域网目录下载"},
      {reply(204, {{"content-type", type}}), "对方暂未提供局域网目录下载"},
      {reply(401, {}), "对方暂未提供局域网目录下载"},
      {reply(413, {}), "局域网目录传输上限为 10000 个文件、32 层和 32 GiB"},
      {reply(422, {}), "源目录包含不可安全传输的条目或路径"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] {
                const LanArchiveTotals totals = lanArchiveDownloadHead(c.head);
                return std::to_string(totals.files) + "/" + std::to_string(totals.bytes);
              }),
              c.expected)
        << c.head.status;
  }
  EXPECT_THROW(lanArchiveDownloadHead(reply(413, {})), SharedArchiveLimit);
  EXPECT_THROW(lanArchiveDownloadHead(reply(500, {})), LanArchiveUnavailable);
}

TEST(LanArchiveRulesTest, AnUploadReplyNamesTheStoredFolderOnlyWhenItProvesTheStream) {
  const std::string digest(64, 'a');
  const std::string unknown = "目录上传确认暂不可用，请查看传输活动";
  struct Case {
    LanHttpReply head;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {reply(202, {{"x-archive-sha256", digest}, {"x-upload-folder-name", "My%20Album"}}), "ok:My Album"},
      {reply(201, {{"x-archive-sha256", digest}, {"x-upload-folder-name", "%E7%9B%B8%E5%86%8C"}}), "ok:相册"},
      {reply(202, {{"x-archive-sha256", std::string(64, 'b')}, {"x-upload-folder-name", "a"}}), unknown},
      {reply(202, {{"x-upload-folder-name", "a"}}), unknown},
      {reply(202, {{"x-archive-sha256", digest}}), unknown},
      {reply(202, {{"x-archive-sha256", digest}, {"x-upload-folder-name", ".."}}), unknown},
      {reply(202, {{"x-archive-sha256", digest}, {"x-upload-folder-name", "%2E%2E"}}), unknown},
      {reply(202, {{"x-archive-sha256", digest}, {"x-upload-folder-name", "a%2Fb"}}), unknown},
      {reply(202, {{"x-archive-sha256", digest}, {"x-upload-folder-name", "a%zz"}}), unknown},
      {reply(202, {{"x-archive-sha256", digest}, {"x-upload-folder-name", "a%00"}}), unknown},
      {reply(409, {{"x-archive-rejection", "name-conflict"}}), "目标已有同名文件或文件夹"},
      {reply(202, {{"x-archive-rejection", "name-conflict"}}), "目标已有同名文件或文件夹"},
      {reply(409, {}), "对方未接收目录，请检查共享目录和文件状态"},
      {reply(409, {{"x-archive-rejection", "task-used"}}), "对方未接收目录，请检查共享目录和文件状态"},
      {reply(401, {{"x-archive-rejection", "name-conflict"}}), "对方未接受局域网目录票据"},
      {reply(404, {}), "对方未接受局域网目录票据"},
      {reply(503, {}), "对方未接受局域网目录票据"},
      {reply(413, {}), "局域网目录传输上限为 10000 个文件、32 层和 32 GiB"},
      {reply(500, {}), "对方未接收目录，请检查共享目录和文件状态"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { return lanArchiveUploadOutcome(c.head, digest); }), c.expected) << c.head.status;
  }
  // Without a digest of its own (the reply came before the stream ended) nothing is proven.
  EXPECT_EQ(outcome([&] { return lanArchiveUploadOutcome(cases[0].head, ""); }), unknown);
  EXPECT_THROW(lanArchiveUploadOutcome(reply(202, {}), digest), LanArchiveReceiptUnknown);
}

}  // namespace
}  // namespace velmora
