// The small answers the relay handlers share: reply fields, the refusal answer, and the short
// text an upstream error becomes.
#pragma once

#include <string>
#include <string_view>

#include "relay/headers.h"
#include "relay/http_server.h"
#include "relay/https_client.h"

namespace pk::relay {

// A reply field with one of the relay's fixed names; of the value only the characters from
// blank to tilde are kept, at most the first 300 of them.
Header ascii_header(std::string_view name, std::string_view value);

// Answers with the status (400, 403 or 502), X-Relay-Error from text and an empty body; a
// failure to send is ignored.
void relay_error_reply(Request& request, int status, std::string_view text);

// "timeout", "connect" or "request": what kind of failure an upstream error is.
std::string_view relay_error_kind(const ClientError& error);

// The display text of the last cause in the error's chain.
std::string root_cause_text(const ClientError& error);

// The kind, ": " and the root cause: the text of a failed upstream request.
std::string upstream_error_text(const ClientError& error);

}  // namespace pk::relay
