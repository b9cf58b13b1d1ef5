// The relay's request-head parser and the header checks: whatever a local client sends, a head
// that parses holds only fields that could be written out again unchanged.
#include <cstdint>

#include "check.h"
#include "relay/headers.h"
#include "relay/http_server.h"

using namespace pk;

// The input is used twice: first whole, as a candidate for the trimming, value and name checks,
// then as a request head. A head that parses has its method, target, version, fields and framing
// checked one by one. It is then rebuilt as text and parsed again, so the parser is compared with
// itself. Input that the parser refuses ends early, once its error text is found to be non-empty.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes_of(data, size);

  // The checks on their own, over the whole input.
  const std::string_view trimmed = relay::trim_ows(text);
  FUZZ_CHECK(trimmed.size() <= text.size());
  FUZZ_CHECK(trimmed.empty() || (trimmed.front() != ' ' && trimmed.front() != '\t' && trimmed.back() != ' ' &&
                                 trimmed.back() != '\t'));
  if (relay::is_valid_header_value(text)) {
    // The explicit length 3 keeps the NUL in the set; a view made from the bare literal would end
    // before it.
    FUZZ_CHECK(text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
  }
  if (relay::is_valid_header_name(text)) {
    FUZZ_CHECK(!text.empty() && text.find_first_of(":\r\n \t") == std::string_view::npos);
    FUZZ_CHECK(relay::equals_ignoring_ascii_case(text, relay::ascii_lowercase(text)));
  }

  const auto head = relay::parse_request_head(text);
  if (!head) {
    FUZZ_CHECK(!head.error().empty());
    return 0;
  }
  FUZZ_CHECK(relay::is_valid_header_name(head->method));
  FUZZ_CHECK(!head->target.empty() && head->target.find_first_of(" \r\n") == std::string::npos);
  FUZZ_CHECK(head->minor_version == 0 || head->minor_version == 1);
  for (const auto& h : head->headers) {
    FUZZ_CHECK(relay::is_valid_header_name(h.name));
    FUZZ_CHECK(relay::is_valid_header_value(h.value));
    FUZZ_CHECK(relay::trim_ows(h.value) == h.value);
    const auto found = relay::find_request_header(head->headers, relay::ascii_lowercase(h.name));
    FUZZ_CHECK(found.has_value());
  }
  switch (head->framing) {
    case relay::BodyFraming::kNone:
      FUZZ_CHECK(head->content_length == 0);
      break;
    case relay::BodyFraming::kLength:
      // A head with "Content-Length: 0" can therefore not come out as kLength; if it parses, it
      // has to be kNone.
      FUZZ_CHECK(head->content_length > 0);
      FUZZ_CHECK(relay::find_request_header(head->headers, "transfer-encoding") == std::nullopt);
      break;
    case relay::BodyFraming::kChunked:
      FUZZ_CHECK(relay::find_request_header(head->headers, "content-length") == std::nullopt);
      break;
  }
  if (head->minor_version == 0) FUZZ_CHECK(!head->expect_continue);

  // The head written out again in its canonical form parses to the same head.
  std::string again = head->method + " " + head->target + (head->minor_version == 0 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  // The text ends with the last field's line break and no empty line, so parse_request_head has to
  // take a head without that terminator.
  for (const auto& h : head->headers) again += h.name + ": " + h.value + "\r\n";
  const auto reparsed = relay::parse_request_head(again);
  FUZZ_CHECK(reparsed.has_value());
  FUZZ_CHECK(reparsed->method == head->method && reparsed->target == head->target);
  FUZZ_CHECK(reparsed->headers == head->headers);
  FUZZ_CHECK(reparsed->framing == head->framing && reparsed->content_length == head->content_length);
  FUZZ_CHECK(reparsed->expect_continue == head->expect_continue);
  return 0;
}
