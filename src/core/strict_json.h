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
// A document may also be an array of records (read_array): each element an object by these rules,
// or, where the schema allows it, an array of the members' values in their declared order.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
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
  // The record may also stand as an array of its members' values in declared order (in an array of
  // records): each element fills the member at its position by that member's rules, missing
  // trailing elements leave their fields as they are, an element beyond the last member rejects.
  Schema& allow_array_form();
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
  bool array_form_ = false;
  bool no_repeated_keys_ = false;
};

// How read_array collects its records: the schema binds the fields of one scratch record; before
// each element the scratch record is reset, after it the record is complete and may be kept.
struct RecordList {
  const Schema& schema;
  std::function<void()> begin_element;
  std::function<void()> end_element;
  std::string_view expected;  // what an element must be, for the error text ("struct Notice")
};

// Reads the bytes as one JSON object into the fields of the schema. The error text says what was
// wrong (the JSON parser's own text for malformed input); callers decide whether anyone sees it.
std::expected<void, std::string> read_object(std::string_view bytes, const Schema& schema);

// Reads the bytes as one JSON array of records by the same rules; any other value in the place of
// an element (null included) rejects the document.
std::expected<void, std::string> read_array(std::string_view bytes, const RecordList& list);

// The records of a JSON array, each read into a fresh Record through the schema that bind(record)
// returns; nothing but the error when any element is rejected.
template <class Record, class Bind>
std::expected<std::vector<Record>, std::string> read_records(std::string_view bytes, Bind bind,
                                                             std::string_view expected) {
  std::vector<Record> out;
  Record scratch{};
  const Schema schema = bind(scratch);
  const RecordList list{.schema = schema,
                        .begin_element = [&] { scratch = Record{}; },
                        .end_element = [&] { out.push_back(scratch); },
                        .expected = expected};
  if (auto read = read_array(bytes, list); !read) return std::unexpected(read.error());
  return out;
}

}  // namespace pk::json
