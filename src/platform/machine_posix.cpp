/*
 * Reads machine figures from sysconf, the text of /proc/meminfo and the small files under a
 * power-supply folder. The text helpers parse strictly and turn a value they cannot read into an
 * empty optional. Memory is all or nothing: one bad line among the four it needs drops the whole
 * result. Power instead starts from mains without a percent and changes just what the files
 * support.
 */
#include "platform/machine.h"

#include <unistd.h>

#include <charconv>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"

namespace pk::platform {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T out{};
  text = trim(text);
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text has to be the number: for "5 0" from_chars stops at the space and the result is
  // nothing, as it is for a value too large for T.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// The value of "Name:   1234 kB" in bytes, for the line whose name matches.
std::optional<std::uint64_t> meminfo_bytes(std::string_view text, std::string_view name) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Moves on before the name check, whose continue would otherwise read the same line for ever;
    // after a last line without a newline this also ends the loop.
    start = end + 1;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || line.substr(0, colon) != name) continue;
    std::string_view value = trim(line.substr(colon + 1));
    std::uint64_t unit = 1;
    if (value.ends_with(" kB")) {
      value.remove_suffix(3);
      unit = 1024;
    }
    const auto n = parse_number<std::uint64_t>(value);
    // Checked by division before multiplying: with a unit of 1024, values above 18014398509481983
    // would wrap round.
    if (!n || *n > UINT64_MAX / unit) return std::nullopt;
    return *n * unit;
  }
  return std::nullopt;
}

// The trimmed text of one attribute file of a supply; nothing when it cannot be read.
std::optional<std::string> attribute(const fs::path& supply, const char* name) {
  auto text = read_file(supply / name);
  if (!text) return std::nullopt;
  return std::string(trim(*text));
}

std::optional<std::uint64_t> number_attribute(const fs::path& supply, const char* name) {
  const auto text = attribute(supply, name);
  return text ? parse_number<std::uint64_t>(*text) : std::nullopt;
}

// A battery's charge now and when full, in energy or (where energy is not given) charge units.
struct Charge {
  std::uint64_t now = 0;
  std::uint64_t full = 0;
};

std::optional<Charge> battery_charge(const fs::path& supply) {
  auto now = number_attribute(supply, "energy_now");
  auto full = number_attribute(supply, "energy_full");
  // Both figures are replaced together, so one battery's now and full are in the same unit.
  if (!now || !full) {
    now = number_attribute(supply, "charge_now");
    full = number_attribute(supply, "charge_full");
  }
  if (!now || !full) return std::nullopt;
  return Charge{*now, *full};
}

}  // namespace

unsigned cpu_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure, which the cast would turn into a huge count.
  return n < 1 ? 1u : static_cast<unsigned>(n);
}

long clock_ticks_per_second() {
  const long n = ::sysconf(_SC_CLK_TCK);
  return n < 1 ? 100 : n;
}

std::uint64_t page_size_bytes() {
  const long n = ::sysconf(_SC_PAGESIZE);
  return n < 1 ? 4096u : static_cast<std::uint64_t>(n);
}

std::optional<MemoryStatus> parse_meminfo(std::string_view text) {
  const auto total = meminfo_bytes(text, "MemTotal");
  const auto available = meminfo_bytes(text, "MemAvailable");
  const auto swap_total = meminfo_bytes(text, "SwapTotal");
  const auto swap_free = meminfo_bytes(text, "SwapFree");
  if (!total || !available || !swap_total || !swap_free || *total == 0) return std::nullopt;
  MemoryStatus m;
  m.total_bytes = *total;
  // Unsigned subtraction would wrap to a huge figure when available exceeds total, hence the
  // comparison first.
  m.used_bytes = *available < *total ? *total - *available : 0;
  m.swap_used_bytes = *swap_free < *swap_total ? *swap_total - *swap_free : 0;
  // used ≤ total, so the percent is at most 100; the division goes first where the product could overflow.
  m.load = static_cast<unsigned>(m.used_bytes <= UINT64_MAX / 100 ? m.used_bytes * 100 / m.total_bytes
                                                                    : m.used_bytes / (m.total_bytes / 100));
  return m;
}

std::optional<MemoryStatus> read_memory_status(const fs::path& meminfo) {
  const auto text = read_file(meminfo);
  if (!text) return std::nullopt;
  return parse_meminfo(*text);
}

PowerStatus read_power_status(const fs::path& folder) {
  std::vector<fs::path> batteries;
  bool mains_listed = false;
  bool mains_online = false;
  std::error_code ec;
  // With the error_code forms a missing folder or a failed step ends the loop instead of throwing;
  // the supplies gathered so far are then used.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path supply = it->path();
    const auto type = attribute(supply, "type");
    if (!type) continue;
    if (*type == "Battery") {
      if (attribute(supply, "scope").value_or("") != "Device") batteries.push_back(supply);
    } else if (*type == "Mains" || type->starts_with("USB")) {
      mains_listed = true;
      // An empty optional never equals 1, so an unreadable online file counts as not online.
      if (number_attribute(supply, "online") == 1u) mains_online = true;
    }
  }
  PowerStatus status;
  // Without a system battery the default stands, even when a listed mains supply says it is
  // offline.
  if (batteries.empty()) return status;

  if (mains_listed) {
    status.on_ac = mains_online;
  } else {
    for (const auto& b : batteries)
      if (attribute(b, "status") == "Discharging") status.on_ac = false;
  }

  if (batteries.size() == 1) {
    const auto capacity = number_attribute(batteries.front(), "capacity");
    if (capacity && *capacity <= 100) status.percent = static_cast<std::uint8_t>(*capacity);
    return status;
  }
  Charge sum;
  for (const auto& b : batteries) {
    const auto charge = battery_charge(b);
    // on_ac is already settled here; a sum without this battery would misstate the whole, so just
    // the percent is left out.
    if (!charge) return status;
    sum.now += charge->now;
    sum.full += charge->full;
  }
  // Rules out a division by zero and a percent over 100. For 40000000 of 60000000 the next step
  // gives 133, then 134 / 2 = 67: working in half percents and adding one is what rounds.
  if (sum.full == 0 || sum.now > sum.full) return status;
  // To the nearest percent; the charges are micro-units, far below an overflow of the product.
  status.percent = static_cast<std::uint8_t>((sum.now * 200 / sum.full + 1) / 2);
  return status;
}

}  // namespace pk::platform
