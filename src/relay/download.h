// POST /download: a GET of a file on a host of download_allow_list, streamed to the back end
// while it arrives (never held whole: a thread of the download's own writes the batches that have
// come while the worker takes in the next). Up to four redirects are followed, each target checked
// against the same list before it is requested.
#pragma once

#include "relay/http_server.h"
#include "relay/https_client.h"

namespace pk::relay {

struct RelayContext;

// Answers a routed POST /download whose token has been checked; the request body is not read.
void handle_download(Request& request, const RelayContext& context, HttpsClient& client);

}  // namespace pk::relay
