#include "x11_dnd_peer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <xcb/xcb.h>

#include "platform/text.h"

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kVersion = 5;
constexpr auto kAnswerBound = std::chrono::seconds(20);  // only says when a drag gives up

struct Atoms {
  xcb_atom_t aware, selection, enter, position, status, leave, drop, finished, typeList, actionCopy, directSave,
      textPlain, windowType, windowTypeDesktop, peerTime, answer;
};

}  // namespace

struct X11DndPeer::Impl {
  struct Target {
    TargetOptions options;
    std::string folder;
    TargetLog log;
    xcb_window_t source = XCB_NONE;
    bool takes = false;
    bool awaitingAnswer = false;
  };
  struct Drag {
    xcb_window_t target = XCB_NONE;
    bool statusSeen = false;
    bool accepted = false;
    bool finished = false;
    bool finishedAccepted = false;
    Offer offer;
    std::vector<std::string> requested;
    std::vector<std::string> faults;
  };

  xcb_connection_t* c = nullptr;
  xcb_window_t root = XCB_NONE;
  Atoms atoms{};
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread thread;

  mutable std::mutex mutex;  // guards commands, stopping and the targets' logs
  std::deque<std::function<void()>> commands;
  bool stopping = false;
  std::map<xcb_window_t, Target> targets;

  // Peer thread only.
  xcb_window_t source = XCB_NONE;
  xcb_timestamp_t sourceTime = XCB_CURRENT_TIME;
  bool timeSeen = false;
  std::optional<Drag> drag;

  explicit Impl(const std::string& display) {
    c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) throw std::runtime_error("x11 dnd peer: no X display");
    root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const char* names[] = {"XdndAware",
                           "XdndSelection",
                           "XdndEnter",
                           "XdndPosition",
                           "XdndStatus",
                           "XdndLeave",
                           "XdndDrop",
                           "XdndFinished",
                           "XdndTypeList",
                           "XdndActionCopy",
                           "XdndDirectSave0",
                           "text/plain",
                           "_NET_WM_WINDOW_TYPE",
                           "_NET_WM_WINDOW_TYPE_DESKTOP",
                           "_VELMORA_PEER_TIME",
                           "_VELMORA_PEER_ANSWER"};
    xcb_atom_t* out[] = {
        &atoms.aware,      &atoms.selection, &atoms.enter,      &atoms.position,          &atoms.status,
        &atoms.leave,      &atoms.drop,      &atoms.finished,   &atoms.typeList,          &atoms.actionCopy,
        &atoms.directSave, &atoms.textPlain, &atoms.windowType, &atoms.windowTypeDesktop, &atoms.peerTime,
        &atoms.answer};
    for (std::size_t i = 0; i < std::size(names); ++i) *out[i] = intern(names[i]);
    thread = std::thread([this] { loop(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    poke();
    thread.join();
    xcb_disconnect(c);
    ::close(wake);
  }

  xcb_atom_t intern(const std::string& name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
  }

  std::string atomName(xcb_atom_t atom) {
    xcb_get_atom_name_reply_t* reply = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr);
    std::string name;
    if (reply)
      name.assign(xcb_get_atom_name_name(reply), static_cast<std::size_t>(xcb_get_atom_name_name_length(reply)));
    std::free(reply);
    return name;
  }

  // The property's bytes (format 8) or values (format 32, as bytes), with its type.
  std::pair<xcb_atom_t, std::string> property(xcb_window_t window, xcb_atom_t name, std::uint8_t* format = nullptr) {
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
    if (!reply) return {XCB_NONE, {}};
    // The value's length in bytes, whatever the format.
    std::pair<xcb_atom_t, std::string> value{
        reply->type, std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                                 static_cast<std::size_t>(xcb_get_property_value_length(reply)))};
    if (format) *format = reply->format;
    std::free(reply);
    return value;
  }

  void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

  void poke() {
    const std::uint64_t one = 1;
    if (::write(wake, &one, sizeof(one)) < 0) {
      // The loop still sees the next X event.
    }
  }

  template <typename T>
  std::future<T> submit(std::function<T()> work) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    {
      std::lock_guard lock(mutex);
      commands.push_back([promise, work = std::move(work)] {
        try {
          promise->set_value(work());
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      });
    }
    poke();
    return future;
  }

  void loop() {
    for (;;) {
      std::function<void()> command;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        if (!commands.empty()) {
          command = std::move(commands.front());
          commands.pop_front();
        }
      }
      if (command) {
        command();
        continue;
      }
      pump(
          Clock::now() + std::chrono::milliseconds(200), [] { return false; }, true);
    }
  }

  // Handles X events until `done` holds or the deadline passes; with `untilCommand`, also ends
  // when a command or the end arrives.
  template <typename Done>
  bool pump(Clock::time_point deadline, Done done, bool untilCommand = false) {
    for (;;) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
        handle(e);
        std::free(e);
      }
      if (done()) return true;
      if (xcb_connection_has_error(c)) return false;
      xcb_flush(c);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return done();
      pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake, POLLIN, 0}};
      ::poll(fds, untilCommand ? 2 : 1, static_cast<int>(left));
      if (untilCommand && (fds[1].revents & POLLIN)) {
        std::uint64_t count = 0;
        if (::read(wake, &count, sizeof(count)) < 0) count = 0;
        return false;
      }
    }
  }

  void sendMessage(xcb_window_t to, xcb_atom_t type, std::uint32_t d0, std::uint32_t d1, std::uint32_t d2,
                   std::uint32_t d3, std::uint32_t d4) {
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = to;
    m.type = type;
    m.data.data32[0] = d0;
    m.data.data32[1] = d1;
    m.data.data32[2] = d2;
    m.data.data32[3] = d3;
    m.data.data32[4] = d4;
    xcb_send_event(c, 0, to, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
    xcb_flush(c);
  }

  xcb_window_t makeWindow(int x, int y, int width, int height, bool inputOnly) {
    const xcb_window_t w = xcb_generate_id(c);
    if (inputOnly) {
      const std::uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
      xcb_create_window(c, 0, w, root, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                        static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                        XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                        values);
    } else {
      const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
      const std::uint32_t values[] = {screen->white_pixel, 1, XCB_EVENT_MASK_PROPERTY_CHANGE};
      xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                        static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                        XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
      xcb_map_window(c, w);
    }
    sync();
    return w;
  }

  void handle(xcb_generic_event_t* e) {
    switch (e->response_type & 0x7f) {
      case XCB_CLIENT_MESSAGE: {
        auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
        if (m->window == source) {
          sourceMessage(m);
        } else {
          std::lock_guard lock(mutex);
          auto it = targets.find(m->window);
          if (it != targets.end()) targetMessage(it->first, it->second, m);
        }
        break;
      }
      case XCB_SELECTION_REQUEST:
        selectionRequest(reinterpret_cast<xcb_selection_request_event_t*>(e));
        break;
      case XCB_SELECTION_NOTIFY: {
        auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
        std::lock_guard lock(mutex);
        auto it = targets.find(n->requestor);
        if (it != targets.end()) directSaveAnswer(it->first, it->second, n);
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
        if (p->window == source && p->atom == atoms.peerTime) {
          sourceTime = p->time;
          timeSeen = true;
        }
        break;
      }
      default:
        break;
    }
  }

  // ---- targets ----

  void targetMessage(xcb_window_t window, Target& t, const xcb_client_message_event_t* m) {
    const std::uint32_t* l = m->data.data32;
    TargetLog& log = t.log;
    if (m->type == atoms.enter) {
      ++log.enters;
      t.source = l[0];
      log.version = l[1] >> 24;
      if (log.version > kVersion) log.faults.push_back("XdndEnter of a version above the target's XdndAware");
      log.types.clear();
      if (l[1] & 1) {
        const std::string list = property(t.source, atoms.typeList).second;
        for (std::size_t i = 0; i + 4 <= list.size(); i += 4) {
          std::uint32_t atom;
          std::memcpy(&atom, list.data() + i, 4);
          log.types.push_back(atomName(atom));
        }
      } else {
        for (int i = 2; i < 5; ++i) {
          if (l[i] != XCB_NONE) log.types.push_back(atomName(l[i]));
        }
      }
      const bool offersDirectSave = std::find(log.types.begin(), log.types.end(), "XdndDirectSave0") != log.types.end();
      t.takes = t.options.directSave && offersDirectSave;
      log.directSaveName.clear();
      if (offersDirectSave) {
        std::uint8_t format = 0;
        auto [type, name] = property(t.source, atoms.directSave, &format);
        if (type != atoms.textPlain || format != 8 || name.empty()) {
          log.faults.push_back("XdndDirectSave0 offered without a text/plain file name on the source window");
        }
        log.directSaveName = name;
      }
    } else if (m->type == atoms.position) {
      ++log.positions;
      if (l[0] != t.source) log.faults.push_back("XdndPosition from a source that did not enter");
      if (l[4] == XCB_NONE) log.faults.push_back("XdndPosition without an action");
      sendMessage(l[0], atoms.status, window, t.takes ? 1 : 0, 0, 0, t.takes ? atoms.actionCopy : XCB_NONE);
    } else if (m->type == atoms.leave) {
      ++log.leaves;
      if (l[0] != t.source) log.faults.push_back("XdndLeave from a source that did not enter");
      t.source = XCB_NONE;
    } else if (m->type == atoms.drop) {
      ++log.drops;
      if (l[0] != t.source) log.faults.push_back("XdndDrop from a source that did not enter");
      if (!t.takes) log.faults.push_back("XdndDrop on a target that refused");
      if (t.takes && t.options.askForItem) {
        // Direct Save: the folder and name as a file URI into the source's property, then the
        // request whose answer is one character.
        const std::string path = t.folder + "/" + log.directSaveName;
        const std::string uri = "file://" + t.options.uriHost + text::percentEncode(path, "/-._~");
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, t.source, atoms.directSave, atoms.textPlain, 8,
                            static_cast<std::uint32_t>(uri.size()), uri.data());
        xcb_convert_selection(c, window, atoms.selection, atoms.directSave, atoms.answer, l[2]);
        xcb_flush(c);
        t.awaitingAnswer = true;
      } else if (t.options.finishUnasked) {
        sendMessage(l[0], atoms.finished, window, 0, XCB_NONE, 0, 0);
        t.source = XCB_NONE;
      }
    }
  }

  void directSaveAnswer(xcb_window_t window, Target& t, const xcb_selection_notify_event_t* n) {
    if (!t.awaitingAnswer) return;
    t.awaitingAnswer = false;
    TargetLog& log = t.log;
    if (n->property == XCB_NONE) {
      log.faults.push_back("the Direct Save request was refused");
    } else {
      log.answer = property(window, n->property).second;
      xcb_delete_property(c, window, n->property);
      if (log.answer != "S" && log.answer != "E" && log.answer != "F") {
        log.faults.push_back("a Direct Save answer other than S, E or F");
      }
    }
    std::error_code ec;
    log.itemThereAtAnswer = std::filesystem::exists(std::filesystem::path(t.folder) / log.directSaveName, ec);
    const bool saved = log.answer == "S";
    sendMessage(t.source, atoms.finished, window, saved ? 1 : 0, saved ? atoms.actionCopy : XCB_NONE, 0, 0);
    t.source = XCB_NONE;
  }

  // ---- source ----

  void sourceMessage(const xcb_client_message_event_t* m) {
    if (!drag || m->data.data32[0] != drag->target) return;
    if (m->type == atoms.status) {
      drag->statusSeen = true;
      drag->accepted = m->data.data32[1] & 1;
      if (drag->accepted && m->data.data32[4] == XCB_NONE) drag->faults.push_back("XdndStatus accepts no action");
    } else if (m->type == atoms.finished) {
      drag->finished = true;
      drag->finishedAccepted = m->data.data32[1] & 1;
    }
  }

  void selectionRequest(const xcb_selection_request_event_t* r) {
    xcb_atom_t property = r->property == XCB_NONE ? r->target : r->property;
    const std::string type = atomName(r->target);
    const std::pair<std::string, std::string>* found = nullptr;
    if (drag && r->owner == source && r->selection == atoms.selection) {
      drag->requested.push_back(type);
      for (const auto& entry : drag->offer.data) {
        if (entry.first == type) found = &entry;
      }
    }
    if (found) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, property, r->target, 8,
                          static_cast<std::uint32_t>(found->second.size()), found->second.data());
    } else {
      property = XCB_NONE;
    }
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r->time;
    n.requestor = r->requestor;
    n.selection = r->selection;
    n.target = r->target;
    n.property = property;
    xcb_send_event(c, 0, r->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(c);
  }

  DragResult runDrag(Offer offer, const std::vector<std::pair<int, int>>& points, bool release) {
    DragResult result;
    if (points.empty()) return result;
    if (source == XCB_NONE) source = makeWindow(-10, -10, 1, 1, true);
    // A server time for the selection and the messages: that of a property change.
    timeSeen = false;
    xcb_change_property(c, XCB_PROP_MODE_APPEND, source, atoms.peerTime, XCB_ATOM_STRING, 8, 0, "");
    pump(Clock::now() + kAnswerBound, [&] { return timeSeen; });
    xcb_set_selection_owner(c, source, atoms.selection, sourceTime);

    drag = Drag{};
    drag->offer = std::move(offer);
    std::vector<xcb_atom_t> types;
    for (const auto& entry : drag->offer.data) types.push_back(intern(entry.first));
    const bool list = types.size() > 3;
    if (list) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, source, atoms.typeList, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(types.size()), types.data());
    }
    types.resize(std::max<std::size_t>(types.size(), 3), XCB_NONE);

    xcb_translate_coordinates_reply_t* under = xcb_translate_coordinates_reply(
        c,
        xcb_translate_coordinates(c, root, root, static_cast<std::int16_t>(points[0].first),
                                  static_cast<std::int16_t>(points[0].second)),
        nullptr);
    const xcb_window_t window = under ? under->child : XCB_NONE;
    std::free(under);
    std::uint8_t format = 0;
    const std::string aware = window == XCB_NONE ? std::string() : property(window, atoms.aware, &format).second;
    if (aware.size() < 4) {
      drag.reset();
      return result;
    }
    std::uint32_t version = 0;
    std::memcpy(&version, aware.data(), 4);
    version = std::min(version, kVersion);
    result.entered = true;
    drag->target = window;
    sendMessage(window, atoms.enter, source, (version << 24) | (list ? 1 : 0), types[0], types[1], types[2]);

    const xcb_atom_t action = intern(drag->offer.action);
    for (const auto& [x, y] : points) {
      drag->statusSeen = false;
      const std::uint32_t at = (static_cast<std::uint32_t>(x) << 16) | static_cast<std::uint32_t>(y & 0xffff);
      sendMessage(window, atoms.position, source, 0, at, sourceTime, action);
      if (!pump(Clock::now() + kAnswerBound, [&] { return drag->statusSeen; })) {
        drag->faults.push_back("no XdndStatus for a position");
      }
      result.accepted.push_back(drag->accepted);
    }
    if (release && drag->accepted) {
      sendMessage(window, atoms.drop, source, 0, sourceTime, 0, 0);
      result.dropped = true;
      if (!pump(Clock::now() + kAnswerBound, [&] { return drag->finished; })) {
        drag->faults.push_back("no XdndFinished after the drop");
      }
    } else {
      sendMessage(window, atoms.leave, source, 0, 0, 0, 0);
    }
    result.finished = drag->finished;
    result.finishedAccepted = drag->finishedAccepted;
    result.requested = drag->requested;
    result.faults = drag->faults;
    drag.reset();
    return result;
  }
};

X11DndPeer::X11DndPeer(const std::string& display) : impl_(std::make_unique<Impl>(display)) {}
X11DndPeer::~X11DndPeer() = default;

std::uint32_t X11DndPeer::addTarget(int x, int y, int width, int height, const std::string& folder,
                                    TargetOptions options) {
  Impl* impl = impl_.get();
  return impl
      ->submit<std::uint32_t>([=] {
        const xcb_window_t w = impl->makeWindow(x, y, width, height, false);
        const std::uint32_t version = kVersion;
        xcb_change_property(impl->c, XCB_PROP_MODE_REPLACE, w, impl->atoms.aware, XCB_ATOM_ATOM, 32, 1, &version);
        impl->sync();
        std::lock_guard lock(impl->mutex);
        impl->targets[w] = Impl::Target{options, folder, {}, XCB_NONE, false, false};
        return w;
      })
      .get();
}

std::uint32_t X11DndPeer::addPlainWindow(int x, int y, int width, int height) {
  Impl* impl = impl_.get();
  return impl->submit<std::uint32_t>([=] { return impl->makeWindow(x, y, width, height, false); }).get();
}

std::uint32_t X11DndPeer::addDesktopWindow(int x, int y, int width, int height) {
  Impl* impl = impl_.get();
  return impl
      ->submit<std::uint32_t>([=] {
        const xcb_window_t w = impl->makeWindow(x, y, width, height, false);
        const xcb_atom_t desktop = impl->atoms.windowTypeDesktop;
        xcb_change_property(impl->c, XCB_PROP_MODE_REPLACE, w, impl->atoms.windowType, XCB_ATOM_ATOM, 32, 1, &desktop);
        impl->sync();
        return w;
      })
      .get();
}

X11DndPeer::TargetLog X11DndPeer::target(std::uint32_t window) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->targets.find(window);
  return it == impl_->targets.end() ? TargetLog{} : it->second.log;
}

std::future<X11DndPeer::DragResult> X11DndPeer::drag(Offer offer, std::vector<std::pair<int, int>> points,
                                                     bool release) {
  Impl* impl = impl_.get();
  return impl->submit<DragResult>([impl, offer = std::move(offer), points = std::move(points), release]() mutable {
    return impl->runDrag(std::move(offer), points, release);
  });
}

XTestPointer::XTestPointer(const std::string& display) {
  display_ = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!display_) throw std::runtime_error("xtest pointer: no X display");
}

XTestPointer::~XTestPointer() { XCloseDisplay(static_cast<Display*>(display_)); }

void XTestPointer::moveTo(int x, int y) {
  auto* d = static_cast<Display*>(display_);
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
}

void XTestPointer::press(int button) {
  auto* d = static_cast<Display*>(display_);
  XTestFakeButtonEvent(d, static_cast<unsigned>(button), True, CurrentTime);
  XSync(d, False);
}

void XTestPointer::release(int button) {
  auto* d = static_cast<Display*>(display_);
  XTestFakeButtonEvent(d, static_cast<unsigned>(button), False, CurrentTime);
  XSync(d, False);
}

void XTestPointer::pressEscape() {
  auto* d = static_cast<Display*>(display_);
  const KeyCode code = XKeysymToKeycode(d, XK_Escape);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
}

}  // namespace testing_support
