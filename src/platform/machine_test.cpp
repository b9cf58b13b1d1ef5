/*
 * Runs the memory and power readers on made-up input: meminfo texts built in memory, and supply
 * folders written to a temporary directory from nested maps. The tables pair each input with the
 * expected figures and label a failure with the input's text or name. Two checks leave the made-up
 * input: one reads the machine's own /proc/meminfo and asserts just ranges, the other passes a
 * folder path that should not exist.
 */
#include "platform/machine.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace pk::platform {
namespace {

namespace fs = std::filesystem;

// The lines between the wanted ones, such as MemFree and SwapCached, are there to be skipped. The
// arguments are strings so that a case can put a broken number in a line that is otherwise well
// formed.
std::string meminfo(const std::string& total, const std::string& available, const std::string& swap_total = "0",
                    const std::string& swap_free = "0") {
  return "MemTotal:       " + total + " kB\nMemFree:          1000 kB\nMemAvailable:   " + available +
         " kB\nBuffers:          1 kB\nSwapCached:        0 kB\nSwapTotal:      " + swap_total +
         " kB\nSwapFree:       " + swap_free + " kB\nCommitted_AS:   99999999 kB\n";
}

TEST(Meminfo, UsedIsTotalLessAvailableAndSwapIsWhatIsInUse) {
  // The load rounds down: 949999 of 1000000 is 94.9999 percent and gives 94, while 950000 gives
  // exactly 95.
  const struct {
    std::string text;
    std::uint64_t used_kib;
    unsigned load;
    std::uint64_t swap_kib;
  } cases[] = {
      {meminfo("1000000", "160000"), 840000, 84, 0},
      {meminfo("1000000", "150000"), 850000, 85, 0},
      {meminfo("1000000", "50001"), 949999, 94, 0},
      {meminfo("1000000", "50000"), 950000, 95, 0},
      // The commit charge far beyond memory and no swap at all: no swap in use.
      {meminfo("16000000", "8000000", "0", "0"), 8000000, 50, 0},
      {meminfo("16000000", "8000000", "2097152", "1048576"), 8000000, 50, 1048576},
      // More available or free than there is: nothing in use.
      {meminfo("1000", "2000", "10", "20"), 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto m = parse_meminfo(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->used_bytes, c.used_kib * 1024) << c.text;
    EXPECT_EQ(m->load, c.load) << c.text;
    EXPECT_EQ(m->swap_used_bytes, c.swap_kib * 1024) << c.text;
  }
  EXPECT_EQ(parse_meminfo(meminfo("16000000", "1"))->total_bytes, 16000000ull * 1024);
}

TEST(Meminfo, AMissingOrBrokenLineGivesNothing) {
  const std::string full = meminfo("1000", "500", "10", "5");
  for (const std::string name : {"MemTotal", "MemAvailable", "SwapTotal", "SwapFree"}) {
    std::string text = full;
    // Just the name changes while the colon and the value stay, so the line is still well formed
    // but no longer matches.
    text.replace(text.find(name + ":"), name.size(), "Other");
    EXPECT_FALSE(parse_meminfo(text)) << name;
  }
  // In order: no text, a total of 0, a total that is no number, a space inside a number, and a
  // total beyond 64 bits.
  for (const std::string& text : {std::string(), meminfo("0", "0"), meminfo("x", "5"), meminfo("1000", "5 0"),
                                 meminfo("99999999999999999999", "5")})
    EXPECT_FALSE(parse_meminfo(text)) << text;

  pk::testing::TempDir dir;
  EXPECT_FALSE(read_memory_status(dir.path() / "missing"));
  pk::testing::write_text(dir.path() / "meminfo", full);
  const auto m = read_memory_status(dir.path() / "meminfo");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total_bytes, 1000u * 1024);
  EXPECT_EQ(m->swap_used_bytes, 5u * 1024);
}

// The figures differ from run to run, so the checks hold to what parse_meminfo guarantees for any
// text it accepts.
TEST(Meminfo, ThisMachineHasMemory) {
  const auto m = read_memory_status();
  ASSERT_TRUE(m);
  EXPECT_GT(m->total_bytes, 0u);
  EXPECT_LE(m->used_bytes, m->total_bytes);
  EXPECT_LE(m->load, 100u);
}

// A power-supply folder: one subfolder per supply with its attribute files.
using Supply = std::map<std::string, std::string>;

PowerStatus power_of(const std::map<std::string, Supply>& supplies) {
  pk::testing::TempDir dir;
  // Made even for an empty map, so that "no supply" reads an existing empty folder and the missing
  // folder stays a case of its own.
  fs::create_directories(dir.path() / "ps");
  // Every value gets a closing newline, so a match on the type or the status depends on the reader
  // trimming it.
  for (const auto& [name, files] : supplies)
    for (const auto& [file, text] : files) pk::testing::write_text(dir.path() / "ps" / name / file, text + "\n");
  return read_power_status(dir.path() / "ps");
}

TEST(PowerSupplies, MainsAndBatteriesGiveTheStateAndThePercent) {
  const Supply ac_on{{"type", "Mains"}, {"online", "1"}};
  const Supply ac_off{{"type", "Mains"}, {"online", "0"}};
  const Supply usb_on{{"type", "USB_PD"}, {"online", "1"}};
  const Supply bat{{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "57"}};
  // Counted as a system battery, this one would add a second battery to the row beside BAT0 and,
  // on its own with no mains listed, turn on_ac off.
  const Supply mouse{{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}, {"capacity", "12"}};
  // Two batteries are weighed by size: 40000000 of 60000000 is 66.7 percent, so 67, not the 62.5
  // that averaging 75 and 50 would give. 10000 of 8000 gives no percent, and on_ac stays true
  // there because that row lists neither a mains supply nor a status.
  const struct {
    const char* what;
    std::map<std::string, Supply> supplies;
    PowerStatus want;
  } cases[] = {
      {"no supply", {}, {true, std::nullopt}},
      {"mains only", {{"AC", ac_off}}, {true, std::nullopt}},
      {"a device's battery is not the machine's", {{"hid", mouse}}, {true, std::nullopt}},
      {"battery on mains", {{"AC", ac_on}, {"BAT0", bat}}, {true, 57}},
      {"battery with mains listed off", {{"AC", ac_off}, {"BAT0", bat}}, {false, 57}},
      {"mains over USB", {{"AC", ac_off}, {"ucsi", usb_on}, {"BAT0", bat}}, {true, 57}},
      {"no mains listed, discharging", {{"BAT0", bat}, {"hid", mouse}}, {false, 57}},
      {"no mains listed, charging",
       {{"BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"capacity", "100"}}}},
       {true, 100}},
      {"no mains listed, status unreadable", {{"BAT0", {{"type", "Battery"}, {"capacity", "5"}}}}, {true, 5}},
      {"system scope counts",
       {{"BAT0", {{"type", "Battery"}, {"scope", "System"}, {"status", "Discharging"}, {"capacity", "0"}}}},
       {false, 0}},
      {"capacity over 100", {{"BAT0", {{"type", "Battery"}, {"capacity", "101"}}}}, {true, std::nullopt}},
      {"capacity unreadable", {{"BAT0", {{"type", "Battery"}, {"capacity", "lots"}}}}, {true, std::nullopt}},
      {"two batteries, energy",
       {{"BAT0", {{"type", "Battery"}, {"energy_now", "30000000"}, {"energy_full", "40000000"}}},
        {"BAT1", {{"type", "Battery"}, {"energy_now", "10000000"}, {"energy_full", "20000000"}}}},
       {true, 67}},
      {"two batteries, one with charge only",
       {{"BAT0", {{"type", "Battery"}, {"energy_now", "1000"}, {"energy_full", "4000"}}},
        {"BAT1", {{"type", "Battery"}, {"charge_now", "0"}, {"charge_full", "4000"}}}},
       {true, 13}},
      {"two batteries, one without figures",
       {{"BAT0", {{"type", "Battery"}, {"energy_now", "1000"}, {"energy_full", "4000"}}},
        {"BAT1", {{"type", "Battery"}, {"capacity", "50"}}}},
       {true, std::nullopt}},
      {"two batteries, fuller than full",
       {{"BAT0", {{"type", "Battery"}, {"energy_now", "5000"}, {"energy_full", "4000"}}},
        {"BAT1", {{"type", "Battery"}, {"energy_now", "5000"}, {"energy_full", "4000"}}}},
       {true, std::nullopt}},
      {"a folder without a type", {{"odd", {{"online", "1"}}}, {"BAT0", bat}}, {false, 57}},
  };
  for (const auto& c : cases) {
    const PowerStatus got = power_of(c.supplies);
    EXPECT_EQ(got.on_ac, c.want.on_ac) << c.what;
    EXPECT_EQ(got.percent, c.want.percent) << c.what;
  }
}

// Opening the folder fails, so the loop body does not run and the default status comes back.
TEST(PowerSupplies, NoFolderMeansMains) {
  EXPECT_EQ(read_power_status("/nonexistent/power_supply"), (PowerStatus{true, std::nullopt}));
}

}  // namespace
}  // namespace pk::platform
