/*
 * Tests the strict reader on whole documents given as text. Sample binds its fields to a schema
 * and shows what an accepted document leaves in them, or that a rejected one gives an error text.
 * Pair does the same for arrays of records, where each element starts again from the defaults. The
 * last test builds its own schemas to show that the ban on repeated keys belongs to one object at
 * a time.
 */
#include "core/strict_json.h"

#include <gtest/gtest.h>

namespace pk::json {
namespace {

// A record with one field of every kind the reader knows.
struct Sample {
  bool flag = false;
  // This and the next three fields start from values that are neither zero nor empty, so a reader
  // that cleared missing members would be noticed.
  std::uint32_t count = 5;
  std::int64_t offset = -1;
  std::string name = "default";
  std::optional<std::string> note = "preset";
  std::optional<nlohmann::json> extra;
  bool has_account = false;
  bool signed_in = false;

  // Binds this Sample's own fields anew on each call. Nothing is reset between calls, so a second
  // read on the same Sample starts from what the first one left.
  std::expected<void, std::string> read(std::string_view bytes) {
    Schema account;
    // The schema keeps a pointer to signed_in, so the binding survives the move of account into
    // the outer schema. The outer schema itself does not know "signedIn".
    account.member("signedIn", signed_in);
    Schema schema;
    schema.member("flag", flag)
        .member("count", count)
        .member("offset", offset)
        .member("name", name)
        .member("note", note)
        .member("extra", extra)
        .object("account", has_account, std::move(account));
    return read_object(bytes, schema);
  }
};

// A depth of 2 gives "[[]]". As the value of a member it lies one level deeper, because the outer
// object counts too.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StrictJson, AcceptedDocuments) {
  {
    Sample s;
    ASSERT_TRUE(s.read("{}"));
    EXPECT_FALSE(s.flag);
    EXPECT_EQ(s.count, 5u);
    EXPECT_EQ(s.offset, -1);
    EXPECT_EQ(s.name, "default");
    EXPECT_EQ(s.note, "preset");  // a missing member leaves the caller's default
    EXPECT_FALSE(s.extra);
    EXPECT_FALSE(s.has_account);
  }
  {
    Sample s;
    // This is not a raw string: the doubled backslash makes a JSON escape inside the name, while
    // the single ones put real white space around the tokens. The count is the highest and the
    // offset the lowest value its field can hold.
    ASSERT_TRUE(
        s.read(" \r\n\t{ \"flag\" : true, \"count\":4294967295,\"offset\":-9223372036854775808,"
               "\"name\":\"Привет\\n\",\"note\":\"x\",\"extra\":7,\"account\":{\"signedIn\":true}} \n"));
    EXPECT_TRUE(s.flag);
    EXPECT_EQ(s.count, 4294967295u);
    EXPECT_EQ(s.offset, INT64_MIN);
    EXPECT_EQ(s.name, "Привет\n");
    EXPECT_EQ(s.note, "x");
    EXPECT_EQ(s.extra, nlohmann::json(7));
    EXPECT_TRUE(s.has_account);
    EXPECT_TRUE(s.signed_in);
  }
  {
    Sample s;
    // The preset note shows that null clears a field instead of leaving it alone. The count of -0
    // has a minus sign but still reads as 0 in an unsigned field.
    ASSERT_TRUE(s.read(R"({"note":null,"extra":null,"account":null,"offset":9223372036854775807,"count":-0})"));
    EXPECT_FALSE(s.note);  // null means absent
    EXPECT_FALSE(s.extra);
    EXPECT_FALSE(s.has_account);
    EXPECT_EQ(s.offset, INT64_MAX);
    EXPECT_EQ(s.count, 0u);
  }
  {
    // Unknown members of any shape are dropped and may repeat; keys match exactly after their
    // escapes are resolved; a nested object checks its own members only.
    Sample s;
    ASSERT_TRUE(s.read(R"({"x":{"deep":[1,{"flag":"no"}]},"x":3,"Flag":1,"fl\u0061g":true,)"
                       R"("signedIn":"top","account":{"other":1,"other":2}})"));
    EXPECT_TRUE(s.flag);
    EXPECT_TRUE(s.has_account);
    EXPECT_FALSE(s.signed_in);
  }
  {
    // A member of any type is kept whole, nested containers included.
    Sample s;
    const char* extra = R"({"b":[1,"x",{"c":null},[]],"a":{"d":-2.5}})";
    ASSERT_TRUE(s.read(std::string(R"({"extra":)") + extra + "}"));
    EXPECT_EQ(s.extra, nlohmann::json::parse(extra));
  }
  {
    // 127 levels of nesting, the outer object counted, are allowed.
    Sample s;
    // 126 arrays and the outer object make 127. The limit is tried on a dropped value and on a
    // kept one.
    EXPECT_TRUE(s.read("{\"deep\":" + nested_arrays(126) + "}"));
    EXPECT_TRUE(s.read("{\"extra\":" + nested_arrays(126) + "}"));
  }
}

TEST(StrictJson, RejectedDocuments) {
  const struct {
    const char* why;
    // A std::string with an explicit length can carry a NUL byte. A plain C string would end at
    // it, and that row would become the valid "{}".
    std::string doc;
  } cases[] = {
      {"empty input", ""},
      {"only whitespace", " \n\t"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"not an object", "[]"},
      {"a number", "5"},
      {"text after the object", "{} x"},
      {"a second object", "{}{}"},
      {"NUL after the object", std::string("{}\0", 3)},
      {"trailing comma", R"({"flag":true,})"},
      {"comment", "{/* c */}"},
      {"truncated", R"({"flag":)"},
      {"bool as number", R"({"flag":1})"},
      {"bool as string", R"({"flag":"true"})"},
      {"bool as null", R"({"flag":null})"},
      {"u32 negative", R"({"count":-1})"},
      {"u32 above range", R"({"count":4294967296})"},
      {"u32 with fraction", R"({"count":7.0})"},
      {"u32 with exponent", R"({"count":1e1})"},
      {"u32 as string", R"({"count":"7"})"},
      {"i64 above range", R"({"offset":9223372036854775808})"},
      {"i64 below range", R"({"offset":-9223372036854775809})"},
      {"string as null", R"({"name":null})"},
      {"string as number", R"({"name":1})"},
      {"optional string as bool", R"({"note":false})"},
      {"object as array", R"({"account":[]})"},
      {"object as string", R"({"account":"yes"})"},
      {"member of a nested object mistyped", R"({"account":{"signedIn":null}})"},
      {"known member twice", R"({"flag":true,"flag":true})"},
      {"known member twice, once null", R"({"note":null,"note":"x"})"},
      {"nested object's member twice", R"({"account":{"signedIn":true,"signedIn":true}})"},
      {"invalid UTF-8 in a known string", "{\"name\":\"\xFF\"}"},
      {"invalid UTF-8 in an unknown member", "{\"x\":[\"\xC0\xAF\"]}"},
      {"lone surrogate escape", R"({"name":"\ud800"})"},
      {"raw control character in a string", "{\"name\":\"a\tb\"}"},
      {"128 levels in an unknown member", "{\"deep\":" + nested_arrays(127) + "}"},
      {"128 levels in a kept member", "{\"extra\":" + nested_arrays(127) + "}"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh record, since a rejected document may already have filled some
    // fields.
    Sample s;
    const auto r = s.read(c.doc);
    // An accepted document is reported and skipped, because error() may only be called on a failed
    // result. The remaining cases still run.
    if (r) {
      ADD_FAILURE() << "accepted: " << c.why;
      continue;
    }
    EXPECT_FALSE(r.error().empty()) << c.why;
  }
}

TEST(StrictJson, ErrorTextNamesTheMember) {
  Sample s;
  // Errors found through the schema are compared in full. For malformed input only "parse error"
  // is looked for, since the rest is the JSON parser's own wording.
  EXPECT_EQ(s.read(R"({"name":"a","name":"b"})").error(), "duplicate member \"name\"");
  EXPECT_EQ(s.read(R"({"count":7.0})").error(), "member \"count\": expected an integer from 0 to 4294967295");
  EXPECT_NE(s.read("{\"flag\":tru}").error().find("parse error"), std::string::npos);
}

// A record read from arrays of records: as an object, or (where allowed) by position.
struct Pair {
  std::string left;
  // A default other than 0 shows when the second value is missing: ["b"] must give {"b", 9}.
  std::uint32_t right = 9;
  bool operator==(const Pair&) const = default;
};
// The order of the calls fixes the positions in the array form: in ["a", 2] the first value goes
// to left and the second to right. The schema points into p, so p must outlive it.
Schema pair_schema(Pair& p) {
  Schema s;
  s.member("left", p.left).member("right", p.right);
  return s;
}
// allow_array_form returns a reference to the temporary schema, which is copied into the result
// before the temporary ends.
Schema positional_pair_schema(Pair& p) { return pair_schema(p).allow_array_form(); }

TEST(StrictJson, ArraysOfRecords) {
  using Pairs = std::vector<Pair>;
  // In the first list below, the unknown "x" is dropped and the empty array fills nothing, so it
  // yields the plain defaults {"", 9}.
  auto positional = [](std::string_view doc) { return read_records<Pair>(doc, positional_pair_schema, "struct Pair"); };
  // Both forms in one list; every element starts from the defaults, whatever the one before held.
  EXPECT_EQ(positional(R"( [ {"right":1,"x":[{}]}, ["a", 2], ["b"], [], {"left":"c"} ] )"),
            (Pairs{{"", 1}, {"a", 2}, {"b", 9}, {"", 9}, {"c", 9}}));
  // An empty array is a success with no records, not an error.
  EXPECT_EQ(positional("[]"), Pairs{});

  // In the row with a bad element after good ones, two records have already been collected when 7
  // is met. The caller still gets only the error.
  const struct {
    const char* why;
    const char* doc;
  } rejected[] = {
      {"an object, not an array", R"({"left":"a"})"},
      {"null element", "[null]"},
      {"string element", R"(["a"])"},
      {"a value beyond the last member", R"([["a",1,2]])"},
      {"a value of the wrong type by position", R"([[1]])"},
      {"null by position", R"([[null]])"},
      {"a known member twice in one element", R"([{"left":"a","left":"b"}])"},
      {"a bad element after good ones", R"([{"left":"a"},["b"],7])"},
      {"text after the array", "[] x"},
      {"unclosed", R"([{"left":"a"})"},
  };
  for (const auto& c : rejected) EXPECT_FALSE(positional(c.doc)) << c.why;

  // Elements are counted from 0, so the second one is "element 1". The 2 is the number of members
  // in the schema, and the name is the text passed to read_records.
  EXPECT_EQ(positional("[{},[\"a\",1,2]]").error(), "element 1: more than 2 values for struct Pair");
  EXPECT_EQ(positional("[{},null]").error(), "element 1: expected struct Pair");
  // Without the array form only objects are records.
  EXPECT_EQ(read_records<Pair>(R"([["a"]])", pair_schema, "struct Pair").error(), "element 0: expected struct Pair");
}

}  // namespace
}  // namespace pk::json

namespace pk::json {
namespace {

TEST(StrictJson, NoRepeatedKeysAlsoRejectsAnUnknownKeyGivenTwiceInThatObject) {
  bool flag = false, present = false, inner = false;
  // Builds both schemas for each document. The bound variables live outside and keep their values
  // between reads, so only the outcome is checked.
  const auto read = [&](std::string_view doc, bool nested_strict) {
    Schema nested;
    nested.member("inner", inner);
    // The nested schema has its own switch, which the outer one's no_repeated_keys does not turn
    // on.
    if (nested_strict) nested.no_repeated_keys();
    Schema schema;
    schema.member("flag", flag).object("nested", present, std::move(nested)).no_repeated_keys();
    return read_object(doc, schema);
  };
  EXPECT_EQ(read(R"({"x":1,"flag":true,"x":2})", false).error(), "duplicate member \"x\"");
  EXPECT_TRUE(read(R"({"x":1,"y":1,"z":{"a":1,"a":2}})", false)) << "a dropped value's own keys may repeat";
  EXPECT_TRUE(read(R"({"nested":{"o":1,"o":2}})", false)) << "the nested schema keeps its default";
  // The same document as in the line before; only the nested schema's switch differs.
  EXPECT_FALSE(read(R"({"nested":{"o":1,"o":2}})", true));
  EXPECT_TRUE(read(R"({"nested":{"x":1},"x":2})", true)) << "each object counts its own keys";
}

}  // namespace
}  // namespace pk::json
