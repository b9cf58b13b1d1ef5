// The remote hosts the relay may reach, by their real names, in one place. Each name is lower
// case and matched exactly: no wildcards, no subdomains. No setting changes them.
#pragma once

#include <array>
#include <string_view>

namespace pk::relay {

// /fetch: the maker's own web service (the bare domain), the sign-in host of Microsoft's
// identity platform, the Ollama model registry.
inline constexpr std::string_view kMakerServiceHost = "pelikord.app";
inline constexpr std::string_view kMicrosoftSignInHost = "login.microsoftonline.com";
inline constexpr std::string_view kOllamaRegistryHost = "registry.ollama.ai";

// /download and each of its redirects: GitHub and the two hosts it serves release files from.
inline constexpr std::string_view kGitHubHost = "github.com";
inline constexpr std::string_view kGitHubObjectsHost = "objects.githubusercontent.com";
inline constexpr std::string_view kGitHubReleaseAssetsHost = "release-assets.githubusercontent.com";

using HostList = std::array<std::string_view, 3>;

inline constexpr HostList fetch_allow_list = {kMakerServiceHost, kMicrosoftSignInHost, kOllamaRegistryHost};
inline constexpr HostList download_allow_list = {kGitHubHost, kGitHubObjectsHost, kGitHubReleaseAssetsHost};

}  // namespace pk::relay
