/*
 * Turns a failed upstream request into one short line, the kind first and the last cause after it,
 * and sends refusals whose text travels in a response field, filtered to printable ASCII on the
 * way.
 */
#include "relay/replies.h"

#include <curl/curl.h>

namespace pk::relay {

Header ascii_header(std::string_view name, std::string_view value) {
  std::string kept;
  for (char c : value) {
    if (kept.size() == 300) break;
    // Line breaks fall out here, so a cause text cannot end the field early and begin another; a
    // multi-byte character loses all its bytes.
    if (c >= ' ' && c <= '~') kept += c;
  }
  return {std::string(name), std::move(kept)};
}

void relay_error_reply(Request& request, int status, std::string_view text) {
  (void)request.respond(status, {ascii_header("X-Relay-Error", text)}, "");
}

std::string_view relay_error_kind(const ClientError& error) {
  switch (static_cast<CURLcode>(error.code)) {
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout";
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
    case CURLE_PROXY:
      return "connect";
    default:
      return "request";
  }
}

std::string root_cause_text(const ClientError& error) {
  // With no causes the text is empty, and upstream_error_text then gives just "timeout: " or the
  // like.
  return error.causes.empty() ? std::string() : error.causes.back();
}

std::string upstream_error_text(const ClientError& error) {
  std::string text(relay_error_kind(error));
  text += ": ";
  text += root_cause_text(error);
  return text;
}

}  // namespace pk::relay
