// The file_drag channel's plain rules: drop regions and their hit test, the names a drag-out may
// create, and the readers of a dropped text/uri-list and of a Direct Save target's file URI.
#include "file_drag_rules.h"

#include <cmath>
#include <gtest/gtest.h>

namespace velmora::host {
namespace {

std::vector<std::optional<double>> numbers(std::initializer_list<double> values) {
  return std::vector<std::optional<double>>(values.begin(), values.end());
}

TEST(DropRegions, TheLastContainingRegionDecidesAndRightAndBottomEdgesAreOutside) {
  DropRegions regions;
  regions.set(numbers({0, 0, 100, 100, 1, 50, 50, 150, 150, 0}));
  ASSERT_EQ(regions.regions().size(), 2u);
  struct Case {
    double x, y;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{{25, 25, true},
                                         {75, 75, false},  // the later, refusing region lies on top
                                         {0, 0, true},
                                         {99.999, 49.5, true},
                                         {100, 25, false},  // right edge of the first
                                         {25, 100, false},  // bottom edge of the first
                                         {150, 60, false},
                                         {-0.5, 10, false}}) {
    EXPECT_EQ(regions.accepts(c.x, c.y), c.accepted) << c.x << "," << c.y;
  }
}

TEST(DropRegions, OnlyWholeGroupsOfNumbersAndExactlyOneAccepts) {
  DropRegions regions;
  regions.set(numbers({0, 0, 100, 100, 1}));
  for (auto list : {numbers({0, 0, 100, 100}), numbers({0, 0, 100, 100, 1, 0, 0, 10, 10}), numbers({})}) {
    regions.set(list);
    EXPECT_TRUE(regions.regions().empty()) << list.size();
    EXPECT_FALSE(regions.accepts(5, 5));
  }
  regions.set(numbers({0, 0, 100, 100, 0.5, 200, 0, 300, 100, 1.0000001, 400, 0, 500, 100, std::nan("")}));
  EXPECT_EQ(regions.regions().size(), 3u);
  EXPECT_FALSE(regions.accepts(50, 50));
  EXPECT_FALSE(regions.accepts(250, 50));
  EXPECT_FALSE(regions.accepts(450, 50));
  // A group holding a non-number is skipped, the others kept.
  std::vector<std::optional<double>> mixed = numbers({0, 0, 10, 10, 1, 20, 0, 30, 10, 1});
  mixed[7] = std::nullopt;
  regions.set(mixed);
  ASSERT_EQ(regions.regions().size(), 1u);
  EXPECT_TRUE(regions.accepts(5, 5));
  EXPECT_FALSE(regions.accepts(25, 5));
  regions.clear();
  EXPECT_FALSE(regions.accepts(5, 5));
}

TEST(ExportName, RefusesWhatCannotBeOneItemInAFolder) {
  const std::string longest(259, 'a');
  // U+1F600 takes two UTF-16 units: 129 of them and one more unit make 259.
  std::string wide;
  for (int i = 0; i < 129; ++i) wide += "\xF0\x9F\x98\x80";
  for (const std::string& name : {std::string("report.pdf"), longest, wide + "a", std::string("照片 2024"),
                                  std::string("..."), std::string(".hidden")}) {
    EXPECT_TRUE(exportNameAllowed(name)) << name;
  }
  for (const std::string& name :
       {std::string(), longest + "b", wide + "ab", std::string("."), std::string(".."), std::string("a/b"),
        std::string("a\\b"), std::string("c:"), std::string("bad\xFF"), std::string("nul\0x", 5)}) {
    EXPECT_FALSE(exportNameAllowed(name)) << name;
  }
}

TEST(FileUri, OnlyLocalAbsoluteDecodablePaths) {
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"file:///home/u/a%20b.txt", "/home/u/a b.txt"},
      {"FILE:///x", "/x"},
      {"file://localhost/x/y", "/x/y"},
      {"file://LOCALHOST/x", "/x"},
      {"file://box/srv/z", "/srv/z"},  // this machine's name
      {"file:/short/form", "/short/form"},
      {"file:///%E7%85%A7%E7%89%87", "/照片"},
      {"file://other/srv/z", std::nullopt},
      {"http://box/srv/z", std::nullopt},
      {"file:relative", std::nullopt},
      {"file://box", std::nullopt},
      {"file:///a%00b", std::nullopt},
      {"file:///a%FFb", std::nullopt},  // not UTF-8
      {"file:///a%2", std::nullopt},
      {"file:///a?b", std::nullopt},
      {"file:///a#b", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(localPathOfFileUri(c.uri, "box"), c.path) << c.uri;
  EXPECT_EQ(localPathOfFileUri("file://box/x", ""), std::nullopt);
}

TEST(UriList, LocalFilesInOrderWithCommentsAndOtherUrisSkipped) {
  const std::string list =
      "# a comment\r\n"
      "file:///a/one\r\n"
      "https://example.invalid/page\r\n"
      "\r\n"
      "file:///a/two%20words\n"  // a bare line feed too
      "  file:///a/three  \r\n"
      "file://elsewhere/a/four\r\n"
      "file:///a/five";  // no final line break
  EXPECT_EQ(localPathsOfUriList(list, "box"),
            (std::vector<std::string>{"/a/one", "/a/two words", "/a/three", "/a/five"}));
  EXPECT_TRUE(localPathsOfUriList("text only\r\n", "box").empty());
  EXPECT_TRUE(localPathsOfUriList("", "box").empty());
}

TEST(UriList, StopsOnceItHoldsMoreThanTheLimit) {
  std::string list;
  for (int i = 0; i < 5000; ++i) list += "file:///f" + std::to_string(i) + "\r\n";
  EXPECT_EQ(localPathsOfUriList(list, "box").size(), kMaxDroppedFiles + 1);
  EXPECT_EQ(localPathsOfUriList(list, "box", 2), (std::vector<std::string>{"/f0", "/f1", "/f2"}));
}

TEST(DirectSaveUri, TheFolderOfTheTargetsAnswer) {
  EXPECT_EQ(directSaveFolder("file://box/home/u/Downloads/report.pdf", "box"), "/home/u/Downloads");
  EXPECT_EQ(directSaveFolder("file:///report.pdf", "box"), "/");
  EXPECT_EQ(directSaveFolder(std::string("file:///tmp/x\0", 14), "box"), "/tmp");  // a closing NUL
  EXPECT_EQ(directSaveFolder("file://far/tmp/x", "box"), std::nullopt);
  EXPECT_EQ(directSaveFolder("report.pdf", "box"), std::nullopt);
  EXPECT_EQ(joinPath("/tmp", "a"), "/tmp/a");
  EXPECT_EQ(joinPath("/", "a"), "/a");
}

}  // namespace
}  // namespace velmora::host
