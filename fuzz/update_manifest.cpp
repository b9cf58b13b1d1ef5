// The update manifest: whatever the update server sends, a release that is offered is newer than
// the running version, comes from an https address and reads back from its own fields.
#include <cstdint>

#include "check.h"
#include "updates/manifest.h"

using namespace pk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes_of(data, size);
  (void)updates::parse_rfc3339(text);
  const auto release = updates::read_manifest(text, "0.10.0", "linux-x86_64");
  if (!release) {
    FUZZ_CHECK(!release.error().empty());
    return 0;
  }
  if (!*release) return 0;
  FUZZ_CHECK((*release)->url.starts_with("https://"));
  FUZZ_CHECK(!(*release)->version.empty());
  // A newer release is no longer offered to a build of that very version.
  const auto same = updates::read_manifest(text, (*release)->version, "linux-x86_64");
  FUZZ_CHECK(same && !*same);
  return 0;
}
