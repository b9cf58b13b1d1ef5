// POST /fetch: one HTTPS request to a host of fetch_allow_list, answered whole: status 200,
// X-Relay-Status with the upstream status, and a body of the upstream headers as a compact JSON
// object, a line feed and the upstream body. Request and answer bodies are cut at 4 MiB.
#pragma once

#include <cstddef>
#include <string>

#include "relay/headers.h"
#include "relay/http_server.h"
#include "relay/https_client.h"

namespace pk::relay {

struct RelayContext;

inline constexpr std::size_t kFetchBodyLimit = 4 * 1024 * 1024;

// The upstream headers as the JSON object of the answer: names in lower case, members in
// ascending byte order, the last value of a repeated name; a value holding a byte outside blank
// to tilde other than the tab is left out.
std::string response_header_object(const HeaderList& headers);

// Answers a routed POST /fetch whose token has been checked; never fails the worker.
void handle_fetch(Request& request, const RelayContext& context, HttpsClient& client);

}  // namespace pk::relay
