// The migration's progress line: a line that is taken gives the two numbers it starts with, and
// the line written in its plain form gives the same step.
#include <cstdint>
#include <string>

#include "backend/migrate.h"
#include "check.h"

using namespace pk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes_of(data, size);
  const auto step = backend::parse_progress_line(text);
  if (!step) return 0;
  FUZZ_CHECK(text.starts_with("progress "));
  const auto again = backend::parse_progress_line("progress " + std::to_string(step->done) + " " +
                                                  std::to_string(step->total));
  FUZZ_CHECK(again == step);
  return 0;
}
