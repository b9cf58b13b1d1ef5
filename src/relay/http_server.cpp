#include "relay/http_server.h"

#include <algorithm>
#include <charconv>

#include "platform/system_thread.h"

namespace pk::relay {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Unknown";
  }
}

std::string decimal(std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return std::string(buf, end);
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_hex(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Where the head ends in buf (the offset just past the blank line), or nothing yet.
std::optional<std::size_t> head_end(std::string_view buf) {
  for (std::size_t i = buf.find('\n'); i != std::string_view::npos; i = buf.find('\n', i + 1)) {
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

// Closes the oldest open connection of the list when more than limit are open. The list is in
// arrival order; closed entries stay until the next round removes them.
template <typename Connection>
void keep_at_most(std::vector<Connection>& list, std::size_t limit) {
  std::size_t open = 0;
  for (const auto& c : list) open += c.socket.valid() ? 1 : 0;
  for (auto& c : list) {
    if (open <= limit) return;
    if (c.socket.valid()) {
      c.socket.reset();
      --open;
    }
  }
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool is_target_char(unsigned char c) { return c > 0x20 && c != 0x7f; }

}  // namespace

std::expected<RequestHead, std::string> parse_request_head(std::string_view head) {
  std::vector<std::string_view> lines = split_lines(head);
  // A client may send empty lines before the request line.
  auto first = std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return !l.empty(); });
  if (first == lines.end()) return std::unexpected("empty request");

  RequestHead r;
  const std::string_view line = *first;
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return std::unexpected("malformed request line");
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!is_valid_header_name(method)) return std::unexpected("malformed method");
  if (target.empty() || !std::all_of(target.begin(), target.end(), [](char c) { return is_target_char(c); }))
    return std::unexpected("malformed request target");
  if (version == "HTTP/1.1") r.minor_version = 1;
  else if (version == "HTTP/1.0") r.minor_version = 0;
  else return std::unexpected("unsupported HTTP version");
  r.method = method;
  r.target = target;

  std::optional<std::uint64_t> length;
  std::optional<std::string> transfer_encoding;
  for (auto it = first + 1; it != lines.end(); ++it) {
    const std::string_view l = *it;
    if (l.empty()) break;
    if (l.front() == ' ' || l.front() == '\t') return std::unexpected("folded header line");
    const auto colon = l.find(':');
    if (colon == std::string_view::npos) return std::unexpected("header line without a colon");
    const std::string_view name = l.substr(0, colon);
    const std::string_view value = trim_ows(l.substr(colon + 1));
    if (!is_valid_header_name(name)) return std::unexpected("malformed header name");
    if (!is_valid_header_value(value)) return std::unexpected("control character in a header value");
    if (equals_ignoring_ascii_case(name, "Content-Length")) {
      const auto v = parse_decimal(value);
      if (!v || (length && *length != *v)) return std::unexpected("bad Content-Length");
      length = v;
    } else if (equals_ignoring_ascii_case(name, "Transfer-Encoding")) {
      if (transfer_encoding) *transfer_encoding += ",";
      transfer_encoding = transfer_encoding.value_or("") + std::string(value);
    } else if (equals_ignoring_ascii_case(name, "Expect")) {
      r.expect_continue = equals_ignoring_ascii_case(value, "100-continue");
    }
    r.headers.push_back({std::string(name), std::string(value)});
  }

  if (transfer_encoding) {
    // Only plain chunked framing is understood; with a length as well the message is ambiguous.
    if (length || !equals_ignoring_ascii_case(trim_ows(*transfer_encoding), "chunked"))
      return std::unexpected("unsupported Transfer-Encoding");
    r.framing = BodyFraming::kChunked;
  } else if (length) {
    r.framing = *length > 0 ? BodyFraming::kLength : BodyFraming::kNone;
    r.content_length = *length;
  }
  if (r.minor_version == 0) r.expect_continue = false;
  return r;
}

// ---- Request ----

Request::Request(RequestHead head, platform::Socket socket, std::string buffered, std::weak_ptr<HttpServer> server)
    : head_(std::move(head)), socket_(std::move(socket)), buffered_(std::move(buffered)), server_(std::move(server)) {}

Request::~Request() {
  if (!socket_.valid()) return;
  if (auto server = server_.lock()) server->retire(std::move(socket_));
}

bool Request::fill() {
  char buf[64 * 1024];
  const platform::ReadResult r = platform::read_some(socket_, buf, sizeof buf);
  if (r.failed) {
    read_error_ = r.error;
    return false;
  }
  if (r.count == 0) {
    read_error_ = "the client closed the connection before the body ended";
    return false;
  }
  buffered_.append(buf, r.count);
  return true;
}

std::expected<std::string, std::string> Request::read_body(std::size_t limit) {
  if (head_.expect_continue && !continue_sent_) {
    continue_sent_ = true;
    if (!send({"HTTP/1.1 100 Continue\r\n\r\n"})) return std::unexpected("cannot send 100 Continue");
  }
  if (head_.framing == BodyFraming::kChunked) return read_chunked(limit);
  if (head_.framing == BodyFraming::kNone) return std::string();

  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(head_.content_length, limit));
  while (buffered_.size() < want)
    if (!fill()) return std::unexpected(read_error_);
  std::string body = buffered_.substr(0, want);
  buffered_.erase(0, want);
  head_.content_length -= want;
  return body;
}

std::expected<std::string, std::string> Request::read_chunked(std::size_t limit) {
  std::string body;
  auto take_line = [this]() -> std::optional<std::string> {
    for (;;) {
      const auto nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buffered_.size() > 4096 || !fill()) return std::nullopt;
    }
  };
  for (;;) {
    const auto size_line = take_line();
    if (!size_line) return std::unexpected(read_error_.empty() ? "bad chunk size line" : read_error_);
    const std::string_view size_text = trim_ows(std::string_view(*size_line).substr(0, size_line->find(';')));
    const auto size = parse_hex(size_text);
    if (!size) return std::unexpected("bad chunk size");
    if (*size == 0) {
      // Trailer fields up to the blank line are read and dropped.
      for (;;) {
        const auto trailer = take_line();
        if (!trailer) return std::unexpected(read_error_.empty() ? "bad trailer" : read_error_);
        if (trailer->empty()) return body;
      }
    }
    const std::size_t use = static_cast<std::size_t>(std::min<std::uint64_t>(*size, limit - body.size()));
    while (buffered_.size() < use)
      if (!fill()) return std::unexpected(read_error_);
    body.append(buffered_, 0, use);
    buffered_.erase(0, use);
    if (use < *size) return body;  // the limit is reached: the rest stays unread
    while (buffered_.size() < 2)
      if (!fill()) return std::unexpected(read_error_);
    if (buffered_.compare(0, 2, "\r\n") == 0) buffered_.erase(0, 2);
    else if (buffered_[0] == '\n') buffered_.erase(0, 1);
    else return std::unexpected("missing line end after a chunk");
    if (body.size() == limit) return body;
  }
}

bool Request::send(std::initializer_list<std::string_view> pieces) {
  if (send_failed_ || !socket_.valid()) return false;
  // The server is held while the send waits, so its stop signal stays open. Once it is gone it
  // has stopped: the send then takes only what the socket takes at once.
  const std::shared_ptr<HttpServer> server = server_.lock();
  platform::WriteLimits limits;
  if (server) {
    limits.idle_timeout = server->timings_.io_timeout;
    limits.deadline = send_deadline_;
    limits.cancel_fd = server->stop_signal_.read_end.fd();
  } else {
    limits.deadline = Clock::now();
  }
  if (!platform::write_all_within(socket_, std::span(pieces.begin(), pieces.size()), limits)) send_failed_ = true;
  return !send_failed_;
}

std::string Request::response_head(int status, const HeaderList& headers, std::optional<std::uint64_t> length) {
  std::string head = "HTTP/1.1 " + decimal(static_cast<std::uint64_t>(status)) + " ";
  head += reason_phrase(status);
  head += "\r\n";
  for (const Header& h : headers) head += h.name + ": " + h.value + "\r\n";
  if (length) {
    head += "Content-Length: " + decimal(*length) + "\r\n";
  } else if (head_.minor_version >= 1) {
    head += "Transfer-Encoding: chunked\r\n";
    chunked_answer_ = true;
  }
  head += "Connection: close\r\n\r\n";
  return head;
}

bool Request::start_response(int status, const HeaderList& headers, std::optional<std::uint64_t> length) {
  return send({response_head(status, headers, length)});
}

bool Request::write_body(std::string_view bytes) {
  if (bytes.empty()) return !send_failed_;
  if (!chunked_answer_) return send({bytes});
  // The chunk's size line, the chunk and its line end leave in one write.
  char size[24];
  char* end = std::to_chars(size, size + 16, bytes.size(), 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  return send({std::string_view(size, static_cast<std::size_t>(end - size)), bytes, "\r\n"});
}

bool Request::set_send_buffer(std::size_t bytes) {
  return socket_.valid() && platform::set_send_buffer(socket_, bytes);
}

bool Request::end_response() {
  if (chunked_answer_ && !send({"0\r\n\r\n"})) return false;
  if (send_failed_) return false;
  // The answer is complete: the connection goes back to the server for its close now.
  if (auto server = server_.lock()) server->retire(std::move(socket_));
  socket_.reset();
  return true;
}

bool Request::respond(int status, const HeaderList& headers, std::string_view body) {
  // Head and body in one write: a small answer leaves in one segment.
  std::string answer = response_head(status, headers, body.size());
  answer += body;
  return send({answer}) && end_response();
}

// ---- HttpServer ----

struct HttpServer::Pending {
  platform::Socket socket;
  std::string buffer;
  Clock::time_point deadline;
};

struct HttpServer::Closing {
  platform::Socket socket;
  Clock::time_point deadline;
};

std::expected<std::shared_ptr<HttpServer>, std::string> HttpServer::listen(std::string_view address,
                                                                          ServerTimings timings) {
  auto listener = platform::listen_tcp(address);
  if (!listener) return std::unexpected(listener.error());
  if (listener->port == 0) return std::unexpected("нет порта");
  auto wake = platform::make_wake_pipe();
  if (!wake) return std::unexpected(wake.error());
  auto stop_signal = platform::make_wake_pipe();
  if (!stop_signal) return std::unexpected(stop_signal.error());
  std::shared_ptr<HttpServer> server(
      new HttpServer(std::move(*listener), std::move(*wake), std::move(*stop_signal), timings));
  server->thread_ = platform::start_thread("relay", [s = server.get()] { s->run(); });
  return server;
}

HttpServer::HttpServer(platform::Listener listener, platform::WakePipe wake, platform::WakePipe stop_signal,
                       ServerTimings timings)
    : listener_(std::move(listener.socket)),
      reserve_(platform::reserve_descriptor()),
      port_(listener.port),
      wake_(std::move(wake)),
      stop_signal_(std::move(stop_signal)),
      timings_(timings) {}

HttpServer::~HttpServer() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void HttpServer::stop() {
  std::deque<Request> dropped;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    dropped.swap(queue_);
    for (std::condition_variable* worker : idle_workers_) worker->notify_one();
    idle_workers_.clear();
  }
  platform::signal_wake_pipe(wake_);
  platform::signal_wake_pipe(stop_signal_);  // sends that wait for their clients give up
  // The dropped requests close outside the lock: their destructors hand sockets back to us.
  dropped.clear();
}

std::expected<Request, std::string> HttpServer::next_request() {
  std::unique_lock lock(mu_);
  std::condition_variable woken;
  while (!stopped_ && queue_.empty()) {
    idle_workers_.push_back(&woken);
    woken.wait(lock);
    // Woken for a request (the server took this worker off the list), by stop(), or spuriously.
    std::erase(idle_workers_, &woken);
  }
  if (stopped_) return std::unexpected("the server has stopped");
  Request r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

std::size_t HttpServer::queued_requests() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void HttpServer::retire(platform::Socket socket) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;  // the socket closes here
    retired_.push_back(std::move(socket));
  }
  platform::signal_wake_pipe(wake_);
}

void HttpServer::read_head(Pending& p, std::vector<Closing>& closing) {
  char buf[16 * 1024];
  for (;;) {
    const platform::ReadResult r = platform::read_some(p.socket, buf, sizeof buf);
    if (r.would_block) return;
    if (r.failed || r.count == 0) {
      p.socket.reset();  // the client went away before its head was complete
      return;
    }
    p.buffer.append(buf, r.count);
    const auto end = head_end(p.buffer);
    if (!end && p.buffer.size() <= kMaxRequestHeadBytes) continue;

    auto head = end && *end <= kMaxRequestHeadBytes
                    ? parse_request_head(std::string_view(p.buffer).substr(0, *end))
                    : std::expected<RequestHead, std::string>(std::unexpected("request head too large"));
    if (!head) {
      // Best effort: a client that sends garbage gets a short refusal, then the close.
      (void)platform::write_some(p.socket, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      platform::shutdown_write(p.socket);
      linger(closing, std::move(p.socket));
      return;
    }
    platform::set_blocking(p.socket, true);
    platform::set_io_timeout(p.socket, timings_.io_timeout);
    platform::set_no_delay(p.socket);
    {
      std::lock_guard lock(mu_);
      // stop() may have run since this round began: a request queued now would wait for a
      // worker that never comes, so the connection is closed instead.
      if (stopped_) {
        p.socket.reset();
        return;
      }
      queue_.push_back(Request(std::move(*head), std::move(p.socket), p.buffer.substr(*end), weak_from_this()));
      // Signalled under the lock: once the lock is free the worker may take a request, return and
      // end the life of its signal.
      if (!idle_workers_.empty()) {
        idle_workers_.back()->notify_one();
        idle_workers_.pop_back();
      }
    }
    return;
  }
}

void HttpServer::linger(std::vector<Closing>& closing, platform::Socket socket) {
  closing.push_back({std::move(socket), Clock::now() + timings_.linger_timeout});
  keep_at_most(closing, kMaxLingering);
}

void HttpServer::accept_waiting(std::vector<Pending>& pending) {
  // A bounded number per round, so the connections taken are polled before newer ones push
  // them out, and the server thread gets back to the others.
  for (int taken = 0; taken < 64; ++taken) {
    bool out_of_descriptors = false;
    platform::Socket s = platform::accept_connection(listener_, &out_of_descriptors);
    if (!s.valid()) {
      if (!out_of_descriptors) return;
      // A connection that cannot be accepted keeps the listener ready, and the loop would spin:
      // it is taken with the spare descriptor and closed. When not even that works, the listener
      // rests for a moment. Unfinished heads are kept, so a client that sends one is still served.
      if (platform::drop_waiting_connection(listener_, reserve_)) continue;
      accept_paused_until_ = Clock::now() + timings_.accept_pause;
      return;
    }
    pending.push_back({std::move(s), {}, Clock::now() + timings_.head_timeout});
    keep_at_most(pending, kMaxUnfinishedHeads);
  }
}

void HttpServer::run() {
  std::vector<Pending> pending;
  std::vector<Closing> closing;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) break;
      for (auto& s : retired_) {
        platform::set_blocking(s, false);
        platform::shutdown_write(s);
        linger(closing, std::move(s));
      }
      retired_.clear();
    }

    const auto now = Clock::now();
    std::erase_if(pending, [&](const Pending& p) { return !p.socket.valid() || p.deadline <= now; });
    std::erase_if(closing, [&](const Closing& c) { return !c.socket.valid() || c.deadline <= now; });
    auto next_deadline = Clock::time_point::max();
    for (const auto& p : pending) next_deadline = std::min(next_deadline, p.deadline);
    for (const auto& c : closing) next_deadline = std::min(next_deadline, c.deadline);
    const bool accepting = accept_paused_until_ <= now;
    if (!accepting) next_deadline = std::min(next_deadline, accept_paused_until_);

    std::vector<platform::PollItem> items;
    items.push_back({wake_.read_end.fd()});
    items.push_back({accepting ? listener_.fd() : -1});  // a negative descriptor is not polled
    for (const auto& p : pending) items.push_back({p.socket.fd()});
    for (const auto& c : closing) items.push_back({c.socket.fd()});
    const auto timeout = next_deadline == Clock::time_point::max()
                             ? std::chrono::milliseconds(-1)
                             : std::chrono::ceil<std::chrono::milliseconds>(next_deadline - now);
    platform::wait_for_events(items, timeout);

    if (items[0].ready) platform::drain_wake_pipe(wake_);
    // The loops below look only at the connections that were polled; a new one gets one read
    // right after its accept and joins them next round.
    const std::size_t polled_pending = pending.size(), polled_closing = closing.size();
    for (std::size_t i = 0; i < polled_pending; ++i)
      if (items[2 + i].ready) read_head(pending[i], closing);
    for (std::size_t i = 0; i < polled_closing; ++i) {
      if (!items[2 + polled_pending + i].ready) continue;
      char buf[16 * 1024];
      // A few reads per round, so a client that keeps sending cannot hold the server thread.
      platform::ReadResult r;
      int reads = 0;
      do r = platform::read_some(closing[i].socket, buf, sizeof buf);
      while (r.count > 0 && ++reads < 16);
      if (r.failed || (r.count == 0 && !r.would_block)) closing[i].socket.reset();
    }
    if (items[1].ready) {
      // A client often sends its head right after connecting: read at once, it goes to a worker
      // now instead of after one more wait. Without it the read finds nothing and costs no wait.
      accept_waiting(pending);
      for (std::size_t i = polled_pending; i < pending.size(); ++i)
        if (pending[i].socket.valid()) read_head(pending[i], closing);
    }
  }
  listener_.reset();  // later connection attempts are refused at once
}

}  // namespace pk::relay
