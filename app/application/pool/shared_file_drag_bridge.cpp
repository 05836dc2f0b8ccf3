#include "application/pool/shared_file_drag_bridge.h"

#include <atomic>
#include <limits>
#include <stdexcept>
#include <utility>

#include "channels/argument_reader.h"
#include "channels/method_channel.h"
#include "core/async.h"

namespace velmora {

namespace {

using channels::EncodableList;
using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodResponse;

// One counter for every bridge of the process: a late answer to one page's drag-out can never
// name another page's.
std::atomic<std::int64_t> lastExportId{0};

// The standard codec's integer form: 32 bits while the value fits.
EncodableValue integer(std::int64_t value) {
  if (value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max())
    return EncodableValue(static_cast<std::int32_t>(value));
  return EncodableValue(value);
}

std::optional<std::int64_t> integerOf(const EncodableValue* value) {
  if (!value) return std::nullopt;
  if (value->is<std::int32_t>()) return value->as<std::int32_t>();
  if (value->is<std::int64_t>()) return value->as<std::int64_t>();
  return std::nullopt;
}

std::optional<double> numberOf(const EncodableValue* value) {
  if (!value) return std::nullopt;
  if (value->is<double>()) return value->as<double>();
  if (const std::optional<std::int64_t> whole = integerOf(value)) return static_cast<double>(*whole);
  return std::nullopt;
}

std::optional<QString> textOf(const EncodableValue* value) {
  if (!value || !value->is<std::string>()) return std::nullopt;
  const std::string& text = value->as<std::string>();
  if (!channels::isValidUtf8(text)) return std::nullopt;
  return QString::fromStdString(text);
}

std::optional<QPointF> positionOf(const EncodableValue& arguments) {
  const std::optional<double> x = numberOf(arguments.find("x"));
  const std::optional<double> y = numberOf(arguments.find("y"));
  if (!x || !y) return std::nullopt;
  return QPointF(*x, *y);
}

EncodableValue regionList(const std::vector<double>& regions) {
  EncodableList list;
  list.reserve(regions.size());
  for (double number : regions) list.emplace_back(number);
  return EncodableValue(std::move(list));
}

// One host call answered when its handling ends, whatever becomes of the bridge meanwhile.
QCoro::Task<void> answer(QCoro::Task<EncodableValue> handling, std::shared_ptr<channels::MethodResult> result) {
  try {
    EncodableValue value = co_await handling;
    result->success(value);
  } catch (const std::exception& failure) {
    result->error("error", failure.what());
  }
}

}  // namespace

SharedFileDragBridge::SharedFileDragBridge(channels::BinaryMessenger* messenger) : messenger_(messenger) {
  // Only for sending: the handler of the host's calls is installed on the messenger directly, so
  // that no other bridge's handler is ever removed on this one's behalf.
  if (messenger_) channel_ = std::make_unique<channels::MethodChannel>(*messenger_, kChannel);
}

SharedFileDragBridge::~SharedFileDragBridge() {
  // Handler calls still waiting on a page callback see this when they resume.
  *alive_ = false;
  if (attached_) detach();
}

bool SharedFileDragBridge::owner() const {
  const auto found = owners().find(messenger_);
  return found != owners().end() && found->second == this;
}

std::map<channels::BinaryMessenger*, SharedFileDragBridge*>& SharedFileDragBridge::owners() {
  static std::map<channels::BinaryMessenger*, SharedFileDragBridge*> byMessenger;
  return byMessenger;
}

void SharedFileDragBridge::attach(PageCallbacks callbacks) {
  callbacks_ = std::move(callbacks);
  attached_ = true;
  if (!messenger_) return;
  // The page attached last owns the channel: a page being replaced may detach after its
  // successor attached.
  owners()[messenger_] = this;
  auto alive = alive_;
  channels::setMethodCallHandler(
      *messenger_, kChannel, [this, alive](channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
        if (!*alive) {
          result->success(EncodableValue(false));
          return;
        }
        velmora::detach(answer(handle(std::move(call)), std::move(result)));
      });
  send("setEnabled", EncodableValue(true));
}

void SharedFileDragBridge::detach() {
  attached_ = false;
  exports_.clear();
  regions_.clear();
  callbacks_ = PageCallbacks();
  if (!owner()) return;
  owners().erase(messenger_);
  channels::setMethodCallHandler(*messenger_, kChannel, nullptr);
  send("setEnabled", EncodableValue(false));
}

void SharedFileDragBridge::updateDropRegions(std::vector<double> regions) {
  if (!attached_ || regions == regions_) return;
  regions_ = std::move(regions);
  if (owner()) send("setDropRegions", regionList(regions_));
}

void SharedFileDragBridge::send(const char* method, EncodableValue arguments) {
  if (!channel_) return;
  // Nobody waits: a host without the channel, or one that fails, leaves things as they are.
  channel_->invokeMethod(method, arguments, [](MethodResponse) {});
}

QCoro::Task<QString> SharedFileDragBridge::begin(SharedPoolItem item, QString name) {
  const std::int64_t id = ++lastExportId;
  const bool directory = item.directory();
  const bool localRoot = item.localRoot();
  exports_[id] = Export{std::move(item), name};
  QString answer = QStringLiteral("unavailable");
  if (channel_) {
    EncodableMap arguments = {
        {EncodableValue("id"), integer(id)},
        {EncodableValue("name"), EncodableValue(name.toStdString())},
        {EncodableValue("directory"), EncodableValue(directory)},
        {EncodableValue("localRoot"), EncodableValue(localRoot)},
    };
    auto alive = alive_;
    const MethodResponse response = co_await channel_->respond("beginExport", EncodableValue(std::move(arguments)));
    if (!*alive) co_return answer;
    if (response.kind == MethodResponse::Kind::kMalformed) {
      exports_.erase(id);
      throw std::runtime_error("malformed reply from " + std::string(kChannel) + ".beginExport: " + response.malformed);
    }
    if (response.kind == MethodResponse::Kind::kSuccess) {
      if (const std::optional<QString> text = textOf(&response.value)) answer = *text;
    }
  }
  if (answer != QLatin1String("started")) exports_.erase(id);
  co_return answer;
}

QCoro::Task<EncodableValue> SharedFileDragBridge::handle(channels::MethodCall call) {
  const std::string& method = call.method;
  const bool promise = method == "writePromise";
  // What a call the bridge does not take is answered.
  const EncodableValue refused = promise ? EncodableValue("cancelled") : EncodableValue(false);
  if (!attached_) co_return refused;
  if (method == "dragExited") {
    if (callbacks_.clear) callbacks_.clear();
    co_return EncodableValue(true);
  }
  if (!call.arguments.is<EncodableMap>()) co_return refused;
  const EncodableValue& arguments = call.arguments;
  auto alive = alive_;

  if (method == "dragEntered" || method == "dragUpdated") {
    const std::optional<QPointF> position = positionOf(arguments);
    if (!position) co_return EncodableValue(false);
    if (callbacks_.hover) callbacks_.hover(*position);
    co_return EncodableValue(true);
  }

  if (method == "performDrag") {
    QStringList paths;
    if (const EncodableValue* listed = arguments.find("paths"); listed && listed->is<EncodableList>()) {
      for (const EncodableValue& entry : listed->as<EncodableList>())
        if (const std::optional<QString> path = textOf(&entry)) paths.push_back(*path);
    }
    const std::optional<QPointF> position = positionOf(arguments);
    if (callbacks_.clear) callbacks_.clear();
    if (!*alive || !position) co_return EncodableValue(position.has_value());
    // Its own copy: the page may detach or attach anew while the drop runs.
    std::function<QCoro::Task<void>(QStringList, QPointF)> drop = callbacks_.drop;
    if (drop) {
      try {
        QCoro::Task<void> dropping = drop(std::move(paths), *position);
        co_await dropping;
      } catch (...) {
        // The page reports its own failures; the host only learns that the drop was taken.
      }
    }
    co_return EncodableValue(true);
  }

  if (promise || method == "completeExport") {
    const std::optional<std::int64_t> id = integerOf(arguments.find("id"));
    std::optional<Export> pending;
    if (id) {
      if (auto found = exports_.find(*id); found != exports_.end()) {
        pending = std::move(found->second);
        exports_.erase(found);
      }
    }
    if (promise) {
      const std::optional<QString> path = textOf(arguments.find("path"));
      std::function<QCoro::Task<SharedExportResult>(SharedPoolItem, QString, QString)> write = callbacks_.writeExport;
      if (!pending || !path || !write) co_return EncodableValue("cancelled");
      SharedExportResult result = SharedExportResult::failed;
      try {
        QCoro::Task<SharedExportResult> writing = write(std::move(pending->item), pending->name, *path);
        result = co_await writing;
      } catch (...) {
        result = SharedExportResult::failed;
      }
      co_return EncodableValue(toString(result));
    }
    const std::optional<QString> status = textOf(arguments.find("status"));
    std::function<QCoro::Task<void>(SharedPoolItem)> invalid = callbacks_.invalidExport;
    if (pending && status == QLatin1String("invalid") && invalid) {
      try {
        QCoro::Task<void> offering = invalid(std::move(pending->item));
        co_await offering;
      } catch (...) {
        // As for a drop: the page reports what went wrong.
      }
    }
    co_return EncodableValue(true);
  }

  co_return EncodableValue(false);
}

}  // namespace velmora
