// The relay's benchmark: the relay against libcurl straight to the same loopback TLS server (the
// tests' server and CA), everything on 127.0.0.1. The relay runs in a child process of its own
// (this program started again with --relay-child), so its CPU time is its own.
//
//   pk_bench_relay [--rounds N] [--fetches N] [--download-mib N]
//
// Prints one JSON object: per-round samples of /fetch latency (ms, relay and straight, the two
// alternating), /download throughput (MB/s) and the relay's CPU per MB, and the errors of 50
// concurrent fetches; for comparison, the straight client's own CPU per MB, and the fair floor of
// /download: the straight client writing every byte it receives once more to a loopback TCP
// socket, the one hop a relay cannot avoid (it hands the body on to the back end's connection).
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay/hosts.h"
#include "relay/net_relay.h"
#include "relay/test_network.h"
#include "tls_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kTlsDir = PK_RELAY_TLS_DIR;
constexpr std::size_t kSmallBytes = 1024;
constexpr const char* kFetchUrl = "https://pelikord.app/small";
constexpr const char* kDownloadUrl = "https://github.com/big";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The child: the relay with the test network on the given upstream port; prints "port token",
// then serves until its standard input closes.
int relay_child(std::uint16_t upstream_port) {
  pk::relay::TestNetwork net;
  net.ca_file = kTlsDir / "ca.pem";
  for (auto list : {pk::relay::fetch_allow_list, pk::relay::download_allow_list})
    for (auto host : list) net.hosts[std::string(host)] = upstream_port;
  pk::relay::set_test_network(net);
  // The relay's lines go to a data folder of its own, removed at the end.
  const fs::path log = fs::temp_directory_path() / ("pk-bench-relay-" + std::to_string(::getpid()));
  fs::create_directories(log / "log");
  auto relay = pk::relay::start_net_relay(pk::make_log(pk::DataLayout(log)));
  if (!relay) return 1;
  std::cout << relay->port() << " " << relay->token() << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  relay->stop();
  fs::remove_all(log);
  return 0;
}

struct Child {
  pid_t pid = -1;
  int to_child = -1;
  std::uint16_t port = 0;
  std::string token;
};

Child start_relay_child(std::uint16_t upstream_port) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
  Child c;
  const std::string port = std::to_string(upstream_port);  // made here: the child only calls the system
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execl("/proc/self/exe", "pk_bench_relay", "--relay-child", port.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  c.to_child = in[1];
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(out[0]);
  std::istringstream(line) >> c.port >> c.token;
  if (c.port == 0) throw std::runtime_error("the relay did not start");
  return c;
}

// CPU time of the whole process, in milliseconds: every thread's, those that have ended included
// (a sum over /proc/<pid>/task would lose a thread that ended during the measurement).
double cpu_ms(pid_t pid) {
  clockid_t clock{};
  timespec t{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

size_t count_bytes(char*, size_t size, size_t n, void* user) {
  *static_cast<std::uint64_t*>(user) += size * n;
  return size * n;
}

// A loopback TCP connection whose far end a thread of its own reads and drops: the hop from the
// relay to the back end's socket. On loopback the kernel does the receiving side's work inside the
// send, so the writer's CPU time holds the hop's whole cost, as the relay's sender's does.
class LoopbackHop {
 public:
  LoopbackHop() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("the loopback hop's listener");
    write_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (write_fd_ < 0 || ::connect(write_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("the loopback hop's connection");
    const int read_fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (read_fd < 0) throw std::runtime_error("the loopback hop's accept");
    drain_ = std::thread([read_fd] {
      std::vector<char> buffer(1 << 16);
      while (::recv(read_fd, buffer.data(), buffer.size(), 0) > 0) {
      }
      ::close(read_fd);
    });
  }
  LoopbackHop(const LoopbackHop&) = delete;
  LoopbackHop& operator=(const LoopbackHop&) = delete;
  ~LoopbackHop() {
    ::shutdown(write_fd_, SHUT_WR);
    drain_.join();
    ::close(write_fd_);
  }

  // Writes the bytes whole; false when the connection failed.
  bool write(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(write_fd_, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int write_fd_ = -1;
  std::thread drain_;
};

struct HopSink {
  LoopbackHop* hop;
  std::uint64_t* bytes;
};

size_t write_to_hop(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<HopSink*>(user);
  *sink->bytes += size * n;
  return sink->hop->write(data, size * n) ? size * n : 0;
}

struct Result {
  long status = 0;
  std::string relay_status;
  std::uint64_t bytes = 0;
  bool ok = false;
};

size_t relay_status_header(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  if (line.rfind("X-Relay-Status:", 0) == 0) {
    auto v = line.substr(15);
    v.erase(0, v.find_first_not_of(' '));
    v.erase(v.find_last_not_of("\r\n ") + 1);
    *static_cast<std::string*>(user) = v;
  }
  return size * n;
}

// One request through the relay (POST /fetch or /download) on the handle.
Result via_relay(CURL* c, const Child& relay, const std::string& route, const std::string& url) {
  Result r;
  const std::string target = "http://127.0.0.1:" + std::to_string(relay.port) + route;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("X-Relay-Token: " + relay.token).c_str());
  headers = curl_slist_append(headers, ("X-Relay-Url: " + url).c_str());
  headers = curl_slist_append(headers, "X-Relay-Method: GET");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 102400L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, count_bytes);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.bytes);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, relay_status_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.relay_status);
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  r.ok = rc == CURLE_OK && r.status == 200 && r.relay_status == "200";
  return r;
}

// The same request straight to the TLS server, as curl's own client makes it (its buffer size);
// with a hop, every byte of the body is written once more to it.
Result straight(CURL* c, std::uint16_t upstream_port, const std::string& url, LoopbackHop* hop = nullptr) {
  Result r;
  HopSink sink{hop, &r.bytes};
  const std::string host = url.substr(8, url.find('/', 8) - 8);
  curl_slist* connect_to = curl_slist_append(nullptr, (host + ":443:127.0.0.1:" + std::to_string(upstream_port)).c_str());
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(c, CURLOPT_CAINFO, (kTlsDir / "ca.pem").c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 102400L);
  if (hop != nullptr) {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_to_hop);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  } else {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, count_bytes);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.bytes);
  }
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(connect_to);
  r.ok = rc == CURLE_OK && r.status == 200;
  return r;
}

std::string big_head(std::uint64_t bytes) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(bytes) +
         "\r\nConnection: close\r\n\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--relay-child") return relay_child(static_cast<std::uint16_t>(std::stoi(argv[2])));
  int rounds = 5, fetches = 500;
  std::uint64_t download_mib = 500;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    else if (a == "--fetches") fetches = std::stoi(argv[i + 1]);
    else if (a == "--download-mib") download_mib = std::stoull(argv[i + 1]);
  }
  const std::uint64_t big = download_mib << 20;
  const std::string small_body(kSmallBytes, 'x');
  const std::string piece(1 << 20, 'y');

  pk::testing::TlsServer upstream(kTlsDir / "server.pem", kTlsDir / "server-key.pem",
                                  [&](const pk::testing::SeenRequest& r, pk::testing::TlsConnection& c) {
                                    if (r.target == "/small") {
                                      c.send(pk::testing::http_reply(200, {{"Content-Type", "text/plain"}}, small_body));
                                      return;
                                    }
                                    if (!c.send(big_head(big))) return;
                                    for (std::uint64_t sent = 0; sent < big; sent += piece.size())
                                      if (!c.send(std::string_view(piece).substr(0, std::min<std::uint64_t>(piece.size(), big - sent))))
                                        return;
                                  });
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const Child relay = start_relay_child(upstream.port());
  CURL* a = curl_easy_init();
  CURL* b = curl_easy_init();
  LoopbackHop hop;
  nlohmann::json out;
  out["fetch_relay_ms"] = nlohmann::json::array();
  out["fetch_curl_ms"] = nlohmann::json::array();
  int errors = 0;

  // Warm-up: the first handshake of each side loads the CA.
  errors += !via_relay(a, relay, "/fetch", kFetchUrl).ok + !straight(b, upstream.port(), kFetchUrl).ok;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> through, direct;
    for (int i = 0; i < fetches; ++i) {
      for (int side : {i % 2, 1 - i % 2}) {
        const auto start = Clock::now();
        const Result res = side == 0 ? via_relay(a, relay, "/fetch", kFetchUrl) : straight(b, upstream.port(), kFetchUrl);
        (side == 0 ? through : direct).push_back(ms_since(start));
        errors += !res.ok;
      }
    }
    std::sort(through.begin(), through.end());
    std::sort(direct.begin(), direct.end());
    out["fetch_relay_ms"].push_back(through[through.size() / 2]);
    out["fetch_curl_ms"].push_back(direct[direct.size() / 2]);

    // The relay, curl straight and curl straight with the loopback hop, in turns.
    for (int k = 0; k < 3; ++k) {
      const int side = (r + k) % 3;
      const double cpu_before = side == 0 ? cpu_ms(relay.pid) : thread_cpu_ms();
      const auto start = Clock::now();
      const Result res = side == 0   ? via_relay(a, relay, "/download", kDownloadUrl)
                         : side == 1 ? straight(b, upstream.port(), kDownloadUrl)
                                     : straight(b, upstream.port(), kDownloadUrl, &hop);
      const double seconds = ms_since(start) / 1e3;
      errors += !res.ok || res.bytes != big;
      const double mb = static_cast<double>(res.bytes) / 1e6;
      const double cpu_per_mb = ((side == 0 ? cpu_ms(relay.pid) : thread_cpu_ms()) - cpu_before) / mb;
      const char* name = side == 0 ? "relay" : side == 1 ? "curl" : "floor";
      out[std::string("download_") + name + "_mbs"].push_back(mb / seconds);
      out[std::string(name) + "_cpu_ms_per_mb"].push_back(cpu_per_mb);
    }
  }

  // 50 fetches at once through the relay.
  std::atomic<int> concurrent_errors{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i)
    threads.emplace_back([&] {
      CURL* c = curl_easy_init();
      if (!via_relay(c, relay, "/fetch", kFetchUrl).ok) ++concurrent_errors;
      curl_easy_cleanup(c);
    });
  for (auto& t : threads) t.join();
  out["concurrent_ms"] = ms_since(start);
  out["concurrent_errors"] = concurrent_errors.load();
  out["errors"] = errors;

  curl_easy_cleanup(a);
  curl_easy_cleanup(b);
  ::close(relay.to_child);
  int status = 0;
  ::waitpid(relay.pid, &status, 0);
  std::cout << out.dump() << std::endl;
  return 0;
}
