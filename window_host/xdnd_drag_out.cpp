#include "xdnd_drag_out.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <poll.h>
#include <vector>
#include <xcb/xcb.h>

#include "drop_folder_discovery.h"
#include "file_drag_rules.h"

namespace velmora::host {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kXdndVersion = 5;
constexpr xcb_keysym_t kEscapeKeysym = 0xff1b;
constexpr std::uint32_t kMaxUriBytes = 64 * 1024;

struct Atoms {
  xcb_atom_t selection, enter, position, status, leave, drop, finished, actionCopy, directSave, textPlain;
  DropWindowAtoms window;
};

Atoms internAtoms(xcb_connection_t* c) {
  const char* names[] = {"XdndSelection",
                         "XdndEnter",
                         "XdndPosition",
                         "XdndStatus",
                         "XdndLeave",
                         "XdndDrop",
                         "XdndFinished",
                         "XdndActionCopy",
                         "XdndDirectSave0",
                         "text/plain",
                         "WM_STATE",
                         "_NET_WM_WINDOW_TYPE",
                         "_NET_WM_WINDOW_TYPE_DESKTOP",
                         "XdndAware"};
  constexpr std::size_t count = sizeof(names) / sizeof(names[0]);
  xcb_intern_atom_cookie_t cookies[count];
  for (std::size_t i = 0; i < count; ++i) {
    cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
  }
  xcb_atom_t atoms[count];
  for (std::size_t i = 0; i < count; ++i) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookies[i], nullptr);
    atoms[i] = reply ? reply->atom : XCB_NONE;
    std::free(reply);
  }
  return Atoms{atoms[0],
               atoms[1],
               atoms[2],
               atoms[3],
               atoms[4],
               atoms[5],
               atoms[6],
               atoms[7],
               atoms[8],
               atoms[9],
               DropWindowAtoms{atoms[10], atoms[11], atoms[12], atoms[13]}};
}

std::vector<xcb_keycode_t> escapeKeycodes(xcb_connection_t* c) {
  std::vector<xcb_keycode_t> codes;
  const xcb_setup_t* setup = xcb_get_setup(c);
  const int span = setup->max_keycode - setup->min_keycode + 1;
  xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(span)), nullptr);
  if (!reply) return codes;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  const int per = reply->keysyms_per_keycode;
  const int length = xcb_get_keyboard_mapping_keysyms_length(reply);
  for (int i = 0; per > 0 && i < length; ++i) {
    if (syms[i] == kEscapeKeysym) codes.push_back(static_cast<xcb_keycode_t>(setup->min_keycode + i / per));
  }
  std::free(reply);
  return codes;
}

struct FreeEvent {
  void operator()(xcb_generic_event_t* e) const { std::free(e); }
};
using Event = std::unique_ptr<xcb_generic_event_t, FreeEvent>;

class Session {
 public:
  Session(xcb_connection_t* c, xcb_window_t root, const DragOutRequest& request, const DragOutWriter& writeTo,
          int stopFd)
      : c_(c), root_(root), request_(request), writeTo_(writeTo), stopFd_(stopFd), atoms_(internAtoms(c)) {}

  DragOutOutcome run() {
    if (!prepare()) return cancel();
    xcb_query_pointer_reply_t* pointer = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
    if (!pointer) return cancel();
    const std::int16_t x = pointer->root_x;
    const std::int16_t y = pointer->root_y;
    const bool down = pointer->mask & XCB_BUTTON_MASK_1;
    std::free(pointer);
    // Released before the grab took: the release point decides all the same.
    if (!down) return release(x, y);
    update(x, y);
    for (;;) {
      Event e = next(target_.waitingStatus ? target_.statusDeadline : Clock::time_point::max());
      if (!e) {
        if (stopped_ || broken_) return cancel();
        statusTimedOut();
        continue;
      }
      switch (e->response_type & 0x7f) {
        case XCB_MOTION_NOTIFY: {
          auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e.get());
          time_ = m->time;
          update(m->root_x, m->root_y);
          break;
        }
        case XCB_BUTTON_RELEASE: {
          auto* b = reinterpret_cast<xcb_button_release_event_t*>(e.get());
          if (b->detail != 1) break;
          time_ = b->time;
          return release(b->root_x, b->root_y);
        }
        case XCB_KEY_PRESS:
          if (isEscape(e.get())) return cancel();
          break;
        default:
          handleOther(e.get());
      }
    }
  }

  ~Session() {
    ungrab();
    if (source_ != XCB_NONE) xcb_destroy_window(c_, source_);
    // Closing with events still unread makes the server drop what it has not yet read of ours
    // (the last XdndLeave or answer): a round trip first.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  struct Target {
    xcb_window_t window = XCB_NONE;
    std::uint32_t version = 0;
    bool waitingStatus = false;
    bool positionPending = false;
    bool accepted = false;
    bool finished = false;
    Clock::time_point statusDeadline;
  };

  // The source window with the Direct Save name, the selection, and the grabs.
  bool prepare() {
    source_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, source_, root_, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, source_, atoms_.directSave, atoms_.textPlain, 8,
                        static_cast<std::uint32_t>(request_.name.size()), request_.name.data());
    // The property's change tells the server's time, which the selection and messages carry.
    const Clock::time_point deadline = Clock::now() + request_.limits.status;
    for (;;) {
      Event e = next(deadline);
      if (!e) return false;
      if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e.get());
        if (p->window == source_ && p->atom == atoms_.directSave) {
          time_ = p->time;
          break;
        }
      }
    }
    xcb_set_selection_owner(c_, source_, atoms_.selection, time_);
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atoms_.selection), nullptr);
    const bool owned = owner && owner->owner == source_;
    std::free(owner);
    if (!owned) return false;

    const Clock::time_point grabDeadline = Clock::now() + request_.limits.grab;
    for (;;) {
      xcb_grab_pointer_reply_t* grab = xcb_grab_pointer_reply(
          c_,
          xcb_grab_pointer(c_, 0, root_,
                           XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION,
                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
          nullptr);
      const bool grabbed = grab && grab->status == XCB_GRAB_STATUS_SUCCESS;
      std::free(grab);
      if (grabbed) break;
      // Another client's grab (the window's own, just released) may still be ending.
      if (Clock::now() >= grabDeadline) return false;
      next(Clock::now() + std::chrono::milliseconds(10));
      if (stopped_ || broken_) return false;
    }
    pointerGrabbed_ = true;
    xcb_grab_keyboard_reply_t* keyboard = xcb_grab_keyboard_reply(
        c_, xcb_grab_keyboard(c_, 0, root_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
    // Without the keyboard (another program holds it) the drag still works, only Escape does not.
    keyboardGrabbed_ = keyboard && keyboard->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(keyboard);
    escape_ = escapeKeycodes(c_);
    return true;
  }

  void ungrab() {
    if (pointerGrabbed_) xcb_ungrab_pointer(c_, XCB_CURRENT_TIME);
    if (keyboardGrabbed_) xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
    pointerGrabbed_ = keyboardGrabbed_ = false;
    xcb_flush(c_);
  }

  // The next event, or none when the deadline passed, the component went or X failed.
  Event next(Clock::time_point deadline) {
    for (;;) {
      if (xcb_generic_event_t* e = xcb_poll_for_event(c_)) return Event(e);
      if (xcb_connection_has_error(c_)) {
        broken_ = true;
        return nullptr;
      }
      xcb_flush(c_);
      pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (stopFd_ >= 0 && ::poll(&fds[1], 1, 0) > 0) {
        stopped_ = true;
        return nullptr;
      }
      int timeout = -1;
      if (deadline != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return nullptr;
        timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
      }
      if (::poll(fds, stopFd_ >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) {
        broken_ = true;
        return nullptr;
      }
    }
  }

  bool isEscape(xcb_generic_event_t* e) const {
    const xcb_keycode_t code = reinterpret_cast<xcb_key_press_event_t*>(e)->detail;
    return std::find(escape_.begin(), escape_.end(), code) != escape_.end();
  }

  void send(xcb_window_t to, xcb_atom_t type, std::uint32_t d1, std::uint32_t d2, std::uint32_t d3, std::uint32_t d4) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = to;
    message.type = type;
    message.data.data32[0] = source_;
    message.data.data32[1] = d1;
    message.data.data32[2] = d2;
    message.data.data32[3] = d3;
    message.data.data32[4] = d4;
    xcb_send_event(c_, 0, to, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    xcb_flush(c_);
  }

  void sendPosition() {
    const std::uint32_t at =
        (static_cast<std::uint32_t>(static_cast<std::uint16_t>(x_)) << 16) | static_cast<std::uint16_t>(y_);
    send(target_.window, atoms_.position, 0, at, time_, atoms_.actionCopy);
    target_.waitingStatus = true;
    target_.positionPending = false;
    target_.statusDeadline = Clock::now() + request_.limits.status;
  }

  void leave() {
    if (target_.window != XCB_NONE) send(target_.window, atoms_.leave, 0, 0, 0, 0);
    target_ = Target{};
  }

  // Follows the pointer: XdndEnter and XdndLeave as it crosses XDND targets (never the main
  // window), XdndPosition at most one unanswered at a time.
  void update(std::int16_t x, std::int16_t y) {
    x_ = x;
    y_ = y;
    under_ = dropWindowAt(c_, atoms_.window, root_, x, y, request_.ownWindow);
    const xcb_window_t window = under_.place == DropPlace::ownWindow ? XCB_NONE : under_.xdndTarget;
    if (window != target_.window) {
      leave();
      if (window != XCB_NONE) {
        target_.window = window;
        target_.version = std::min(kXdndVersion, under_.xdndVersion);
        // One type fits into the message: no XdndTypeList.
        send(window, atoms_.enter, target_.version << 24, atoms_.directSave, 0, 0);
      }
    }
    if (target_.window == XCB_NONE) return;
    if (target_.waitingStatus) {
      target_.positionPending = true;
    } else {
      sendPosition();
    }
  }

  void statusTimedOut() {
    if (!target_.waitingStatus || Clock::now() < target_.statusDeadline) return;
    // A target that does not answer takes nothing; the next position asks again.
    target_.waitingStatus = false;
    target_.accepted = false;
    if (target_.positionPending) sendPosition();
  }

  void handleOther(xcb_generic_event_t* e) {
    const std::uint8_t type = e->response_type & 0x7f;
    if (type == XCB_CLIENT_MESSAGE) {
      auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
      if (m->format != 32 || target_.window == XCB_NONE || m->data.data32[0] != target_.window) return;
      if (m->type == atoms_.status && target_.waitingStatus) {
        target_.accepted = m->data.data32[1] & 1;
        target_.waitingStatus = false;
        if (target_.positionPending) sendPosition();
      } else if (m->type == atoms_.finished) {
        target_.finished = true;
      }
    } else if (type == XCB_SELECTION_REQUEST) {
      auto* r = reinterpret_cast<xcb_selection_request_event_t*>(e);
      answer(r, directSaveAnswer_ && r->target == atoms_.directSave && r->selection == atoms_.selection
                    ? std::optional<char>(*directSaveAnswer_)
                    : std::nullopt);
    }
  }

  // Stores the one-character answer on the requestor (or refuses) and tells it.
  void answer(const xcb_selection_request_event_t* r, std::optional<char> reply) {
    xcb_atom_t property = r->property == XCB_NONE ? r->target : r->property;
    if (reply) {
      const char value = *reply;
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r->requestor, property, XCB_ATOM_STRING, 8, 1, &value);
    } else {
      property = XCB_NONE;
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = r->time;
    notify.requestor = r->requestor;
    notify.selection = r->selection;
    notify.target = r->target;
    notify.property = property;
    xcb_send_event(c_, 0, r->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    xcb_flush(c_);
  }

  // The folder the target wrote into the source's XdndDirectSave0 property, when it exists.
  std::optional<std::string> targetFolder() {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, source_, atoms_.directSave, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxUriBytes / 4),
        nullptr);
    if (!reply) return std::nullopt;
    std::optional<std::string> folder;
    if (reply->format == 8 && reply->bytes_after == 0) {
      const std::string uri(static_cast<const char*>(xcb_get_property_value(reply)),
                            static_cast<std::size_t>(xcb_get_property_value_length(reply)));
      folder = directSaveFolder(uri, request_.hostname);
    }
    std::free(reply);
    std::error_code ec;
    if (folder && !std::filesystem::is_directory(*folder, ec)) folder.reset();
    return folder;
  }

  DragOutOutcome cancel() {
    leave();
    return {DragOutEnd::cancelled, false};
  }

  DragOutOutcome release(std::int16_t x, std::int16_t y) {
    update(x, y);
    // The target's answer for the release point decides.
    while (target_.window != XCB_NONE && (target_.waitingStatus || target_.positionPending)) {
      Event e = next(target_.statusDeadline);
      if (!e) {
        if (stopped_ || broken_) return cancel();
        target_.waitingStatus = target_.positionPending = target_.accepted = false;
        break;
      }
      const std::uint8_t type = e->response_type & 0x7f;
      if (type == XCB_KEY_PRESS && isEscape(e.get())) return cancel();
      if (type != XCB_MOTION_NOTIFY && type != XCB_BUTTON_PRESS && type != XCB_BUTTON_RELEASE) handleOther(e.get());
    }
    ungrab();
    switch (under_.place) {
      case DropPlace::noWindow:
      case DropPlace::ownWindow:
        return cancel();
      case DropPlace::desktop:
        leave();
        return {DragOutEnd::desktop, true};
      case DropPlace::otherWindow:
        break;
    }
    if (target_.window == XCB_NONE || !target_.accepted) {
      leave();
      return {DragOutEnd::invalid, true};
    }
    return dropOnto();
  }

  // After XdndDrop: a Direct Save target writes its folder into the property and asks for
  // XdndDirectSave0; anything else, or no request in time, leaves the folder unknown.
  DragOutOutcome dropOnto() {
    DragOutOutcome outcome{DragOutEnd::invalid, true};
    send(target_.window, atoms_.drop, 0, time_, 0, 0);
    Clock::time_point deadline = Clock::now() + request_.limits.request;
    for (;;) {
      Event e = next(deadline);
      if (!e) return outcome;
      const std::uint8_t type = e->response_type & 0x7f;
      if (type == XCB_SELECTION_REQUEST && !directSaveAnswer_) {
        auto* r = reinterpret_cast<xcb_selection_request_event_t*>(e.get());
        if (r->selection != atoms_.selection || r->target != atoms_.directSave) {
          answer(r, std::nullopt);
          continue;
        }
        char reply = 'E';
        if (std::optional<std::string> folder = targetFolder()) {
          outcome.end = DragOutEnd::promised;
          if (writeTo_(joinPath(*folder, request_.name), true)) reply = 'S';
        }
        directSaveAnswer_ = reply;
        answer(r, reply);
        deadline = Clock::now() + request_.limits.finished;
        continue;
      }
      handleOther(e.get());
      if (target_.finished) return outcome;
    }
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  const DragOutRequest& request_;
  const DragOutWriter& writeTo_;
  int stopFd_;
  Atoms atoms_;
  xcb_window_t source_ = XCB_NONE;
  xcb_timestamp_t time_ = XCB_CURRENT_TIME;
  bool pointerGrabbed_ = false;
  bool keyboardGrabbed_ = false;
  bool stopped_ = false;
  bool broken_ = false;
  std::vector<xcb_keycode_t> escape_;
  std::int16_t x_ = 0;
  std::int16_t y_ = 0;
  DropWindow under_;
  Target target_;
  std::optional<char> directSaveAnswer_;
};

}  // namespace

DragOutOutcome runDragOut(const DragOutRequest& request, const DragOutWriter& writeTo, int stopFd) {
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(request.display.empty() ? nullptr : request.display.c_str(), &screenNumber);
  DragOutOutcome outcome;
  if (!xcb_connection_has_error(c)) {
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    if (screens.rem) {
      Session session(c, screens.data->root, request, writeTo, stopFd);
      outcome = session.run();
    }
  }
  xcb_disconnect(c);
  return outcome;
}

}  // namespace velmora::host
