// The tray icon's state mark and tooltip, and the pause item. The mark is a small black sign in
// the top-right corner of the tray picture (a hollow ring while working, a dot when help is
// needed, two bars while paused, nothing when idle) in a transparent disc cut out of the picture;
// the tooltip says the same in words.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "shell/core.h"
#include "backend/commands.h"
#include "backend/status_loop.h"
#include "core/image.h"
#include "shell/tray.h"

namespace pk::shell {

using backend::TrayState;

// Draws the state's mark into the image, for an image W pixels wide: radius r = 0.17 W, centre
// (W − r − 0.5, r + 0.5) with pixel centres at i + 0.5; every pixel within r + 0.035 W gets alpha 0,
// then the shape's pixels are made opaque black. Idle, or a width or height of 0: unchanged.
void draw_tray_mark(RgbaImage& image, TrayState state);

// The picture the tray shows for a state: the base picture (ours or a holiday icon) with the
// state's mark, then the light halo of add_light_outline, so it reads on light and dark panels.
RgbaImage tray_picture(RgbaImage base, TrayState state);

// "Pelikord — разбирает почту", "Pelikord", "Pelikord — нужна помощь" or
// "Pelikord — на паузе или ждёт", translated.
std::string tray_tooltip(TrayState state);

// Draws the state's mark on a copy of the base picture and hands it and the tooltip to the tray;
// nothing when that state is already drawn. The copy is made under drawn_state and base_image,
// which are released before the tray is called. Any thread (the status loop; the main thread
// through redraw_tray_mark): whatever the interleaving, the tray ends up showing the state stored
// last on the base picture it had then.
void refresh_tray(TrayHandles& tray, TrayState state);

// Draws the mark drawn last (and its tooltip) again, on the current base picture and in the
// current language; nothing before any mark was drawn. The state is read and the picture taken
// in one step, so a refresh_tray meanwhile is never undone by an older state.
void redraw_tray_mark(TrayHandles& tray);

// Stores the paused value and shows it on the item `pause` ("Продолжить забор" when paused, else
// "Пауза забора"), enabled.
void set_pause_item(TrayHandles& tray, bool paused);

// The pause command's result as the log shows it: "Ok(Some(<code>))", or "Err(\"<error>\")" with
// quotes, backslashes and control characters escaped.
std::string pause_result_text(const std::expected<backend::CommandOutput, std::string>& result);

// The pause toggle's thread body: runs "pause on" (pause) or "pause off", logs
// "pause on|off: <result>", shows the new paused value on the item (the asked one when the
// command ended with 0, else the opposite), clears pause_busy and wakes the status loop.
void toggle_fetch_pause(const SharedCore& core, const std::shared_ptr<TrayHandles>& tray, bool pause);

}  // namespace pk::shell
