// Starts the way the shell starts with respect to a running copy, for the two-process tests of the
// hand-over: its command line and working folder go to the copy listening on the socket of
// $XDG_RUNTIME_DIR. Exit codes: 0 handed over (the shell then ends), 3 the copy refused it,
// 4 no hand-over possible, 5 this process would have become the first copy. The reason of 3 and 4
// goes to standard error.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/second_instance.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  auto start = pk::app::start_single_instance(false, args, cwd, nullptr, nullptr);
  switch (start.role) {
    case pk::app::InstanceRole::kHandedOver:
      return 0;
    case pk::app::InstanceRole::kRefused:
      std::fprintf(stderr, "%s\n", start.error.c_str());
      return 3;
    case pk::app::InstanceRole::kAlone:
      std::fprintf(stderr, "%s\n", start.error.c_str());
      return 4;
    case pk::app::InstanceRole::kFirst:
      return 5;
  }
  return 6;
}
