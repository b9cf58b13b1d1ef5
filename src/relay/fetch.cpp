#include "relay/fetch.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "relay/net_relay.h"
#include "relay/replies.h"
#include "relay/url_rules.h"

namespace pk::relay {

namespace {

bool is_plain_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

// X-Relay-Headers as fields in ascending byte order of their names, string members only; no
// fields when the text is not a JSON object.
HeaderList extra_headers(const std::optional<std::string>& text) {
  HeaderList out;
  if (!text) return out;
  const nlohmann::json j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return out;
  for (const auto& [name, value] : j.items())  // std::map order: ascending bytes
    if (value.is_string()) out.push_back({name, value.get<std::string>()});
  return out;
}

}  // namespace

std::string response_header_object(const HeaderList& headers) {
  nlohmann::json object = nlohmann::json::object();
  // A JSON text holds only Unicode: a name that is not UTF-8 is dropped as the value rules drop
  // other bytes, so no upstream answer can make the writer fail.
  for (const Header& h : headers)
    if (is_plain_value(h.value) && is_valid_utf8(h.name)) object[ascii_lowercase(h.name)] = h.value;
  return object.dump();
}

void handle_fetch(Request& request, const RelayContext& context, HttpsClient& client) {
  const std::string method = find_request_header(request.headers(), "X-Relay-Method").value_or("");
  const auto url_text = find_request_header(request.headers(), "X-Relay-Url");
  const auto url = url_text ? is_allowed_relay_url(*url_text, fetch_allow_list) : std::nullopt;
  if (!url) return relay_error_reply(request, 400, "url");
  if (!is_relay_method(method)) return relay_error_reply(request, 400, "method");
  const auto timeout = std::chrono::seconds(relay_timeout_seconds(find_request_header(request.headers(), "X-Relay-Timeout")));
  HeaderList headers = extra_headers(find_request_header(request.headers(), "X-Relay-Headers"));

  auto body = request.read_body(kFetchBodyLimit);
  if (!body) return relay_error_reply(request, 400, "body");

  UpstreamRequest upstream;
  upstream.method = method;
  upstream.url = *url;
  upstream.headers = std::move(headers);
  upstream.timeout = timeout;
  // A GET without a body sends none; every other method always sends one, empty or not.
  if (method != "GET" || !body->empty()) upstream.body = std::move(*body);

  std::string answer;
  int status = 0;
  ResponseSink sink;
  sink.on_head = [&](const UpstreamHead& head) {
    status = head.status;
    answer = response_header_object(head.headers);
    answer += '\n';
    return true;
  };
  std::size_t body_bytes = 0;
  sink.on_body = [&](std::string_view piece) {
    const std::size_t take = std::min(piece.size(), kFetchBodyLimit - body_bytes);
    answer.append(piece.substr(0, take));
    body_bytes += take;
    return take == piece.size();  // past the limit the transfer stops without an error
  };
  const TransferResult result = client.send(upstream, sink);

  if (result.error && !result.head_received) {
    const std::string text = upstream_error_text(*result.error);
    context.log->write("netrelay: " + text);
    return relay_error_reply(request, 502, text);
  }
  if (result.error) {
    context.log->write("netrelay: body " + root_cause_text(*result.error));
    return relay_error_reply(request, 502, "read");
  }
  (void)request.respond(200, {ascii_header("X-Relay-Status", std::to_string(status))}, answer);
}

}  // namespace pk::relay
