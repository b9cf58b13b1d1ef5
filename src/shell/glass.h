// The glass look: a translucent window over the desktop's backdrop material, decided once at
// start. This desktop offers no such material, so the look is off here; the decision itself is
// kept whole for the desktops that have one.
#pragma once

#include <cstdint>
#include <string>
#include <optional>
#include <string_view>

namespace pk::shell {

// The system's build number from its text (UTF-16, read up to the first NUL): white space trimmed
// at both ends, then an unsigned 32-bit decimal number with at most one leading '+'. Nothing when
// the text is not valid UTF-16 or not such a number (for tests).
std::optional<std::uint32_t> parse_build_number(std::u16string_view text);

// Glass is on with a build number of at least 22000 when the transparency setting is not 0 or
// could not be read (unreadable counts as on).
bool glass_wanted(std::optional<std::uint32_t> transparency, std::optional<std::uint32_t> build_number);

// Decides the look once at start; the setup step hands the answer to the main window, which
// turns it off for good when the backdrop cannot be applied (CreatedMainWindow::glass). Neither
// the transparency setting nor the build number exists on this desktop: off.
bool decide_glass();

// The class the glass look adds to the page's root element before its scripts run, and the
// script that takes it away again when the backdrop fails.
inline constexpr std::string_view kGlassClassScript = "document.documentElement.classList.add('app-glass');";
inline constexpr std::string_view kNoGlassClassScript = "document.documentElement.classList.remove('app-glass');";

}  // namespace pk::shell
