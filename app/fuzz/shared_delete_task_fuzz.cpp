// The reader of delete tasks over a reply body decoded as the HTTP client decodes it (within its
// depth limit) and handed over in Qt's form as the delete client hands it: the task list and the
// single task. Checks: readers refuse only as a malformed reply; a task read keeps its texts as
// the reply held them, its status and receipt read back to the texts they came from, and a
// digest or stamp that was absent or null reads empty.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the reader's tests and exits.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "core/json_depth.h"
#include "domain/pool/shared_delete_task.h"
#include "domain/remote_files/remote_files.h"
#include "fuzz_support.h"

using namespace velmora;
using nlohmann::ordered_json;
using velmora::fuzz::check;

namespace {

constexpr int kReplyDepth = 64;

QJsonObject qtObject(const ordered_json& object) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(object.dump())).object();
}

std::string textAt(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void checkTask(const SharedDeleteTask& task, const ordered_json& source) {
  check(task.id.toStdString() == textAt(source, "id"), "the id changed on the way");
  check(task.folderLocalId.toStdString() == textAt(source, "folder_local_id"), "the share id changed");
  check(task.relativePath.toStdString() == textAt(source, "relative_path"), "the path changed");
  check(textAt(source, "status") == toString(task.status), "a status read from another text");
  check(textAt(source, "disposition") == moveDispositionName(task.disposition), "a disposition from another text");
  check(task.directory == source.at("directory").get<bool>(), "the directory flag changed");
  for (const auto& [key, value] :
       {std::pair{"content_digest", &task.contentDigest}, {"source_stamp", &task.sourceStamp}}) {
    auto it = source.find(key);
    if (it == source.end() || it->is_null()) check(value->isEmpty(), "an absent text read non-empty");
  }
  auto receipt = source.find("receipt");
  const bool textReceipt = receipt != source.end() && receipt->is_string();
  check(task.receipt.has_value() == textReceipt, "a receipt from no text, or none from a text");
  if (task.receipt) check(receipt->get<std::string>() == wireText(*task.receipt), "a receipt from another text");
}

void reply(const std::string& text) {
  if (!jsonWithinDepth(text, kReplyDepth)) return;
  const ordered_json body = ordered_json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return;
  auto it = body.find("data");
  if (it == body.end() || !it->is_object()) return;
  const ordered_json& data = *it;
  check(qtObject(data).size() == static_cast<qsizetype>(data.size()), "members lost on the way to Qt's form");
  try {
    const auto tasks = readSharedDeleteTasks(qtObject(data));
    const ordered_json& list = data.at("tasks");
    check(list.is_array() && tasks.size() == list.size(), "a list read to another length");
    for (std::size_t i = 0; i < tasks.size(); ++i) checkTask(tasks[i], list[i]);
  } catch (const RemoteFilesReplyError&) {
  }
  auto task = data.find("task");
  if (task == data.end() || !task->is_object()) return;
  try {
    checkTask(SharedDeleteTask::fromJson(qtObject(*task)), *task);
  } catch (const RemoteFilesReplyError&) {
  }
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  for (
      const char* r : {
          R"({"data":{"task":{"id":"6f1c2b0e-1d2a-4c3b-9e8f-0a1b2c3d4e5f","folder_local_id":"f1","relative_path":"a/b.txt","directory":false,"disposition":"permanent","status":"ready","content_digest":"d1","source_stamp":"s1","receipt":"deleted"}}})",
          R"({"data":{"tasks":[{"id":"t","folder_local_id":"f","relative_path":"","directory":true,"disposition":"trash","status":"pending","content_digest":null}]}})",
          R"({"data":{"tasks":[{"id":"t","folder_local_id":"f","relative_path":"x","directory":false,"disposition":"trash","status":"failed","receipt":"source_changed","source_stamp":null},"x"]}})",
          R"({"data":{"task":{"id":7,"status":"done","disposition":"recycle","receipt":3}}})",
          R"({"data":{"tasks":{"id":"t"}}})",
          R"({"data":{"tasks":[]}})",
          R"({"data":{"task":{"id":"\u00e9\ud83d\ude00","folder_local_id":"\u0000","relative_path":"a\/b","directory":true,"disposition":"trash","status":"cancelled","receipt":"delete_failed"}}})",
      }) {
    seeds.add(r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  reply(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
