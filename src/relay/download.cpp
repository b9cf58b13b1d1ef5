#include "relay/download.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "core/thread.h"
#include "relay/net_relay.h"
#include "relay/replies.h"
#include "relay/url_rules.h"

namespace pk::relay {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl hands the body over one TLS record (16 KiB) at a time; it goes on to the client in sends
// of this size, so a large file costs few system calls and wake-ups of the client.
constexpr std::size_t kSendBatch = 256 * 1024;
// Batches in flight between the worker and the sender: the one being filled and those waiting.
constexpr std::size_t kBatches = 4;
// The back end's connection holds every batch in flight, so that the sender's writes seldom wait
// for the back end to read and the send buffer does not have to grow batch by batch.
constexpr std::size_t kSendBuffer = kBatches * kSendBatch;

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Carries an answer's body from the worker, which receives and decrypts it, to a sender thread,
// which writes it to the client, so that the two overlap: on loopback the kernel runs the client's
// receiving side inside the send, and a worker that sent by itself decrypted nothing meanwhile.
// A few batch buffers go round: the worker fills one while the sender writes those before it;
// none is allocated per batch. A body that fits one batch is written by the worker at the end,
// without a thread.
class BodyPipe {
 public:
  explicit BodyPipe(Request& request) : request_(request) {}
  BodyPipe(const BodyPipe&) = delete;
  BodyPipe& operator=(const BodyPipe&) = delete;
  ~BodyPipe() { (void)finish(); }

  // Adds a piece of the body. False once a send has failed: the transfer should stop.
  bool add(std::string_view piece) {
    while (!piece.empty()) {
      std::string& batch = batches_[filled_ % kBatches];
      if (batch.capacity() < kSendBatch) batch.reserve(kSendBatch);
      const std::size_t take = std::min(piece.size(), kSendBatch - batch.size());
      batch.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (batch.size() == kSendBatch && !hand_over()) return false;
    }
    return true;
  }

  // Passes on what was added and waits until it is written, or until a send has failed (false).
  bool finish() {
    if (finished_) return !failed_;
    finished_ = true;
    std::string& last = batches_[filled_ % kBatches];
    if (!sender_.joinable()) {
      failed_ = !last.empty() && !request_.write_body(last);
      return !failed_;
    }
    {
      std::lock_guard lock(mu_);
      if (!last.empty()) ++filled_;
      closed_ = true;
    }
    work_.notify_one();
    sender_.join();
    return !failed_;
  }

 private:
  // Hands the full batch at filled_ to the sender, then waits until the next buffer is free.
  bool hand_over() {
    if (!sender_.joinable()) sender_ = spawn_thread("download-send", [this] { send_batches(); });
    std::unique_lock lock(mu_);
    ++filled_;
    work_.notify_one();
    room_.wait(lock, [this] { return failed_ || filled_ - sent_ < kBatches; });
    if (failed_) return false;
    batches_[filled_ % kBatches].clear();  // written: its capacity is kept for the next batch
    return true;
  }

  // The sender thread: writes the batches in order until the worker closes the pipe or a send fails.
  void send_batches() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [this] { return sent_ < filled_ || closed_; });
      if (sent_ == filled_) return;
      const std::string& batch = batches_[sent_ % kBatches];
      lock.unlock();
      const bool sent = request_.write_body(batch);
      lock.lock();
      if (!sent) failed_ = true;
      else ++sent_;
      room_.notify_one();
      if (!sent) return;
    }
  }

  Request& request_;
  std::array<std::string, kBatches> batches_;
  std::thread sender_;
  bool finished_ = false;
  std::mutex mu_;
  std::condition_variable work_;  // the sender waits here for a batch or the close
  std::condition_variable room_;  // the worker waits here for a free buffer
  // Under mu_ while the sender runs: batches handed over and batches written. The worker fills
  // batches_[filled_ % kBatches]; the sender writes those from sent_ up to filled_.
  std::uint64_t filled_ = 0, sent_ = 0;
  bool closed_ = false, failed_ = false;
};

}  // namespace

void handle_download(Request& request, const RelayContext& context, HttpsClient& client) {
  const auto url_text = find_request_header(request.headers(), "X-Relay-Url");
  std::optional<Url> url = url_text ? is_allowed_relay_url(*url_text, download_allow_list) : std::nullopt;
  if (!url) return relay_error_reply(request, 400, "url");

  const auto deadline = Clock::now() + context.settings->timings.download_timeout;
  request.set_send_deadline(deadline);  // a client that stops reading holds the worker no longer
  std::vector<std::string> visited;
  for (;;) {
    visited.push_back(url->href());
    std::optional<Url> next;  // the redirect target to follow
    int final_status = 0;
    bool answering = false;
    std::optional<BodyPipe> body;  // while answering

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
      answering = true;
      (void)request.set_send_buffer(kSendBuffer);  // a smaller buffer only makes more waits
      if (!request.start_response(200,
                                  {ascii_header("X-Relay-Status", std::to_string(head.status)),
                                   ascii_header("Content-Type", "application/octet-stream")},
                                  head.content_length))
        return false;
      body.emplace(request);
      return true;
    };
    sink.on_body = [&](std::string_view piece) { return body->add(piece); };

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
    if (!answering) return relay_error_reply(request, 502, "http " + std::to_string(final_status));
    // What arrived is passed on, whether the body is complete or broke off. A broken upstream, a
    // time-out or a vanished back end leaves the body short: no last chunk, or fewer bytes than
    // announced. Not logged.
    const bool delivered = body && body->finish();
    if (!result.error && delivered) (void)request.end_response();
    return;
  }
}

}  // namespace pk::relay
