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

// The policy of the pages the shell serves itself (the embedded start page).
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'";

// The application's URL scheme.
inline constexpr const char* kUrlScheme = "pelikord";

}  // namespace pk::config
