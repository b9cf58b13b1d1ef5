#include "relay/download.h"

#include "relay/net_relay.h"
#include "relay/replies.h"
#include "relay/url_rules.h"

namespace pk::relay {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl hands the body over one TLS record (16 KiB) at a time; it goes on to the client in sends
// of this size, so a large file costs few system calls and wake-ups of the client.
constexpr std::size_t kSendBatch = 256 * 1024;

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

void handle_download(Request& request, const RelayContext& context, HttpsClient& client) {
  const auto url_text = find_request_header(request.headers(), "X-Relay-Url");
  std::optional<Url> url = url_text ? is_allowed_relay_url(*url_text, download_allow_list) : std::nullopt;
  if (!url) return relay_error_reply(request, 400, "url");

  const auto deadline = Clock::now() + context.settings->timings.download_timeout;
  std::vector<std::string> visited;
  for (;;) {
    visited.push_back(url->href());
    std::optional<Url> next;  // the redirect target to follow
    int final_status = 0;
    bool answering = false, copy_failed = false;

    ResponseSink sink;
    sink.on_head = [&](const UpstreamHead& head) {
      final_status = head.status;
      if (is_redirect_status(head.status)) {
        const auto location = find_request_header(head.headers, "Location");
        const auto target = location ? parse_url(*location, &*url) : std::nullopt;
        if (target && relay_redirect_policy(target->href(), visited) == RedirectAction::kFollow) {
          // The checked form of the target is exactly what the next request sends.
          next = is_allowed_relay_url(target->href(), download_allow_list);
          return false;
        }
      }
      if (head.status < 200 || head.status > 299) return false;  // the body is dropped unread
      answering = request.start_response(
          200,
          {ascii_header("X-Relay-Status", std::to_string(head.status)),
           ascii_header("Content-Type", "application/octet-stream")},
          head.content_length);
      copy_failed = !answering;
      return answering;
    };
    std::string batch;
    const auto flush = [&] {
      const bool sent = batch.empty() || request.write_body(batch);
      batch.clear();
      copy_failed = copy_failed || !sent;
      return sent;
    };
    sink.on_body = [&](std::string_view piece) {
      if (batch.capacity() < kSendBatch) batch.reserve(kSendBatch);
      batch.append(piece);
      return batch.size() < kSendBatch || flush();
    };

    UpstreamRequest upstream;
    upstream.url = *url;
    upstream.timeout = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                                std::chrono::milliseconds(1));
    const TransferResult result = client.send(upstream, sink);

    if (!result.head_received) {
      const std::string text = upstream_error_text(result.error.value_or(ClientError{}));
      context.log->write("netrelay: download " + text);
      return relay_error_reply(request, 502, text);
    }
    if (next) {
      url = std::move(next);
      continue;
    }
    // What arrived is passed on, whether the body is complete or broke off.
    if (answering) (void)flush();
    if (!answering) {
      if (!copy_failed) relay_error_reply(request, 502, "http " + std::to_string(final_status));
      return;
    }
    // A broken upstream, a time-out or a vanished back end leaves the body short: no last
    // chunk, or fewer bytes than announced. Not logged.
    if (!result.error && !copy_failed) (void)request.end_response();
    return;
  }
}

}  // namespace pk::relay
