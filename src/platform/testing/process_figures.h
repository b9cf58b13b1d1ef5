// Figures of the test's own process: open descriptors and CPU time used. Test code only.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace pk::testing {

// How many descriptors this process has open.
inline std::size_t open_descriptor_count() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n > 0 ? n - 1 : 0;  // the listing's own descriptor
}

// This process's open TCP connections on a local port: the ends the server accepted (the port is
// theirs) and the ends of clients connected to it. Listening sockets are not counted.
struct PortEnds {
  std::size_t server = 0;
  std::size_t client = 0;
};
inline PortEnds tcp_ends_on_port(std::uint16_t port) {
  std::set<std::string> mine;  // socket inodes of this process
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    if (!ec && target.starts_with("socket:[")) mine.insert(target.substr(8, target.size() - 9));
  }
  PortEnds ends;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" || !mine.contains(inode)) continue;  // 0A: listening
      auto port_of = [](const std::string& address) {
        return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
      };
      if (port_of(local) == port) ++ends.server;
      else if (port_of(remote) == port) ++ends.client;
    }
  }
  return ends;
}

// The CPU time all threads of this process have used so far (user and system).
inline std::chrono::microseconds cpu_time_used() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

}  // namespace pk::testing
