// The strict reader of the JSON records the shell keeps in files and receives from its back end.
//
// A record is read from one JSON object through a Schema: the members the record knows, each bound
// to the field it fills. The same rules hold for every record:
//   - a member the object lacks leaves its field as it was (the caller's default);
//   - a member the schema does not know is read and dropped whatever its value, and may repeat
//     (unless the schema says no_repeated_keys);
//   - a known member given twice in one object, or holding a value its field does not take,
//     rejects the whole document;
//   - the document is one object with nothing but JSON whitespace around it (a byte-order mark is
//     not whitespace) and at most 127 arrays and objects deep, the outer object counted;
//   - strings must be valid UTF-8; keys match exactly, after their escapes are resolved.
// Fields are filled while the document is read, so a caller reads into a scratch record and keeps
// it only when read_object succeeds; a rejected document must leave no partial record behind.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pk::json {

// The deepest nesting of arrays and objects a document may have, the outer object counted.
inline constexpr std::size_t kMaxDepth = 127;

class Schema;

// A nested object member: `present` tells whether the object stood there (null leaves it false).
struct NestedObject {
  bool* present;
  std::shared_ptr<const Schema> members;
};

// The members of one JSON object that a record knows. The bound fields must outlive the reading.
class Schema {
 public:
  // true or false.
  Schema& member(std::string key, bool& field);
  // An integer from 0 to 4294967295; no fraction or exponent ("7.0" and "1e1" are rejected).
  Schema& member(std::string key, std::uint32_t& field);
  // An integer from -2^63 to 2^63-1; no fraction or exponent.
  Schema& member(std::string key, std::int64_t& field);
  // A string; null is rejected.
  Schema& member(std::string key, std::string& field);
  // A string, or null for absent.
  Schema& member(std::string key, std::optional<std::string>& field);
  // Any JSON value, kept as it stands; null for absent.
  Schema& member(std::string key, std::optional<nlohmann::json>& field);
  // An object read by its own schema (with its own duplicate check), or null for absent.
  Schema& object(std::string key, bool& present, Schema members);
  // Also a key the schema does not know, given twice in this object, rejects the document.
  Schema& no_repeated_keys();

 private:
  friend class Reader;
  using Field = std::variant<bool*, std::uint32_t*, std::int64_t*, std::string*, std::optional<std::string>*,
                             std::optional<nlohmann::json>*, NestedObject>;
  struct Member {
    std::string key;
    Field field;
  };
  Schema& add(std::string key, Field field);
  const Member* find(std::string_view key) const;

  std::vector<Member> members_;
  bool no_repeated_keys_ = false;
};

// Reads the bytes as one JSON object into the fields of the schema. The error text says what was
// wrong (the JSON parser's own text for malformed input); callers decide whether anyone sees it.
std::expected<void, std::string> read_object(std::string_view bytes, const Schema& schema);

}  // namespace pk::json
