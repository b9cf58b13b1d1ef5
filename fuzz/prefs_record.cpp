// The preferences record read from app-prefs.json: a record that reads is written out as a file
// that reads back to the same record, and writing that again gives the same bytes.
#include <cstdint>

#include "check.h"
#include "core/prefs.h"

using namespace pk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto record = prefs_file_from_json(fuzz::bytes_of(data, size));
  if (!record) return 0;
  const std::string file = prefs_file_to_json(*record);
  const auto again = prefs_file_from_json(file);
  if (!again) {
    std::fprintf(stderr, "the written record does not read: %s\n%s\n", again.error().c_str(), file.c_str());
    FUZZ_CHECK(false);
  }
  FUZZ_CHECK(*again == *record);
  FUZZ_CHECK(prefs_file_to_json(*again) == file);
  // The compact form is JSON as well.
  const std::string compact = prefs_to_json(record->prefs);
  FUZZ_CHECK(nlohmann::json::accept(compact));
  return 0;
}
