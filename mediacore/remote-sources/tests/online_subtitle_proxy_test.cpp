// A fixture object's clients use no proxy: this program runs with every proxy variable naming a
// closed loopback port, through which a client that reads them cannot reach the fake.
#include <cstdlib>
#include <gtest/gtest.h>

#include "common/worker_future.h"
#include "fake_subtitle_services/fake_subtitle_services.h"
#include "zandrel/remote_sources/http.h"
#include "zandrel/remote_sources/online_subtitles/client.h"
#include "zandrel/shared/io_runtime.h"

namespace zandrel::remote::subtitles {
namespace {

TEST(SubtitleServiceProxy, AFixtureIgnoresProxyVariables) {
  const char* proxy = std::getenv("http_proxy");
  ASSERT_TRUE(proxy && *proxy) << "run with the proxy variables of its ctest entry";
  testing_support::FakeOpenSubtitlesServer server;
  testing_support::SubtitleFileHost files;
  server.add_key("k");
  files.add_file("/a.srt", "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
  server.add_hit(
      testing_support::OpenSubtitlesHit{.files = {testing_support::OpenSubtitlesFile{1, "a.srt", files.url("a.srt")}}});

  // A client that reads the variables goes to the closed proxy port.
  auto plain = HttpClient::create(HttpClientOptions{});
  ASSERT_TRUE(plain);
  HttpRequest probe;
  probe.url = *parse_url(files.url("a.srt"));
  EXPECT_EQ(read_body_limited_blocking(plain, probe, 1024).failure, BodyFailure::Send);

  auto made = OnlineSubtitleClient::create(SubtitleProvider::OpenSubtitles, server.base_url());
  ASSERT_TRUE(made.ok());
  auto rt = std::get<IoRuntime*>(shared_io_runtime());
  Match m;
  m.id = 1;
  m.name = "a.srt";
  auto docs =
      testing_support::spawn_future(rt->executor(), fetch_subtitles(made.value(), m, std::nullopt, {"k", {}})).get();
  ASSERT_TRUE(docs.ok()) << to_string(docs.error());
  EXPECT_EQ(docs.value().size(), 1u);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(files.request_count(), 1u);
}

}  // namespace
}  // namespace zandrel::remote::subtitles
