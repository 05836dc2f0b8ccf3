// The readers of the remote-files replies: lenient integers, strict texts, flags that are only
// the JSON true, conflict policies, optional members, and the depth limit of the service's
// replies.
#include "domain/remote_files/remote_files.h"

#include <gtest/gtest.h>

#include "transport/http/assistant_http_client.h"

namespace velmora {
namespace {

using nlohmann::ordered_json;

TEST(RemoteFilesReaders, ValuesReadByTheSharedRules) {
  struct Case {
    const char* name;
    ordered_json size;  // as file_size of an entry
    std::int64_t expected;
  };
  const Case cases[] = {
      {"integer", 42, 42},
      {"digits as text", "123", 123},
      {"fraction truncated", 3.9, 3},
      {"negative", -3.9, -3},
      {"letters", "abc", 0},
      {"null", nullptr, 0},
      {"list", ordered_json::array({1}), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readRemoteComputerFileEntry({{"file_size", c.size}}).size, c.expected) << c.name;
  }
  EXPECT_EQ(readRemoteComputerFileEntry(ordered_json::object()).size, 0) << "missing";

  struct Flag {
    const char* name;
    ordered_json value;
    bool expected;
  };
  const Flag flags[] = {{"true", true, true},
                        {"false", false, false},
                        {"text true", "true", false},
                        {"number 1", 1, false},
                        {"null", nullptr, false}};
  for (const Flag& f : flags) {
    EXPECT_EQ(readRemoteComputerFileEntry({{"is_directory", f.value}}).isDirectory, f.expected) << f.name;
    EXPECT_EQ(readShareUploadIntent({{"inbox", f.value}}).inbox, f.expected) << f.name;
    EXPECT_EQ(readSharedDeviceFiles({{"p2p_range_v1", f.value}}).device.p2pRange, f.expected) << f.name;
  }

  struct Policy {
    ordered_json value;
    RemoteTransferConflictPolicy expected;
  };
  const Policy policies[] = {
      {"rename", RemoteTransferConflictPolicy::rename}, {"overwrite", RemoteTransferConflictPolicy::overwrite},
      {"ask", RemoteTransferConflictPolicy::ask},       {"Rename", RemoteTransferConflictPolicy::ask},
      {"replace", RemoteTransferConflictPolicy::ask},   {1, RemoteTransferConflictPolicy::ask},
      {nullptr, RemoteTransferConflictPolicy::ask}};
  for (const Policy& p : policies) {
    EXPECT_EQ(readShareUploadIntent({{"conflict_policy", p.value}}).conflictPolicy, p.expected) << p.value.dump();
  }
  EXPECT_EQ(readShareUploadIntent(ordered_json::object()).conflictPolicy, RemoteTransferConflictPolicy::ask);

  // Texts: missing or null read empty; any other type is a malformed reply.
  EXPECT_EQ(readRemoteComputerFileEntry({{"name", nullptr}}).name, "");
  EXPECT_EQ(readRemoteComputerFileEntry({{"name", "文件.txt"}}).name, QStringLiteral("文件.txt"));
  EXPECT_THROW(readRemoteComputerFileEntry({{"name", 5}}), RemoteFilesReplyError);
  EXPECT_THROW(readShareUploadIntent({{"upload_url", true}}), RemoteFilesReplyError);

  // Times: ISO 8601 texts; anything else none.
  EXPECT_EQ(readRemoteComputerFileEntry({{"modified_at", "2026-03-04T05:06:07.250Z"}}).modifiedAt,
            QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 250), Qt::UTC));
  EXPECT_FALSE(readRemoteComputerFileEntry({{"modified_at", "yesterday"}}).modifiedAt);
  EXPECT_FALSE(readRemoteComputerFileEntry({{"modified_at", 1700000000}}).modifiedAt);
}

TEST(RemoteFilesReaders, OptionalMembersAndLists) {
  // A folder's file only when it is an object.
  const ordered_json file = {{"name", "a.mp4"}, {"file_size", 9}};
  EXPECT_TRUE(readRemoteComputerFolder({{"entry_kind", "file"}, {"file", file}}).file);
  for (const ordered_json& notObject : {ordered_json("a.mp4"), ordered_json::array({file}), ordered_json(nullptr)}) {
    const RemoteComputerFolder folder = readRemoteComputerFolder({{"entry_kind", "file"}, {"file", notObject}});
    EXPECT_FALSE(folder.file) << notObject.dump();
    EXPECT_EQ(folder.entryKind, SharedEntryKind::file);
  }
  EXPECT_EQ(readRemoteComputerFolder({{"entry_kind", "files"}}).entryKind, SharedEntryKind::folder);

  // A relay request's size is absent only when missing or null.
  EXPECT_FALSE(readRemoteFileRequest({{"file_size", nullptr}}).fileSize);
  EXPECT_FALSE(readRemoteFileRequest(ordered_json::object()).fileSize);
  EXPECT_EQ(readRemoteFileRequest({{"file_size", "x"}}).fileSize, 0);
  EXPECT_TRUE(readRemoteFileRequest({{"status", "uploading"}}).pending());
  EXPECT_FALSE(readRemoteFileRequest({{"status", "ready"}}).pending());

  // The listing: elements that are not objects skipped, a device without items has no shares.
  const ordered_json data = {{"computers",
                              {5,
                               "x",
                               {{"computer_id", "7"},
                                {"device_id", "d7"},
                                {"computer_name", "书房"},
                                {"lan_base_url", "http://192.168.1.7:8123"},
                                {"lan_archive", true},
                                {"device_inbox", true},
                                {"inbox_overlap", true},
                                {"items", {{{"id", 3}, {"local_id", "s3"}, {"file_count", 2.5}}, 1}}},
                               {{"computer_id", 8}}}}};
  const auto devices = readSharedItems(data);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].device.computerId, 7);
  EXPECT_EQ(devices[0].device.status, "online");
  EXPECT_TRUE(devices[0].device.canUseLanArchive());
  EXPECT_FALSE(devices[0].device.canReceiveInbox());  // the receive folder overlaps a share
  EXPECT_FALSE(devices[0].device.canUseP2PArchive());
  ASSERT_EQ(devices[0].folders.size(), 1u);
  EXPECT_EQ(devices[0].folders[0].fileCount, 2);
  EXPECT_TRUE(devices[1].folders.empty());
  EXPECT_FALSE(devices[1].device.canUseLanArchive());

  // Lists: missing or null empty, another type malformed.
  EXPECT_TRUE(readRemoteFiles(ordered_json::object()).empty());
  EXPECT_TRUE(readRemoteFiles({{"files", nullptr}}).empty());
  EXPECT_THROW(readRemoteFiles({{"files", {{"a", 1}}}}), RemoteFilesReplyError);
  EXPECT_THROW(readShareUploadTasks({{"tasks", "none"}}), RemoteFilesReplyError);

  // Required objects.
  EXPECT_THROW(readTicketUrl(ordered_json::object()), RemoteFilesReplyError);
  EXPECT_THROW(readTicketUrl({{"ticket", "http://x"}}), RemoteFilesReplyError);
  EXPECT_EQ(readTicketUrl({{"ticket", ordered_json::object()}}), "");
  EXPECT_THROW(readUploadSlot({{"task", ordered_json::array()}}), RemoteFilesReplyError);

  // Upload tasks with their nested records.
  const ShareUploadIntent task = readShareUploadIntent(
      {{"id", "12"},
       {"expires_at", "2026-05-01T00:00:00Z"},
       {"archive_source",
        {{"computer_id", 4}, {"folder_id", "9"}, {"lan_archive", true}, {"lan_base_url", "http://h"}}},
       {"source", {{"name", "a.txt"}, {"file_size", 3}}}});
  EXPECT_EQ(task.id, 12);
  EXPECT_TRUE(task.expiresAt);
  ASSERT_TRUE(task.archiveSource);
  EXPECT_EQ(task.archiveSource->folder, 9);
  EXPECT_TRUE(task.archiveSource->lanArchive);
  ASSERT_TRUE(task.source);
  EXPECT_EQ(task.source->size, 3);
  EXPECT_FALSE(readShareUploadIntent({{"archive_source", "x"}, {"source", 1}}).archiveSource);
}

TEST(ServiceReplyDepth, NestingCountedOutsideStrings) {
  struct Case {
    std::string text;
    int limit;
    bool within;
  };
  const Case cases[] = {
      {R"({"a":[1,{"b":2}]})", 3, true},
      {R"({"a":[1,{"b":2}]})", 2, false},
      {R"({"a":"[[[[[[[[[["})", 1, true},     // brackets in a text
      {R"({"a":"\"[[[[","b":[]})", 2, true},  // an escaped quote does not end the text
      {R"({"a":"\\","b":[[]]})", 2, false},   // an escaped backslash does
      {std::string(65, '[') + std::string(65, ']'), kMaxReplyJsonDepth, false},
      {std::string(64, '[') + std::string(64, ']'), kMaxReplyJsonDepth, true},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonWithinDepth(c.text, c.limit), c.within) << c.text;
}

}  // namespace
}  // namespace velmora
