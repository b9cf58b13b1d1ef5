// A MenuBar for tests: it keeps the menus and the handler of each set_menus (or refuses it with
// the error a test sets) and lets the test activate an item by id as a click would.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/menu_bar.h"

namespace pk::desktop {

class RecordingMenuBar final : public MenuBar {
 public:
  std::optional<std::string> refuse_with;  // set_menus fails with this text while it is set

  std::expected<void, std::string> set_menus(std::vector<MenuEntry> menus, MenuActivated on_activate) override {
    std::lock_guard lock(mutex_);
    if (refuse_with) return std::unexpected(*refuse_with);
    menus_ = std::move(menus);
    on_activate_ = std::move(on_activate);
    ++sets_;
    return {};
  }

  std::vector<MenuEntry> menus() const override {
    std::lock_guard lock(mutex_);
    return menus_;
  }

  // How many times set_menus succeeded.
  int sets() const {
    std::lock_guard lock(mutex_);
    return sets_;
  }

  // Calls the handler of the last set_menus with the id, as a click on that item would.
  void activate(const std::string& id) {
    MenuActivated handler;
    {
      std::lock_guard lock(mutex_);
      handler = on_activate_;
    }
    if (handler) handler(id);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<MenuEntry> menus_;
  MenuActivated on_activate_;
  int sets_ = 0;
};

}  // namespace pk::desktop
