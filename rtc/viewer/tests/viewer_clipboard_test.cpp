// The viewer's clipboard sync on a private Xvfb, with other clients of the test as the user's
// other programs: one copies and pastes (and can mark what it copies, or never answer), one acts
// as a clipboard manager.

#include "m1/viewer/viewer_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/child_process.h"
#include "m1/host/peer_texts.h"
#include "x_client_thread.h"

namespace {

using namespace std::chrono_literals;
using m1::viewer::ViewerClipboard;
using Step = ViewerClipboard::Step;

// Another X client with a thread of its own that serves what it owns.
class OtherApp final : public m1::host::testing::XClientThread {
 public:
  // A target offered next to UTF8_STRING; `refused` answers its requests with no data.
  struct Target {
    std::string name;
    int format = 8;
    std::string bytes;  // format 32: 32-bit values in host order
    bool refused = false;
  };

  explicit OtherApp(const std::string& display) : XClientThread(display) {
    win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    utf8_ = atom("UTF8_STRING");
    manager_ = atom("CLIPBOARD_MANAGER");
    save_ = atom("SAVE_TARGETS");
    pasted_ = atom("PASTED");
    kept_ = atom("KEPT");
    XSync(d_, False);
    start();
  }
  ~OtherApp() override { stop(); }

  void copy(std::string text, std::vector<Target> extra = {}) {
    run([&] { own(std::move(text), std::move(extra), false); });
  }
  // Owns CLIPBOARD and never answers: a read of it stays in flight.
  void copy_and_hang() {
    run([&] { own({}, {}, true); });
  }
  // Until `n` requests for what it owns have come.
  bool wait_requests(int n) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, 10s, [&] { return requests_ >= n; });
  }
  // Takes CLIPBOARD_MANAGER: asked to, it keeps the owner's text and then owns CLIPBOARD itself.
  void become_manager() {
    run([&] { XSetSelectionOwner(d_, manager_, win_, CurrentTime); });
  }
  std::optional<std::string> paste() {
    std::optional<std::string> out;
    run([&] {
      XConvertSelection(d_, clipboard_, utf8_, pasted_, win_, CurrentTime);
      XFlush(d_);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (true) {
        while (XPending(d_)) {
          XEvent e;
          XNextEvent(d_, &e);
          if (e.type == SelectionNotify && e.xselection.property == pasted_) {
            out = take(pasted_);
            return;
          }
          if (e.type == SelectionNotify && e.xselection.target == utf8_ && e.xselection.property == None &&
              e.xselection.requestor == win_ && !saving_)
            return;
          handle(e);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return;
        pollfd p{ConnectionNumber(d_), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left.count()));
      }
    });
    return out;
  }

 private:
  Atom atom(const std::string& name) { return XInternAtom(d_, name.c_str(), False); }
  void own(std::string text, std::vector<Target> extra, bool hang) {
    text_ = std::move(text);
    extra_ = std::move(extra);
    hang_ = hang;
    XSetSelectionOwner(d_, clipboard_, win_, CurrentTime);
    XSync(d_, False);  // the owner change has gone out to the viewer's connection
  }
  std::optional<std::string> take(Atom property) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    std::optional<std::string> out;
    if (XGetWindowProperty(d_, win_, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after,
                           &data) == Success &&
        data && format == 8)
      out = std::string(reinterpret_cast<char*>(data), items);
    if (data) XFree(data);
    return out;
  }
  void reply(const XSelectionRequestEvent& r, Atom property) {
    XSelectionEvent ev{};
    ev.type = SelectionNotify;
    ev.requestor = r.requestor;
    ev.selection = r.selection;
    ev.target = r.target;
    ev.time = r.time;
    ev.property = property;
    XSendEvent(d_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&ev));
    XFlush(d_);
  }
  void handle(XEvent& e) override {
    if (e.type == SelectionNotify && e.xselection.requestor == win_ && saving_) {
      // The text we were asked to keep: ours from now on, and the owner hears it is kept.
      const auto text = e.xselection.property == kept_ ? take(kept_) : std::nullopt;
      saving_ = false;
      if (text) own(*text, {}, false);
      reply(save_request_, text ? save_request_.property : None);
      return;
    }
    if (e.type != SelectionRequest) return;
    const XSelectionRequestEvent& r = e.xselectionrequest;
    if (r.selection == manager_ && r.target == save_) {
      save_request_ = r;
      saving_ = true;
      XConvertSelection(d_, clipboard_, utf8_, kept_, win_, CurrentTime);
      XFlush(d_);
      return;
    }
    {
      std::lock_guard lock(lock_);
      ++requests_;
      changed_.notify_all();
    }
    if (hang_ && r.selection == clipboard_) return;
    Atom answered = None;
    if (r.target == targets_) {
      std::vector<long> list = {static_cast<long>(targets_), static_cast<long>(utf8_)};
      for (const Target& t : extra_) list.push_back(static_cast<long>(atom(t.name)));
      XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      answered = r.property;
    } else if (r.target == utf8_) {
      XChangeProperty(d_, r.requestor, r.property, utf8_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
      answered = r.property;
    } else {
      for (const Target& t : extra_) {
        if (atom(t.name) != r.target || t.refused) continue;
        if (t.format == 32) {
          std::vector<long> values(t.bytes.size() / 4);
          for (size_t i = 0; i < values.size(); ++i) {
            uint32_t v;
            std::memcpy(&v, t.bytes.data() + 4 * i, 4);
            values[i] = v;
          }
          XChangeProperty(d_, r.requestor, r.property, XA_CARDINAL, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
        } else {
          XChangeProperty(d_, r.requestor, r.property, utf8_, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(t.bytes.data()), static_cast<int>(t.bytes.size()));
        }
        answered = r.property;
      }
    }
    reply(r, answered);
  }

  Window win_;
  Atom clipboard_, targets_, utf8_, manager_, save_, pasted_, kept_;
  std::string text_;
  std::vector<Target> extra_;
  bool hang_ = false;
  bool saving_ = false;
  XSelectionRequestEvent save_request_{};
  std::mutex lock_;
  std::condition_variable changed_;
  int requests_ = 0;
};

std::string text_line(uint64_t seq, const std::string& text) {
  return "clip\ttext\t" + std::to_string(seq) + "\t" + m1::host::base64_encode(text);
}

std::string uint32_bytes(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

class ViewerClipboardTest : public ::testing::Test {
 protected:
  ViewerClipboardTest() : app(xvfb.display()) {}
  ~ViewerClipboardTest() override { clip.stop(); }  // its thread calls into the members below

  void start() {
    clip.observe_steps([this](Step step) {
      std::lock_guard lock(mutex);
      ++steps[step];
      changed.notify_all();
    });
    ASSERT_TRUE(clip.start([this](std::string_view t) {
      std::lock_guard lock(mutex);
      sent.emplace_back(t);
      changed.notify_all();
      return true;
    }));
    clip.set_enabled(true);
  }
  int count(Step step) {
    std::lock_guard lock(mutex);
    return steps[step];
  }
  // Until the clipboard thread has taken `n` steps of the kind in all.
  bool reach(Step step, int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return steps[step] >= n; });
  }
  // The next text the viewer sent.
  std::string next() {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 10s, [&] { return taken < sent.size(); })) return "(nothing)";
    return sent[taken++];
  }
  size_t sent_count() {
    std::lock_guard lock(mutex);
    return sent.size();
  }
  // Another program copies; the viewer has looked at it when this returns.
  void copy_and_look(const std::string& text, std::vector<OtherApp::Target> extra = {}) {
    const int before = count(Step::kLocalChange);
    app.copy(text, std::move(extra));
    ASSERT_TRUE(reach(Step::kLocalChange, before + 1));
  }
  // The host's text becomes the clipboard that other programs paste.
  void written(uint64_t seq, const std::string& text) {
    const int before = count(Step::kWritten);
    clip.receive(text_line(seq, text));
    ASSERT_TRUE(reach(Step::kWritten, before + 1));
    EXPECT_EQ(app.paste(), text);
  }

  testing_support::XvfbServer xvfb{"64x64x24"};
  OtherApp app;
  std::mutex mutex;
  std::condition_variable changed;
  std::map<Step, int> steps;
  std::vector<std::string> sent;
  size_t taken = 0;
  ViewerClipboard clip{xvfb.display()};
};

TEST_F(ViewerClipboardTest, LocalCopiesAreNumberedMarkedOnesStayAndLongLinesAreNotSent) {
  start();
  copy_and_look("\xE4\xB8\xAD\xE6\x96\x87 twice");
  EXPECT_EQ(next(), text_line(1, "\xE4\xB8\xAD\xE6\x96\x87 twice"));
  copy_and_look("\xE4\xB8\xAD\xE6\x96\x87 twice");
  EXPECT_EQ(next(), text_line(2, "\xE4\xB8\xAD\xE6\x96\x87 twice"));

  struct Case {
    const char* what;
    OtherApp::Target marker;
    bool sent;
  };
  const Case cases[] = {
      {"exclude", {"ExcludeClipboardContentFromMonitorProcessing", 8, "", false}, false},
      {"viewer ignore", {"Clipboard Viewer Ignore", 8, "", false}, false},
      {"concealed", {"org.nspasteboard.ConcealedType", 8, "", false}, false},
      {"transient", {"org.nspasteboard.TransientType", 8, "", false}, false},
      {"auto-generated", {"org.nspasteboard.AutoGeneratedType", 8, "", false}, false},
      {"password hint secret", {"x-kde-passwordManagerHint", 8, "secret", false}, false},
      {"password hint other", {"x-kde-passwordManagerHint", 8, "public", false}, true},
      {"history zero", {"CanIncludeInClipboardHistory", 32, uint32_bytes(0), false}, false},
      {"history unreadable", {"CanIncludeInClipboardHistory", 32, uint32_bytes(1), true}, false},
      {"history short", {"CanIncludeInClipboardHistory", 8, "\x01\x01", false}, false},
      {"history allowed", {"CanIncludeInClipboardHistory", 32, uint32_bytes(1), false}, true},
  };
  uint64_t seq = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = sent_count();
    copy_and_look(std::string("copied: ") + c.what, {c.marker});
    if (c.sent)
      EXPECT_EQ(next(), text_line(++seq, std::string("copied: ") + c.what));
    else
      EXPECT_EQ(sent_count(), before);
  }
  ASSERT_EQ(seq, 4u);

  // The largest text whose line the engine's channel carries whole; one byte more is not sent
  // and uses no number.
  const std::string largest(49143, 'c');
  ASSERT_EQ(text_line(5, largest).size(), m1::host::kClipMaxLine);
  copy_and_look(largest);
  EXPECT_EQ(next(), text_line(5, largest));
  copy_and_look(std::string(49144, 'd'));
  copy_and_look(std::string(70000, 'e'));
  copy_and_look(std::string("after\0zero", 10));
  EXPECT_EQ(next(), text_line(6, "after"));  // a zero ends the text, as a terminator does
}

TEST_F(ViewerClipboardTest, RemoteTextsAreWrittenOnceInOrderWithoutEcho) {
  start();
  written(7, "seven");
  // A clipboard manager that takes the written text over makes no copy of the user's.
  copy_and_look("seven");
  // Neither the repeat nor the older text is written; our own write is not sent back.
  clip.receive(text_line(7, "seven again"));
  clip.receive(text_line(6, "six"));
  copy_and_look("probe one");
  EXPECT_EQ(next(), text_line(1, "probe one"));
  copy_and_look("probe two");  // looked at after the pass that would have written the texts above
  EXPECT_EQ(next(), text_line(2, "probe two"));
  EXPECT_EQ(count(Step::kWritten), 1);
  EXPECT_EQ(app.paste(), "probe two");

  // Malformed texts change nothing; sequence 1 is still the next one accepted here only after a
  // reconnect, so the last text proves none of them was taken.
  clip.set_enabled(false);
  clip.receive(text_line(9, "while down"));
  copy_and_look("copied while down");
  clip.set_enabled(true);
  const std::string malformed[] = {
      "",
      "clip\ttext\t",
      "clip\ttext\t\t" + m1::host::base64_encode("empty number"),
      "clip\ttext\t7a\t" + m1::host::base64_encode("letter in number"),
      "clip\ttext\t7" + m1::host::base64_encode("no tab"),
      "clip\ttext\t18446744073709551616\t" + m1::host::base64_encode("over 64 bits"),
      text_line(3, std::string("zero\0byte", 9)),
      text_line(3, "\xC0\xAF"),
      "clip\ttext\t3\t" + std::string(87385, 'A'),
      "clip\ttext\t3\tnot base64",
      "clip\tack\t3",
  };
  for (const std::string& text : malformed) clip.receive(text);
  written(1, "first after reconnect");
  EXPECT_EQ(count(Step::kWritten), 2);
  written(18446744073709551615u, "largest number");
  copy_and_look("after");
  EXPECT_EQ(next(), text_line(1, "after"));  // not "copied while down", and numbered from 1 again
}

TEST_F(ViewerClipboardTest, StopHandsTheTextToAManagerAndIsSafeWithWorkPending) {
  {
    // A text still to be written and a stop right away; afterwards nothing is taken.
    ViewerClipboard early(xvfb.display());
    ASSERT_TRUE(early.start([](std::string_view) { return true; }));
    early.set_enabled(true);
    early.receive(text_line(1, "pending"));
    early.stop();
    early.set_enabled(true);
    early.receive(text_line(2, "after stop"));
  }
  OtherApp manager(xvfb.display());
  manager.become_manager();
  start();
  written(1, "keep me");
  clip.stop();
  EXPECT_EQ(count(Step::kKept), 1);
  EXPECT_EQ(app.paste(), "keep me");  // served by the manager now

  // Started again, it works as before.
  start();
  copy_and_look("again");
  EXPECT_EQ(next(), text_line(1, "again"));
}

TEST_F(ViewerClipboardTest, StopDoesNotWaitForAnOwnerThatNeverAnswers) {
  start();
  app.copy_and_hang();
  ASSERT_TRUE(app.wait_requests(1));  // the viewer's read is in flight
  clip.receive(text_line(1, "waits behind the read"));
  const auto before = std::chrono::steady_clock::now();
  clip.stop();
  // Each step of a read may wait far longer for the owner; stop cuts it short.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 400ms);
  EXPECT_EQ(sent_count(), 0u);
}

}  // namespace
