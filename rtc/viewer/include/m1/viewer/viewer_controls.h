#pragma once

// Stand-in for the overlay until its windows exist: it keeps each surface's last list, the open
// page and the toolbar's expanded and pinned state, so the session's output can be seen.

#include <map>
#include <vector>

#include "m1/viewer/viewer_session.h"

namespace m1::viewer {

class ViewerControls final : public m1::ViewerOverlayPort {
 public:
  enum Surface { kToolbar, kMenu, kStatus, kToast, kStats };

  void set_visible(bool visible) { visible_ = visible; }
  bool visible() const { return visible_; }

  void set_toolbar(std::vector<m1::ViewerToolbarItem> items) override { lists_[kToolbar] = std::move(items); }
  void update_menu(int page, std::vector<m1::ViewerToolbarItem> items) override {
    if (page == open_page_) lists_[kMenu] = std::move(items);
  }
  void open_menu(int page, std::vector<m1::ViewerToolbarItem> items) override {
    if (page == open_page_) {
      close_menu();
      return;
    }
    open_page_ = page;
    lists_[kMenu] = std::move(items);
  }
  void close_menu() override {
    open_page_ = 0;
    lists_[kMenu].clear();
  }
  void set_status(std::vector<m1::ViewerToolbarItem> items) override { lists_[kStatus] = std::move(items); }
  void set_toast(std::vector<m1::ViewerToolbarItem> items) override { lists_[kToast] = std::move(items); }
  void set_stats(std::vector<m1::ViewerToolbarItem> items) override { lists_[kStats] = std::move(items); }
  void toggle_expanded() override { expanded_ = !expanded_; }
  void toggle_pin() override { pinned_ = !pinned_; }
  bool is_pinned() const override { return pinned_; }
  void relayout() override {}

  const std::vector<m1::ViewerToolbarItem>& list(Surface s) { return lists_[s]; }
  int open_page() const { return open_page_; }

 private:
  std::map<Surface, std::vector<m1::ViewerToolbarItem>> lists_;
  int open_page_ = 0;
  bool expanded_ = false;
  bool pinned_ = false;
  bool visible_ = true;
};

}  // namespace m1::viewer
