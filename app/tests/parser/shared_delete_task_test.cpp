// The reader of delete tasks: every member type-checked, required members, the status,
// disposition and receipt names, the texts that may be absent or null, and the task list.
#include "domain/pool/shared_delete_task.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "domain/remote_files/remote_files.h"

namespace velmora {
namespace {

QJsonObject parsed(const char* json) { return QJsonDocument::fromJson(json).object(); }

QJsonObject complete() {
  return parsed(R"({"id":"6f1c2b0e-1d2a-4c3b-9e8f-0a1b2c3d4e5f","folder_local_id":"f1","relative_path":"a/b.txt",
                  "directory":false,"disposition":"permanent","status":"ready","content_digest":"d1",
                  "source_stamp":"s1","receipt":"deleted"})");
}

TEST(SharedDeleteTaskReader, ACompleteTaskReadsEveryMember) {
  const SharedDeleteTask task = SharedDeleteTask::fromJson(complete());
  EXPECT_EQ(task.id, QStringLiteral("6f1c2b0e-1d2a-4c3b-9e8f-0a1b2c3d4e5f"));
  EXPECT_EQ(task.folderLocalId, QStringLiteral("f1"));
  EXPECT_EQ(task.relativePath, QStringLiteral("a/b.txt"));
  EXPECT_FALSE(task.directory);
  EXPECT_EQ(task.disposition, MoveDisposition::permanent);
  EXPECT_EQ(task.status, SharedDeleteStatus::ready);
  EXPECT_EQ(task.contentDigest, QStringLiteral("d1"));
  EXPECT_EQ(task.sourceStamp, QStringLiteral("s1"));
  EXPECT_EQ(task.receipt, SharedDeleteReceipt::deleted);
  // Members the reader does not know are left alone.
  QJsonObject extra = complete();
  extra.insert("published_digest", 5);
  EXPECT_EQ(SharedDeleteTask::fromJson(extra).id, task.id);
}

TEST(SharedDeleteTaskReader, MembersOfTheWrongTypeOrMissingAreRefused) {
  struct Case {
    const char* key;
    QJsonValue value;  // Undefined: the member is left out
  };
  const QJsonValue missing(QJsonValue::Undefined);
  const QJsonValue null(QJsonValue::Null);
  const Case cases[] = {
      {"id", missing},
      {"id", 7},
      {"id", null},
      {"folder_local_id", missing},
      {"folder_local_id", QJsonArray{"f1"}},
      {"relative_path", missing},
      {"relative_path", null},
      {"directory", missing},
      {"directory", "true"},
      {"directory", 1},
      {"disposition", missing},
      {"disposition", "recycle"},
      {"disposition", "Trash"},
      {"disposition", 0},
      {"status", missing},
      {"status", "done"},
      {"status", "Pending"},
      {"status", null},
      {"content_digest", 12},
      {"content_digest", false},
      {"source_stamp", QJsonObject{{"a", 1}}},
      {"receipt", "removed"},
      {"receipt", "sourceChanged"},
      {"receipt", ""},
  };
  for (const Case& c : cases) {
    QJsonObject object = complete();
    if (c.value.isUndefined()) {
      object.remove(c.key);
    } else {
      object.insert(c.key, c.value);
    }
    EXPECT_THROW(SharedDeleteTask::fromJson(object), RemoteFilesReplyError)
        << c.key << " = " << QJsonDocument(QJsonArray{c.value}).toJson(QJsonDocument::Compact).toStdString();
  }
}

TEST(SharedDeleteTaskReader, OptionalMembersAndNames) {
  // Digest and stamp: absent or null read as "".
  for (const QJsonValue& value : {QJsonValue(QJsonValue::Undefined), QJsonValue(QJsonValue::Null)}) {
    QJsonObject object = complete();
    for (const char* key : {"content_digest", "source_stamp"}) {
      if (value.isUndefined()) {
        object.remove(key);
      } else {
        object.insert(key, value);
      }
    }
    const SharedDeleteTask task = SharedDeleteTask::fromJson(object);
    EXPECT_EQ(task.contentDigest, QString());
    EXPECT_EQ(task.sourceStamp, QString());
  }
  // A receipt that is no text is none.
  for (const QJsonValue& value : {QJsonValue(QJsonValue::Undefined), QJsonValue(QJsonValue::Null), QJsonValue(3),
                                  QJsonValue(true), QJsonValue(QJsonObject{{"receipt", "deleted"}})}) {
    QJsonObject object = complete();
    if (value.isUndefined()) {
      object.remove("receipt");
    } else {
      object.insert("receipt", value);
    }
    EXPECT_FALSE(SharedDeleteTask::fromJson(object).receipt);
  }
  // Every name reads back as itself; an empty relative path is the share itself.
  for (SharedDeleteStatus status : {SharedDeleteStatus::pending, SharedDeleteStatus::prepared,
                                    SharedDeleteStatus::ready, SharedDeleteStatus::claimed, SharedDeleteStatus::deleted,
                                    SharedDeleteStatus::failed, SharedDeleteStatus::cancelled}) {
    QJsonObject object = complete();
    object.insert("status", toString(status));
    EXPECT_EQ(SharedDeleteTask::fromJson(object).status, status) << toString(status);
  }
  for (SharedDeleteReceipt receipt :
       {SharedDeleteReceipt::deleted, SharedDeleteReceipt::sourceChanged, SharedDeleteReceipt::deleteFailed}) {
    QJsonObject object = complete();
    object.insert("receipt", wireText(receipt));
    EXPECT_EQ(SharedDeleteTask::fromJson(object).receipt, receipt) << wireText(receipt);
  }
  QJsonObject root = complete();
  root.insert("relative_path", "");
  root.insert("directory", true);
  root.insert("disposition", "trash");
  const SharedDeleteTask share = SharedDeleteTask::fromJson(root);
  EXPECT_EQ(share.relativePath, QString());
  EXPECT_TRUE(share.directory);
  EXPECT_EQ(share.disposition, MoveDisposition::trash);
  EXPECT_STREQ(toString(SharedDeleteUpdate::authorize), "authorize");
}

TEST(SharedDeleteTaskReader, TheTaskListHoldsOnlyTaskObjects) {
  QJsonArray two{complete(), complete()};
  EXPECT_EQ(readSharedDeleteTasks(QJsonObject{{"tasks", two}}).size(), 2u);
  EXPECT_TRUE(readSharedDeleteTasks(QJsonObject{{"tasks", QJsonArray()}}).empty());
  QJsonObject broken = complete();
  broken.remove("status");
  const QJsonObject refused[] = {
      QJsonObject(),
      QJsonObject{{"tasks", QJsonValue(QJsonValue::Null)}},
      QJsonObject{{"tasks", complete()}},
      QJsonObject{{"tasks", QJsonArray{complete(), "x"}}},
      QJsonObject{{"tasks", QJsonArray{complete(), broken}}},
  };
  for (const QJsonObject& data : refused) {
    EXPECT_THROW(readSharedDeleteTasks(data), RemoteFilesReplyError)
        << QJsonDocument(data).toJson(QJsonDocument::Compact).toStdString();
  }
}

}  // namespace
}  // namespace velmora
