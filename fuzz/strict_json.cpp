// The strict JSON reader against a schema with a field of every kind: a document it accepts is JSON
// that the general parser reads as an object, and every field holds that object's member.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "check.h"
#include "core/strict_json.h"

using namespace pk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes_of(data, size);
  bool flag = false, inner_present = false, inner_flag = false;
  std::uint32_t count = 0;
  std::int64_t offset = 0;
  std::string name;
  std::optional<std::string> note;
  std::optional<nlohmann::json> any;
  json::Schema inner;
  inner.member("b", inner_flag);
  json::Schema schema;
  schema.member("b", flag).member("u", count).member("i", offset).member("s", name).member("n", note);
  schema.member("j", any).object("o", inner_present, std::move(inner));

  const auto read = json::read_object(text, schema);
  if (!read) {
    FUZZ_CHECK(!read.error().empty());
    return 0;
  }
  // The reader is stricter than the general parser, never more lenient.
  const nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  FUZZ_CHECK(!doc.is_discarded() && doc.is_object());
  if (doc.contains("b")) FUZZ_CHECK(doc["b"].get<bool>() == flag);
  if (doc.contains("u")) FUZZ_CHECK(doc["u"].get<std::uint64_t>() == count);
  if (doc.contains("i")) FUZZ_CHECK(doc["i"].get<std::int64_t>() == offset);
  if (doc.contains("s")) FUZZ_CHECK(doc["s"].get<std::string>() == name);
  if (doc.contains("n")) FUZZ_CHECK(doc["n"].is_null() ? !note : note == doc["n"].get<std::string>());
  if (doc.contains("j")) FUZZ_CHECK(doc["j"].is_null() ? !any : any == doc["j"]);
  if (doc.contains("o")) {
    FUZZ_CHECK(inner_present == !doc["o"].is_null());
    if (inner_present && doc["o"].contains("b")) FUZZ_CHECK(doc["o"]["b"].get<bool>() == inner_flag);
  }
  return 0;
}
