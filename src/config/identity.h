// The application's identity and the settings compiled into it. Nothing here is read from a file
// at run time; the version comes from the build (build_info.h) and is the program's only copy.
#pragma once

#include "build_info.h"

namespace pk::config {

inline constexpr const char* kProductName = "Pelikord";
inline constexpr const char* kVersion = build::kVersion;
// The build date and the short commit id, as the pages show them: "YYYY-MM-DD · abcdef0".
extern const char* const kBuildText;
inline constexpr const char* kIdentifier = "app.pelikord.desktop";
inline constexpr const char* kDescription = "Pelikord — локальная сводка по почте";
inline constexpr const char* kPackageName = "pelikord-desktop";
inline constexpr const char* kAuthors = "";

// The policy of the pages the shell serves itself (the embedded start page).
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'";

// The application's URL scheme.
inline constexpr const char* kUrlScheme = "pelikord";

// The plugins whose global scripts every page gets, in the order they are injected.
inline constexpr const char* kGlobalScriptPlugins[] = {"autostart", "dialog", "notification", "updater",
                                                       "window-state"};

// Folder of the embedded start page relative to the configuration, and the packaging icons.
inline constexpr const char* kFrontendDist = "../ui";
inline constexpr const char* kBundleIcons[] = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                               "icons/icon.ico"};

}  // namespace pk::config
