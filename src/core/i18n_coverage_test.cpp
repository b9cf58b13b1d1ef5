// Every Russian text that the shell's code passes to translate or translate_with as a string
// literal must have a non-empty entry, with the same placeholders, in both translation tables that
// ship with the back end (here: the demo back end's tables of the test fixtures).
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <set>

#include "core/i18n.h"
#include "core/utf8.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_paths.h"

namespace pk {
namespace {

namespace fs = std::filesystem;

// One translated call: the decoded text of its first argument, and the line, counted from 1, on
// which the function's name stands.
struct TranslatedLiteral {
  std::string text;
  int line = 0;
};

// ASCII only, so the bytes of a Cyrillic letter end a word. The scanner splits words with it, and
// placeholders uses it to accept names.
bool is_ident(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The C++ source scanner: finds translate( and translate_with( outside comments and literals and
// reads the string literal that is their first argument (adjacent literals joined). Escapes are
// decoded; an argument that is not a literal is not reported. `unreadable` collects the lines of
// literals the scanner could not decode.
class Scanner {
 public:
  // Only a view is kept: the source must stay alive until run returns. The results own their
  // strings.
  explicit Scanner(std::string_view src) : s_(src) {}

  // One pass from front to back. Comments and literals are consumed whole before words are looked
  // at, which is what hides a translate( written inside them. The position is not reset, so a
  // Scanner is good for a single run.
  std::vector<TranslatedLiteral> run(std::vector<int>* unreadable) {
    std::vector<TranslatedLiteral> out;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\n') {
        ++line_;
        ++i_;
      } else if (starts("//")) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (starts("/*")) {
        i_ += 2;
        while (i_ < s_.size() && !starts("*/")) step();
        i_ += 2;
      } else if (c == '"' || c == '\'' || starts("R\"")) {
        // A literal outside a translation call is read only to get past it. If that fails its line
        // is recorded, except for one in single quotes.
        std::string ignored;
        if (!read_literal(&ignored) && c != '\'') unreadable->push_back(line_);
      } else if (is_ident(c)) {
        // The word is taken to its full length before it is compared, so my_translate does not
        // match. A dot in front marks another object's method, while pk::translate passes.
        const std::size_t start = i_;
        while (i_ < s_.size() && is_ident(s_[i_])) ++i_;
        const std::string_view word = s_.substr(start, i_ - start);
        if ((word == "translate" || word == "translate_with") && (start == 0 || s_[start - 1] != '.')) {
          // Taken before white space is skipped, since the literal may begin on a later line than
          // the call.
          const int at = line_;
          skip_space();
          if (i_ < s_.size() && s_[i_] == '(') {
            ++i_;
            skip_space();
            std::string text;
            bool any = false, ok = true;
            // Each round reads one piece of a joined literal. When the argument is a variable the
            // loop does not run, any stays false, and nothing is reported.
            while (i_ < s_.size() && (s_[i_] == '"' || starts("R\"") || starts("u8\"") || starts("u8R\""))) {
              if (starts("u8")) i_ += 2;
              // The call stands to the left of && so that it is still made after an earlier piece
              // has failed.
              ok = read_literal(&text) && ok;
              any = true;
              skip_space();
            }
            if (any && ok) out.push_back({text, at});
            // A text with one undecodable piece goes to unreadable rather than out, so half a text
            // is never looked up in the tables.
            if (any && !ok) unreadable->push_back(at);
          }
        }
      } else {
        ++i_;
      }
    }
    return out;
  }

 private:
  // Near the end of the source substr returns a shorter piece, which compares unequal. i_ must not
  // be beyond the end here, because substr would throw.
  bool starts(std::string_view p) const { return s_.substr(i_, p.size()) == p; }
  // Moves one byte on and keeps line_ right where a newline may be passed.
  void step() {
    if (s_[i_] == '\n') ++line_;
    ++i_;
  }
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) step();
  }

  // Reads "…", '…' or R"delim(…)delim" at i_ and appends its decoded bytes.
  bool read_literal(std::string* out) {
    if (starts("R\"")) {
      i_ += 2;
      const auto open = s_.find('(', i_);
      if (open == std::string_view::npos) return false;
      // The closing mark repeats the delimiter: after R"SRC( the text runs up to )SRC followed by
      // a quote. Backslashes and plain quotes in between are ordinary characters.
      const std::string close = ")" + std::string(s_.substr(i_, open - i_)) + "\"";
      const auto end = s_.find(close, open);
      if (end == std::string_view::npos) return false;
      // Nothing is decoded in a raw literal, but its newlines still have to be counted for the
      // lines reported later.
      for (std::size_t k = open + 1; k < end; ++k) {
        if (s_[k] == '\n') ++line_;
        *out += s_[k];
      }
      i_ = end + close.size();
      return true;
    }
    // Only the same kind of quote closes the literal, so an apostrophe inside double quotes is
    // plain text.
    const char quote = s_[i_++];
    while (i_ < s_.size() && s_[i_] != quote) {
      // i_ stays on the newline, so the caller still counts it.
      if (s_[i_] == '\n') return false;
      if (s_[i_] != '\\') {
        *out += s_[i_++];
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case 'n': *out += '\n'; break;
        case 't': *out += '\t'; break;
        case 'r': *out += '\r'; break;
        case 'v': *out += '\v'; break;
        case 'f': *out += '\f'; break;
        case 'a': *out += '\a'; break;
        case 'b': *out += '\b'; break;
        case '0': *out += '\0'; break;
        case '\\': case '"': case '\'': case '?': *out += e; break;
        case 'x': {
          int v = 0, digits = 0;
          while (i_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[i_]))) {
            // Setting bit 0x20 turns an upper-case letter into lower case, so one formula serves
            // both: D gives 13, and \xD0 becomes 13 * 16 + 0 = 208.
            v = v * 16 + (std::isdigit(static_cast<unsigned char>(s_[i_])) ? s_[i_] - '0' : (s_[i_] | 0x20) - 'a' + 10);
            ++i_;
            ++digits;
          }
          // The escape takes every hex digit that follows, as C++ does, and must fit one byte:
          // \x41B would be 1051 and is refused.
          if (digits == 0 || v > 0xFF) return false;
          *out += static_cast<char>(v);
          break;
        }
        default:
          return false;  // \u and friends: not used for UI texts
      }
    }
    // The source ended before the closing quote.
    if (i_ >= s_.size()) return false;
    ++i_;
    return true;
  }

  // s_ is the whole source, i_ the offset of the next unread byte, and line_ the line reached so
  // far, which grows as newlines are passed.
  std::string_view s_;
  std::size_t i_ = 0;
  int line_ = 1;
};

// True at the first code point from U+0400 to U+052F, the Cyrillic block and its supplement.
// Undecodable bytes end the search with false; without that return a length of 0 would keep the
// loop in place.
bool has_cyrillic(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = decode_utf8_at(s, i, &cp);
    if (n == 0) return false;
    if (cp >= 0x400 && cp <= 0x52F) return true;
    i += n;
  }
  return false;
}

// The names in braces with their repeats, in no particular order: a translation may move a
// placeholder but not drop or double one. The search resumes one character after each opening
// brace, so "{{n}}" first yields "{n", which is not a word, and then n.
std::multiset<std::string> placeholders(std::string_view s) {
  std::multiset<std::string> names;
  for (std::size_t open = s.find('{'); open != std::string_view::npos; open = s.find('{', open + 1)) {
    const auto close = s.find('}', open);
    if (close == std::string_view::npos) break;
    const auto name = s.substr(open + 1, close - open - 1);
    bool word = !name.empty();
    for (char c : name) word = word && is_ident(c);
    if (word) names.emplace(name);
  }
  return names;
}

TEST(TranslatedTextScanner, FindsLiteralArguments) {
  const char* src = R"SRC(
    // translate("в комментарии") is not a call
    /* translate_with("и здесь нет", {}) */
    auto a = translate("Выйти");
    auto b = pk::translate_with("Доступна версия {v}",
                                {{"v", v}});
    auto c = translate(
        "Страница не отвечает. "
        "Нажмите \"Повторить\"\n");
    auto d = translate(name);
    auto e = my_translate("не наш вызов");
    auto f = obj.translate("метод другого класса");
    const char* g = "translate(\"внутри строки\")";
    auto h = translate(R"(Сырой "текст")");
  )SRC";
  std::vector<int> unreadable;
  const auto found = Scanner(src).run(&unreadable);
  EXPECT_TRUE(unreadable.empty());
  // These are the calls stored in a, b, c and h. The others have a variable as argument, another
  // function name, an object in front, or sit inside a string.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].text, "Выйти");
  EXPECT_EQ(found[0].line, 4);
  EXPECT_EQ(found[1].text, "Доступна версия {v}");
  EXPECT_EQ(found[2].text, "Страница не отвечает. Нажмите \"Повторить\"\n");
  EXPECT_EQ(found[2].line, 7);
  EXPECT_EQ(found[3].text, "Сырой \"текст\"");
  EXPECT_EQ(placeholders("Разобрано {p}% · {eta}, {}{ x}"), (std::multiset<std::string>{"eta", "p"}));
}

// Scans the sources under src, leaving out the tests, and looks each Cyrillic literal up in both
// tables. Failures do not stop the walk, so one run lists all the gaps it finds.
TEST(TranslatedTextScanner, EveryRussianTextHasBothTranslations) {
  const fs::path tables = pk::testing::fake_backend_app_dir() / "resources" / "i18n";
  const fs::path en_file = tables / "en.json", uk_file = tables / "uk.json";
  if (!fs::exists(en_file) || !fs::exists(uk_file))
    GTEST_SKIP() << "the translation tables are not there yet: expected " << en_file << " and " << uk_file
                 << " (the demo back end's resources/i18n)";
  const auto en = read_translation_table(en_file);
  const auto uk = read_translation_table(uk_file);
  ASSERT_TRUE(en) << en_file << " is not a JSON object of strings";
  ASSERT_TRUE(uk) << uk_file << " is not a JSON object of strings";

  std::size_t checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(pk::testing::source_dir() / "src")) {
    const fs::path& p = entry.path();
    const std::string name = p.filename().string();
    if (!entry.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".h")) continue;
    if (name.ends_with("_test.cpp")) continue;  // tests translate made-up texts on purpose
    std::vector<int> unreadable;
    for (const auto& lit : Scanner(pk::testing::read_text(p)).run(&unreadable)) {
      // A literal without Cyrillic needs no entry.
      if (!has_cyrillic(lit.text)) continue;
      ++checked;
      // Pointers keep the two tables from being copied for every literal. Each language is judged
      // by itself, so one text can fail twice.
      for (const auto& [code, table] : {std::pair{"en", &*en}, std::pair{"uk", &*uk}}) {
        const auto it = table->find(lit.text);
        if (it == table->end() || it->second.empty()) {
          ADD_FAILURE() << p << ":" << lit.line << ": no " << code << " text for \"" << lit.text << "\"";
        } else if (placeholders(it->second) != placeholders(lit.text)) {
          ADD_FAILURE() << p << ":" << lit.line << ": the " << code << " text \"" << it->second
                        << "\" has other placeholders than \"" << lit.text << "\"";
        }
      }
    }
    for (int line : unreadable) ADD_FAILURE() << p << ":" << line << ": a literal the scanner cannot read";
  }
  RecordProperty("checked_texts", static_cast<int>(checked));
}

}  // namespace
}  // namespace pk
