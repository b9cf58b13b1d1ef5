// The deep-link route: whatever link the system hands over, the route is one below the back end's
// origin, unchanged by the sanitizer.
#include <cstdint>

#include "check.h"
#include "core/deep_link.h"

using namespace pk;

namespace {

void check_route(const std::string& route) {
  FUZZ_CHECK(route.starts_with("/") && !route.starts_with("//"));
  FUZZ_CHECK(route.find('\\') == std::string::npos);
  FUZZ_CHECK(sanitize_route(route) == route);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes_of(data, size);
  if (const auto route = deep_link_route(text)) check_route(*route);
  check_route(sanitize_route(text));
  const std::string search = search_route(text);
  FUZZ_CHECK(search.starts_with("/?find="));
  check_route(search);
  if (const auto q = search_query_param(text)) FUZZ_CHECK(q->first == "q");
  return 0;
}
