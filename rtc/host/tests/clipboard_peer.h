#pragma once

// Another X client that copies and pastes on CLIPBOARD, as a user's program would: it owns the
// selection with text (plainly or in INCR chunks) or with a picture only, and reads it back.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <atomic>
#include <chrono>
#include <optional>
#include <poll.h>
#include <string>

#include "x_client_thread.h"

namespace m1::host::testing {

class ClipboardPeer final : public XClientThread {
 public:
  enum class Offer { Text, TextInIncr, PictureOnly };

  explicit ClipboardPeer(const std::string& display) : XClientThread(display) {
    win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d_, win_, PropertyChangeMask);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    targets_ = XInternAtom(d_, "TARGETS", False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
    incr_ = XInternAtom(d_, "INCR", False);
    png_ = XInternAtom(d_, "image/png", False);
    prop_ = XInternAtom(d_, "PEER_PASTE", False);
    XSync(d_, False);
    start();
  }
  ~ClipboardPeer() override { stop(); }

  void copy(std::string text, Offer offer = Offer::Text) {
    run([this, text = std::move(text), offer] {
      owned_ = text;
      offer_ = offer;
      served_ = 0;
      XSetSelectionOwner(d_, clipboard_, win_, CurrentTime);
      XSync(d_, False);
    });
  }
  // How many times another program has read the text of the last copy.
  int served() const { return served_; }
  // The clipboard's UTF-8 text as another program pastes it.
  std::optional<std::string> paste() {
    std::optional<std::string> out;
    run([&] {
      XConvertSelection(d_, clipboard_, utf8_, prop_, win_, CurrentTime);
      XFlush(d_);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < deadline) {
        XEvent e;
        if (!XPending(d_)) {
          pollfd p{ConnectionNumber(d_), POLLIN, 0};
          poll(&p, 1, 50);
          continue;
        }
        XNextEvent(d_, &e);
        if (e.type != SelectionNotify) {
          handle(e);
          continue;
        }
        if (e.xselection.property == None) return;
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(d_, win_, prop_, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after, &data);
        if (data) {
          out = std::string(reinterpret_cast<char*>(data), items);
          XFree(data);
        }
        return;
      }
    });
    return out;
  }

 private:
  void handle(XEvent& e) override {
    if (e.type == PropertyNotify && incr_to_ && e.xproperty.window == incr_to_ && e.xproperty.atom == incr_prop_ &&
        e.xproperty.state == PropertyDelete) {
      // The reader took the last chunk: send the next, or the empty one that ends the transfer.
      const size_t n = std::min<size_t>(4096, owned_.size() - incr_at_);
      XChangeProperty(d_, incr_to_, incr_prop_, utf8_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(owned_.data() + incr_at_), static_cast<int>(n));
      incr_at_ += n;
      if (n == 0) incr_to_ = 0;
      XFlush(d_);
      return;
    }
    if (e.type != SelectionRequest) return;
    const XSelectionRequestEvent& r = e.xselectionrequest;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    if (r.target == targets_) {
      const Atom text[] = {targets_, utf8_}, picture[] = {targets_, png_};
      XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offer_ == Offer::PictureOnly ? picture : text), 2);
      reply.property = r.property;
    } else if (r.target == utf8_ && offer_ == Offer::Text) {
      XChangeProperty(d_, r.requestor, r.property, utf8_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(owned_.data()), static_cast<int>(owned_.size()));
      reply.property = r.property;
      ++served_;
    } else if (r.target == utf8_ && offer_ == Offer::TextInIncr) {
      XSelectInput(d_, r.requestor, PropertyChangeMask);
      const long size = static_cast<long>(owned_.size());
      XChangeProperty(d_, r.requestor, r.property, incr_, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&size), 1);
      incr_to_ = r.requestor;
      incr_prop_ = r.property;
      incr_at_ = 0;
      reply.property = r.property;
    }
    XSendEvent(d_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(d_);
  }

  Window win_;
  Atom clipboard_, targets_, utf8_, incr_, png_, prop_;
  std::string owned_;
  Offer offer_ = Offer::Text;
  Window incr_to_ = 0;
  Atom incr_prop_ = 0;
  size_t incr_at_ = 0;
  std::atomic<int> served_{0};
};

}  // namespace m1::host::testing
