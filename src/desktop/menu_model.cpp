/*
 * Parses accelerator text and keeps the tray menu's entries as two lists, one shown and one
 * detached. The parser splits off the key at the end first, then reads the modifiers before it
 * from left to right, and gives up at the first bad part. Inserting and removing move a whole
 * entry between the lists, so changes made to it through find survive.
 */
#include "desktop/menu_model.h"

#include <algorithm>
#include <cctype>

namespace pk::desktop {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower on a negative char is undefined.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<std::uint8_t> modifier_of(std::string_view word) {
  const std::string w = lower(word);
  if (w == "ctrl" || w == "control") return kModControl;
  if (w == "shift") return kModShift;
  if (w == "alt") return kModAlt;
  if (w == "super") return kModSuper;
  return std::nullopt;
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Accelerator acc;
  // The key is what follows the last "+", or "+" itself when the text ends in "++" (or is "+").
  std::string_view prefix;
  if (text == "+") {
    acc.key = "+";
  } else if (text.ends_with("++")) {
    acc.key = "+";
    // "Ctrl++" has six characters; dropping two leaves the prefix "Ctrl" with "+" as the key.
    prefix = text.substr(0, text.size() - 2);
  } else {
    const std::size_t plus = text.rfind('+');
    if (plus == std::string_view::npos) {
      acc.key = std::string(text);
    } else {
      acc.key = std::string(text.substr(plus + 1));
      prefix = text.substr(0, plus);
      // Rejects "+Q", whose empty prefix would otherwise skip the loop and pass as a plain "Q".
      if (prefix.empty()) return std::nullopt;
    }
  }
  if (acc.key.empty()) return std::nullopt;
  while (!prefix.empty()) {
    const std::size_t plus = prefix.find('+');
    const auto mod = modifier_of(prefix.substr(0, plus));
    // A bit already set means the modifier was repeated, as in "Ctrl+Ctrl+Q" or "Ctrl+Control+Q".
    if (!mod || (acc.modifiers & *mod) != 0) return std::nullopt;
    acc.modifiers |= *mod;
    if (plus == std::string_view::npos) break;
    prefix = prefix.substr(plus + 1);
    // "Ctrl++Q" ends here: its prefix is "Ctrl+", and nothing is left after the "+".
    if (prefix.empty()) return std::nullopt;
  }
  return acc;
}

TrayMenuModel::TrayMenuModel(std::vector<MenuEntry> entries, std::vector<MenuEntry> detached)
    : entries_(std::move(entries)), detached_(std::move(detached)) {}

// The pointer goes into one of the vectors, so a later insert or remove can invalidate it; look
// the item up again after either.
MenuEntry* TrayMenuModel::find(std::string_view id) {
  for (auto* list : {&entries_, &detached_})
    for (auto& e : *list)
      if (e.kind == MenuEntryKind::item && e.id == id) return &e;
  return nullptr;
}

std::optional<std::size_t> TrayMenuModel::insert(std::string_view id, std::size_t position) {
  auto it = std::find_if(detached_.begin(), detached_.end(), [&](const MenuEntry& e) { return e.id == id; });
  if (it == detached_.end()) return std::nullopt;
  position = std::min(position, entries_.size());
  // The iterator belongs to the other list, so growing this one leaves it valid for the erase
  // below.
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(position), std::move(*it));
  detached_.erase(it);
  return position;
}

bool TrayMenuModel::remove(std::string_view id) {
  // The kind check keeps an empty id from matching a separator.
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const MenuEntry& e) { return e.kind == MenuEntryKind::item && e.id == id; });
  if (it == entries_.end()) return false;
  detached_.push_back(std::move(*it));
  entries_.erase(it);
  return true;
}

}  // namespace pk::desktop
