// Deep links of the scheme pelikord: and the in-app routes they open. A route is a path below the
// back end's origin with an optional query, such as "/?view=facts" or "/thread/42".
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/data_layout.h"

namespace pk {

// The route of a link, or nothing when the text is no pelikord: link or maps to no page:
//   pelikord://open/today → "/", open/waiting → "/?view=awaiting_me", open/deadlines → "/?view=facts",
//   pelikord://thread/<1 to 18 ASCII digits> → "/thread/<digits>",
//   pelikord://search[/]?q=<text> → search_route(text).
// Leading slashes of the path are ignored; the scheme is case-insensitive, the host is not.
std::optional<std::string> deep_link_route(std::string_view text);

// The route of the first argument that yields one (arguments in their order, the program path
// included); nothing when none does.
std::optional<std::string> first_deep_link_route(const std::vector<std::string>& args);

// The first application/x-www-form-urlencoded pair of a query whose name is exactly "q".
std::optional<std::pair<std::string, std::string>> search_query_param(std::string_view query);

// "/?find=<text>": the text trimmed, its control characters dropped, cut to 200 characters and
// form-encoded. An empty search gives "/?find=".
std::string search_route(std::string_view text);

// A route made safe to put below the back end's origin: anything that does not begin with a single
// "/" (empty, "x", "//host"), holds a backslash or holds a control character (tab, LF, CR, DEL,
// C1 included) becomes "/"; everything else stays as it is.
std::string sanitize_route(std::string_view text);

// The URL of the route below the back end's origin (http on 127.0.0.1 and the port): the route
// sanitized and resolved, or nothing when the result would be of any other origin.
std::optional<std::string> backend_route_url(std::uint16_t port, std::string_view route);

// The first route to open after start: the pending route when there is one (the file is then left
// alone); else the route in open-after-restart.txt, which is removed, trimmed and sanitized
// (an empty file gives "/"); nothing when that file is missing, unreadable or not UTF-8.
std::optional<std::string> initial_route(std::optional<std::string> pending,
                                         const DataLayout& layout);

// A route waiting for the shared state to exist: written by the command-line scan and by a second
// launch that comes before it, taken when the shared state is built. Guarded by its own mutex.
class PendingDeepLink {
 public:
  // Keeps the route, replacing an older one.
  void store(std::string route);
  // Takes the route out, leaving nothing.
  std::optional<std::string> take();
  bool has_route() const;
  // Runs fn(route slot) with the lock held, for a caller that must build something from the route
  // before the next writer comes.
  template <class F>
  auto with_lock(F&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    return fn(route_);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> route_;
};

// The process-wide pending deep link.
PendingDeepLink& pending_deep_link();

}  // namespace pk
