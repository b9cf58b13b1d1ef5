#include "shell/tray_mark.h"

#include <cmath>
#include <mutex>
#include <utility>

#include "core/i18n.h"
#include "core/log.h"
#include "core/utf8.h"
#include "shell/tray_icon.h"

namespace pk::shell {

namespace {

bool in_shape(TrayState state, double d, double dx, double dy, double r, double w) {
  switch (state) {
    case TrayState::working:
      return d >= r - 0.075 * w && d <= r;
    case TrayState::attention:
      return d <= r;
    case TrayState::paused:
      return std::abs(dy) <= 0.9 * r && std::abs(dx) >= 0.25 * r && std::abs(dx) <= 0.85 * r;
    case TrayState::idle:
      break;
  }
  return false;
}

// The text as a quoted string: quotes and backslashes escaped, \n \r \t by name, every other
// control character as \u00xx.
std::string quoted_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8_at(text, i, &cp);
    if (n == 0) {  // not UTF-8: the byte as it is
      out += text[i++];
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (is_control_character(cp)) {
      out += "\\u00";
      out += kHex[(cp >> 4) & 0xF];
      out += kHex[cp & 0xF];
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out + "\"";
}

}  // namespace

void draw_tray_mark(RgbaImage& image, TrayState state) {
  if (state == TrayState::idle || image.width == 0 || image.height == 0) return;
  const double w = image.width;
  const double r = 0.17 * w;
  const double cx = w - r - 0.5, cy = r + 0.5;
  const double clear = r + 0.035 * w;
  for (std::uint32_t row = 0; row < image.height; ++row) {
    for (std::uint32_t col = 0; col < image.width; ++col) {
      const double dx = col + 0.5 - cx, dy = row + 0.5 - cy;
      const double d = std::hypot(dx, dy);
      if (d > clear) continue;
      std::uint8_t* px = &image.pixels[(std::size_t{row} * image.width + col) * 4];
      px[3] = 0;
      if (in_shape(state, d, dx, dy, r, w)) {
        px[0] = px[1] = px[2] = 0;
        px[3] = 255;
      }
    }
  }
}

RgbaImage tray_picture(RgbaImage base, TrayState state) {
  draw_tray_mark(base, state);
  add_light_outline(base);
  return base;
}

std::string tray_tooltip(TrayState state) {
  switch (state) {
    case TrayState::working:
      return translate("Pelikord — разбирает почту");
    case TrayState::idle:
      return translate("Pelikord");
    case TrayState::attention:
      return translate("Pelikord — нужна помощь");
    case TrayState::paused:
      return translate("Pelikord — на паузе или ждёт");
  }
  return translate("Pelikord");
}

namespace {

// The state's picture on the current base picture, numbered; called with drawn_state held, so
// the numbers follow the order in which the states were stored.
TrayPicture picture_of(TrayHandles& tray, TrayState state) {
  RgbaImage copy;
  {
    std::lock_guard base(tray.base_image_mutex);
    copy = tray.base_image;
  }
  return TrayPicture{++tray.drawn_serial, std::move(copy), {}};
}

// Hands the picture to the tray, unless a newer one was taken already. The tray may carry the
// change out on the main thread, which may itself be waiting for drawn_state (a language change):
// no lock is held while it is called. Another thread that hands pictures over meanwhile takes this
// one along, so the newest picture is always the last one the tray gets.
void show_picture(TrayHandles& tray, TrayPicture picture, TrayState state) {
  picture.image = tray_picture(std::move(picture.image), state);
  picture.tooltip = tray_tooltip(state);
  std::unique_lock lock(tray.shown_mutex);
  if (picture.serial <= tray.newest_serial) return;
  tray.newest_serial = picture.serial;
  tray.next_picture = std::move(picture);
  if (tray.handing_over) return;
  tray.handing_over = true;
  while (tray.next_picture) {
    const TrayPicture next = std::move(*tray.next_picture);
    tray.next_picture.reset();
    lock.unlock();
    tray.tray_icon->set_icon(next.image);
    tray.tray_icon->set_tooltip(next.tooltip);
    lock.lock();
  }
  tray.handing_over = false;
}

}  // namespace

void refresh_tray(TrayHandles& tray, TrayState state) {
  TrayPicture picture;
  {
    std::lock_guard drawn(tray.drawn_state_mutex);
    if (tray.drawn_state == static_cast<std::uint8_t>(state)) return;
    tray.drawn_state = static_cast<std::uint8_t>(state);
    picture = picture_of(tray, state);
  }
  show_picture(tray, std::move(picture), state);
}

void redraw_tray_mark(TrayHandles& tray) {
  TrayPicture picture;
  std::uint8_t drawn;
  {
    std::lock_guard lock(tray.drawn_state_mutex);
    drawn = tray.drawn_state;
    if (drawn == kNoTrayStateDrawn) return;
    picture = picture_of(tray, static_cast<TrayState>(drawn));
  }
  show_picture(tray, std::move(picture), static_cast<TrayState>(drawn));
}

void set_pause_item(TrayHandles& tray, bool paused) {
  tray.pause_state.set(paused);
  tray.tray_icon->set_text(kTrayPauseItem, paused ? translate("Продолжить забор") : translate("Пауза забора"));
  tray.tray_icon->set_enabled(kTrayPauseItem, true);
}

std::string pause_result_text(const std::expected<backend::CommandOutput, std::string>& result) {
  if (!result) return "Err(" + quoted_text(result.error()) + ")";
  return "Ok(Some(" + std::to_string(result->code) + "))";
}

void toggle_fetch_pause(const SharedCore& core, const std::shared_ptr<TrayHandles>& tray, bool pause) {
  backend::Backend& b = *core->backend;
  const std::string arg = pause ? "on" : "off";
  const auto result = backend::run_backend_command(b, {"pause", arg}, "tray", b.timings.command_timeout, true);
  b.log->write("pause " + arg + ": " + pause_result_text(result));
  const bool paused = result && result->code == 0 ? pause : !pause;
  set_pause_item(*tray, paused);
  tray->pause_busy.store(false);
  tray->wake.notify(b.wake);
}

}  // namespace pk::shell
