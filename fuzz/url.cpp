// The URL parser: every input either fails or gives a URL whose serialization parses again to the
// same URL; a reference is also tried against a base (the input's first line).
#include <cstdint>

#include "check.h"
#include "core/url.h"

using namespace pk;

namespace {

void check_url(const Url& url) {
  const std::string href = url.href();
  const auto again = parse_url(href);
  if (!again) {
    std::fprintf(stderr, "href does not parse: %s\n", href.c_str());
    FUZZ_CHECK(false);
  }
  if (again->href() != href) {
    std::fprintf(stderr, "href changes when parsed again: %s -> %s\n", href.c_str(), again->href().c_str());
    FUZZ_CHECK(false);
  }
  FUZZ_CHECK(!url.scheme.empty());
  FUZZ_CHECK(!url.port || url.port != default_port(url.scheme));
  FUZZ_CHECK(!url.opaque_path || url.path.size() == 1);
  const std::string origin = url.origin();
  FUZZ_CHECK(origin == "null" || origin.starts_with(url.scheme + "://"));
  (void)url.pathname();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes_of(data, size);
  if (const auto url = parse_url(text)) check_url(*url);

  const auto nl = text.find('\n');
  if (nl != std::string_view::npos) {
    if (const auto base = parse_url(text.substr(0, nl))) {
      if (const auto url = parse_url(text.substr(nl + 1), &*base)) check_url(*url);
    }
  }

  // The form codec: every encoded value decodes to itself as the one pair's value.
  const std::string encoded = form_urlencode(text);
  FUZZ_CHECK(encoded.find_first_of("&=# ") == std::string::npos);
  if (is_valid_utf8(text)) {
    const auto pairs = form_urldecode("v=" + encoded);
    FUZZ_CHECK(pairs.size() == 1 && pairs[0].first == "v" && pairs[0].second == text);
  }
  (void)form_urldecode(text);
  (void)percent_decode(text);
  return 0;
}
