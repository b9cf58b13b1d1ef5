/*
 * Reads a JSON document straight into the caller's variables, without building a tree of the
 * whole. parse_with checks the raw bytes and then runs the nlohmann SAX parser, which calls Reader
 * for every key and value. Reader keeps a stack of frames, one for each open object or record that
 * a Schema describes; key() picks the member and value() stores what follows into its field.
 * Values of unknown members are dropped, and those for an optional JSON field are collected by
 * Builder. Fields are written as the values arrive, so an error late in the document leaves
 * earlier fields already changed.
 */
#include "core/strict_json.h"

#include <limits>
#include <set>
#include <utility>

namespace pk::json {

namespace {

// Joins several lambdas into one object with all their call operators, for std::visit. A field
// type that no lambda accepts is then a compile error, so a new kind of field cannot be forgotten
// in value() or mistyped().
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// One SAX event in the place of a value.
struct Event {
  // The parser reports a non-negative integer as unsigned and a negative one as signed. An integer
  // too large for 64 bits arrives as a float, and is therefore refused by integer fields.
  enum Type { kNull, kBool, kSigned, kUnsigned, kFloat, kString, kObject, kArray } type;
  bool boolean = false;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  double float_value = 0;
  // Points at the parser's own string, valid only during the callback. The text can be moved out
  // once.
  std::string* text = nullptr;

  bool opens_container() const { return type == kObject || type == kArray; }
  // The event as a JSON value (a string is moved out of the parser); containers start empty.
  nlohmann::json to_json() const {
    switch (type) {
      case kNull:
        return nullptr;
      case kBool:
        return boolean;
      case kSigned:
        return signed_value;
      case kUnsigned:
        return unsigned_value;
      case kFloat:
        return float_value;
      case kString:
        return std::move(*text);
      case kObject:
        return nlohmann::json::object();
      case kArray:
        return nlohmann::json::array();
    }
    return nullptr;
  }
};

// Builds one JSON value from the events of a member whose value is kept whole.
class Builder {
 public:
  void start(nlohmann::json container) {
    root_ = std::move(container);
    // open_ holds the path from the root to the innermost open container. Its first pointer refers
    // to root_ inside this object, so a Builder must not be moved or copied while a value is being
    // built.
    open_ = {&root_};
  }
  // Held until the value arrives with the next add().
  void key(std::string k) { key_ = std::move(k); }
  // Adds a value to the innermost open container; a container becomes the innermost one.
  void add(nlohmann::json value) {
    nlohmann::json& parent = *open_.back();
    // Asked before the move below, which leaves value empty.
    const bool container = value.is_structured();
    nlohmann::json* slot;
    if (parent.is_object()) {
      // A repeated key replaces the earlier value: {"a":1,"a":2} keeps 2. Duplicates are refused
      // only in objects read through a schema.
      slot = &(parent[key_] = std::move(value));
    } else {
      parent.push_back(std::move(value));
      slot = &parent.back();
    }
    // The pointer stays valid while the child is open, because further values go into the child
    // and its parent does not grow until close().
    if (container) open_.push_back(slot);
  }
  void close() { open_.pop_back(); }
  // True once the root itself has been closed; take() is meant for that moment.
  bool done() const { return open_.empty(); }
  nlohmann::json take() { return std::move(root_); }

 private:
  nlohmann::json root_;
  std::vector<nlohmann::json*> open_;
  std::string key_;
};

std::string in_quotes(std::string_view key) { return "\"" + std::string(key) + "\""; }

}  // namespace

// The SAX handler: follows the schemas of the open objects and drops or keeps whole the values
// that no schema reads member by member.
class Reader {
 public:
  // One of root_ and list_ is set and decides how a top-level value is treated. Only the address
  // is stored, so the schema or list must outlive the reader.
  explicit Reader(const Schema& root) : root_(&root) {}
  explicit Reader(const RecordList& list) : list_(&list) {}
  const std::string& error() const { return error_; }

  // The callbacks below wrap their argument in an Event and pass it to value(). Returning false
  // makes the parser stop at once.
  bool null() { return value(Event{Event::kNull}); }
  bool boolean(bool v) {
    Event e{Event::kBool};
    e.boolean = v;
    return value(e);
  }
  bool number_integer(std::int64_t v) {
    Event e{Event::kSigned};
    e.signed_value = v;
    return value(e);
  }
  bool number_unsigned(std::uint64_t v) {
    Event e{Event::kUnsigned};
    e.unsigned_value = v;
    return value(e);
  }
  bool number_float(double v, const std::string&) {
    Event e{Event::kFloat};
    e.float_value = v;
    return value(e);
  }
  bool string(std::string& v) {
    Event e{Event::kString};
    e.text = &v;
    return value(e);
  }
  // Part of the parser's handler interface; JSON text does not produce binary values.
  bool binary(nlohmann::json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return value(Event{Event::kObject}); }
  bool start_array(std::size_t) { return value(Event{Event::kArray}); }
  bool end_object() { return end_container(); }
  bool end_array() { return end_container(); }

  bool key(std::string& k) {
    // Inside a dropped or captured value no schema applies, so keys are not checked for
    // duplicates; a capture only needs the name.
    if (skipping_ > 0) {
      if (capture_ != nullptr) builder_.key(std::move(k));
      return true;
    }
    Frame& frame = frames_.back();
    const Schema::Member* m = frame.schema->find(k);
    if (m != nullptr) {
      // The position in members_ doubles as the index into seen. The second key of
      // {"theme":"dark","theme":"light"} therefore fails before its value is read.
      const auto index = static_cast<std::size_t>(m - frame.schema->members_.data());
      if (frame.seen[index]) return fail("duplicate member " + in_quotes(k));
      frame.seen[index] = true;
    } else if (frame.schema->no_repeated_keys_ && !frame.unknown_seen.insert(k).second) {
      return fail("duplicate member " + in_quotes(k));
    }
    frame.pending = m;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    // An error already recorded is more specific than the parser's text and is kept.
    if (error_.empty()) error_ = ex.what();
    return false;
  }

 private:
  struct Frame {
    const Schema* schema;
    std::vector<bool> seen;
    const Schema::Member* pending = nullptr;  // the member whose value comes next; null: unknown
    bool positional = false;                  // a record in its array form
    std::size_t next = 0;                     // in the array form: the position of the next value
    std::set<std::string> unknown_seen;       // with no_repeated_keys: the unknown keys so far
  };

  // Returns false so that a caller can record the error and stop the parser in one statement.
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  bool value(const Event& e) {
    // Counted before the skipping test, so the limit also covers containers inside unknown values.
    // The outermost container counts as one.
    if (e.opens_container() && ++depth_ > kMaxDepth)
      return fail("nesting deeper than " + std::to_string(kMaxDepth) + " arrays and objects");
    if (skipping_ > 0) {
      // skipping_ counts the open containers of the value being skipped, so that its own end can
      // be told from the end of something inside it.
      if (e.opens_container()) ++skipping_;
      if (capture_ != nullptr) builder_.add(e.to_json());
      return true;
    }
    // With no frame open this is the root object, the list's array, or the next element of the
    // list.
    if (frames_.empty()) return list_ != nullptr ? list_value(e) : root_value(e);
    Frame& frame = frames_.back();
    if (frame.positional) {
      // In the array form the position stands in for the key. With a schema of two members,
      // [1,2,3] fails at the third value, when next is already 2; a shorter array is accepted and
      // leaves the remaining fields unwritten.
      if (frame.next == frame.schema->members_.size())
        return fail("element " + std::to_string(elements_) + ": more than " + std::to_string(frame.next) +
                    " values for " + std::string(list_->expected));
      frame.pending = &frame.schema->members_[frame.next++];
    }
    // Taken and cleared together, so one key serves one value.
    const Schema::Member* m = std::exchange(frame.pending, nullptr);
    if (m == nullptr) {  // a member no schema knows: read and dropped
      // A scalar is over with this event; a container has to be followed to its end, starting at
      // depth 1.
      if (e.opens_container()) skipping_ = 1;
      return true;
    }
    return std::visit(Overloaded{
                          [&](bool* f) {
                            if (e.type != Event::kBool) return mistyped(*m);
                            *f = e.boolean;
                            return true;
                          },
                          [&](std::uint32_t* f) { return to_integer(e, *f) || mistyped(*m); },
                          [&](std::int64_t* f) { return to_integer(e, *f) || mistyped(*m); },
                          [&](std::string* f) {
                            if (e.type != Event::kString) return mistyped(*m);
                            *f = std::move(*e.text);
                            return true;
                          },
                          [&](std::optional<std::string>* f) {
                            if (e.type == Event::kNull) {
                              f->reset();
                            } else if (e.type == Event::kString) {
                              *f = std::move(*e.text);
                            } else {
                              return mistyped(*m);
                            }
                            return true;
                          },
                          [&](std::optional<nlohmann::json>* f) {
                            // A null as the whole value makes the field absent; nulls deeper
                            // inside a kept value are stored as they are.
                            if (e.type == Event::kNull) {
                              f->reset();
                            } else if (!e.opens_container()) {
                              *f = e.to_json();
                            } else {  // kept whole: the builder collects it up to its end
                              // From here until the matching end, values go to the builder instead
                              // of a schema. The caller's field is assigned only when the
                              // container is complete.
                              capture_ = f;
                              skipping_ = 1;
                              builder_.start(e.to_json());
                            }
                            return true;
                          },
                          [&](const NestedObject& f) {
                            // Null marks the object as absent but does not touch the fields of its
                            // members.
                            if (e.type == Event::kNull) {
                              *f.present = false;
                              return true;
                            }
                            if (e.type != Event::kObject) return mistyped(*m);
                            *f.present = true;
                            // Must stay the last step: push_back may move the frames and leave the
                            // reference named frame dangling. The member m lives in the schema and
                            // is not affected.
                            frames_.push_back(Frame{f.members.get(), std::vector<bool>(f.members->members_.size())});
                            return true;
                          },
                      },
                      m->field);
  }

  bool root_value(const Event& e) {
    if (e.type != Event::kObject) return fail("expected a JSON object");
    frames_.push_back(Frame{root_, std::vector<bool>(root_->members_.size())});
    return true;
  }

  // A value outside every record: the list's own array, then each of its elements.
  bool list_value(const Event& e) {
    // The first value is the array itself; it gets no frame, so its elements also arrive here with
    // frames_ empty.
    if (!in_list_) {
      if (e.type != Event::kArray) return fail("expected a JSON array");
      in_list_ = true;
      return true;
    }
    const Schema& schema = list_->schema;
    const bool positional = e.type == Event::kArray && schema.array_form_;
    if (e.type != Event::kObject && !positional)
      return fail("element " + std::to_string(elements_) + ": expected " + std::string(list_->expected));
    // Every element is read into the same fields, because the schema holds fixed addresses.
    // begin_element() therefore runs before the first write to them, and end_element() after the
    // last.
    list_->begin_element();
    frames_.push_back(Frame{&schema, std::vector<bool>(schema.members_.size()), nullptr, positional});
    return true;
  }

  bool end_container() {
    // Undoes the increment in value() for the same container.
    --depth_;
    if (skipping_ > 0) {
      // For a dropped [1,[2]] the count goes 1, 2, 1, 0, and schema reading resumes after the
      // outer bracket.
      --skipping_;
      if (capture_ != nullptr) {
        builder_.close();
        // The builder is done when the outermost kept container closes. Clearing capture_ in the
        // same step lets the next unknown value be dropped again.
        if (builder_.done()) *std::exchange(capture_, nullptr) = builder_.take();
      }
      return true;
    }
    if (frames_.empty()) return true;  // the end of a list
    frames_.pop_back();
    // Closing a nested object leaves the frame of its record on the stack, so only the end of the
    // record itself counts as an element. elements_ starts at 0, and so do the positions in error
    // messages.
    if (frames_.empty() && list_ != nullptr) {
      list_->end_element();
      ++elements_;
    }
    return true;
  }

  template <class Int>
  static bool to_integer(const Event& e, Int& out) {
    using Limits = std::numeric_limits<Int>;
    // Compared in 64 bits before the cast, so nothing is cut off: 4294967296 is refused for a
    // 32-bit field instead of becoming 0. Floats match neither branch, which is why 7.0 is not an
    // integer here.
    if (e.type == Event::kUnsigned && e.unsigned_value <= static_cast<std::uint64_t>(Limits::max())) {
      out = static_cast<Int>(e.unsigned_value);
      return true;
    }
    // The test for a negative value comes before the unsigned cast, which would turn -1 into a
    // huge number. So -1 fits an int64 field, while a uint32 field already refuses it at its
    // minimum of 0.
    if (e.type == Event::kSigned && e.signed_value >= static_cast<std::int64_t>(Limits::min()) &&
        (e.signed_value < 0 ||
         static_cast<std::uint64_t>(e.signed_value) <= static_cast<std::uint64_t>(Limits::max()))) {
      out = static_cast<Int>(e.signed_value);
      return true;
    }
    return false;
  }

  bool mistyped(const Schema::Member& m) {
    // Only the type of the field selects the text; the pointers are not followed. The entry for a
    // JSON value is there because std::visit needs every alternative, although that field accepts
    // any type.
    const char* expected = std::visit(Overloaded{
                                          [](bool*) { return "true or false"; },
                                          [](std::uint32_t*) { return "an integer from 0 to 4294967295"; },
                                          [](std::int64_t*) { return "a 64-bit integer"; },
                                          [](std::string*) { return "a string"; },
                                          [](std::optional<std::string>*) { return "a string or null"; },
                                          [](std::optional<nlohmann::json>*) { return "a value"; },
                                          [](const NestedObject&) { return "an object or null"; },
                                      },
                                      m.field);
    return fail("member " + in_quotes(m.key) + ": expected " + expected);
  }

  const Schema* root_ = nullptr;      // reading one object
  const RecordList* list_ = nullptr;  // reading an array of records
  bool in_list_ = false;
  std::size_t elements_ = 0;  // elements of the list read so far
  // Empty before the document opens, between the elements of a list and after the end.
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::size_t skipping_ = 0;  // depth inside a value that is dropped or kept whole
  // Null while a value is merely dropped. When it is set, skipping_ is above 0.
  std::optional<nlohmann::json>* capture_ = nullptr;
  Builder builder_;
  std::string error_;
};

Schema& Schema::add(std::string key, Field field) {
  members_.push_back(Member{std::move(key), field});
  return *this;
}

// The overloads store the address of the field, so the variable must stay alive and in place as
// long as the schema is used for reading. A member missing from the document is no error, and its
// field is then not written.
Schema& Schema::member(std::string key, bool& field) { return add(std::move(key), &field); }
Schema& Schema::member(std::string key, std::uint32_t& field) { return add(std::move(key), &field); }
Schema& Schema::member(std::string key, std::int64_t& field) { return add(std::move(key), &field); }
Schema& Schema::member(std::string key, std::string& field) { return add(std::move(key), &field); }
Schema& Schema::member(std::string key, std::optional<std::string>& field) { return add(std::move(key), &field); }
Schema& Schema::member(std::string key, std::optional<nlohmann::json>& field) { return add(std::move(key), &field); }
Schema& Schema::object(std::string key, bool& present, Schema members) {
  // The nested schema is moved into shared, constant storage: copies of the outer schema share it,
  // and later changes to its members are ruled out.
  return add(std::move(key), NestedObject{&present, std::make_shared<const Schema>(std::move(members))});
}

Schema& Schema::allow_array_form() {
  // Only list elements look at this flag. The order of the member() calls then becomes the order
  // of the values in the array.
  array_form_ = true;
  return *this;
}

Schema& Schema::no_repeated_keys() {
  // Extends the duplicate check to unknown keys of this object; known members are checked
  // regardless. A nested schema carries its own flag.
  no_repeated_keys_ = true;
  return *this;
}

const Schema::Member* Schema::find(std::string_view key) const {
  // The result points into members_, which Reader::key() relies on to compute an index.
  for (const auto& m : members_)
    if (m.key == key) return &m;
  return nullptr;
}

namespace {

// Parses the whole document, which must open with `open` ('{' or '['), through the reader.
std::expected<void, std::string> parse_with(std::string_view bytes, Reader& reader, char open, const char* what) {
  // The parser would take a NUL byte for the end of the input and skip a byte-order mark; both are
  // errors here.
  if (bytes.find('\0') != std::string_view::npos) return std::unexpected("invalid character NUL in the document");
  const auto start = bytes.find_first_not_of(" \t\n\r");
  if (start == std::string_view::npos) return std::unexpected(std::string("expected ") + what + ", found the end of the input");
  // A byte-order mark fails here because its first byte is not the expected bracket. Checking the
  // opening first also gives a document of the wrong kind a plain message.
  if (bytes[start] != open) return std::unexpected(std::string("expected ") + what);
  // The two flags demand that nothing but white space follows the value and that comments count as
  // errors. With the first one off, {"theme":"dark"} x would pass.
  if (!nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader, nlohmann::json::input_format_t::json, true,
                                 false))
    return std::unexpected(reader.error().empty() ? std::string("invalid JSON") : reader.error());
  return {};
}

}  // namespace

// On an error the fields read before it keep their new values: for
// {"theme":"dark","theme":"light"} the theme field holds dark. A caller that wants all or nothing
// has to read into a scratch object.
std::expected<void, std::string> read_object(std::string_view bytes, const Schema& schema) {
  Reader reader(schema);
  return parse_with(bytes, reader, '{', "a JSON object");
}

// Elements completed before an error have already been handed over through end_element().
std::expected<void, std::string> read_array(std::string_view bytes, const RecordList& list) {
  Reader reader(list);
  return parse_with(bytes, reader, '[', "a JSON array");
}

}  // namespace pk::json
