/*
 * Checks the context that build_context() returns, above all its updater entry. The configured
 * update server is shared by the whole process and outlives a test, so the tests whose results
 * depend on it set or clear it first.
 */
#include "config/context.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include "build_info.h"
#include "config/testing/test_update_server.h"

namespace pk::config {
namespace {

TEST(BuildContext, Version) {
  const AppContext c = build_context();
  // The version is spelled out here, so it has to be changed together with the build's.
  EXPECT_EQ(c.version, "0.10.0");
}

TEST(BuildContext, ExactlyTwoPluginEntries) {
  testing::use_test_update_server();
  const AppContext c = build_context();
  ASSERT_EQ(c.plugins.size(), 2u);
  // ordered_json iterates in insertion order, so walking the entries also checks their order.
  auto it = c.plugins.begin();
  EXPECT_EQ(it.key(), "deep-link");
  EXPECT_EQ(it.value().dump(), R"({"desktop":{"schemes":["pelikord"]}})");
  ++it;
  EXPECT_EQ(it.key(), "updater");
  const auto& u = it.value();
  ASSERT_EQ(u.size(), 3u);
  std::vector<std::string> keys;
  for (auto k = u.begin(); k != u.end(); ++k) keys.push_back(k.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  ASSERT_EQ(u["endpoints"].size(), 1u);
  const std::string endpoint = u["endpoints"][0];
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_TRUE(endpoint.ends_with("/updates/latest.json"));
  EXPECT_EQ(u["windows"].dump(), R"({"installMode":"passive"})");
}

TEST(BuildContext, PubkeyIsTheBase64OfATwoLineMinisignKeyFile) {
  testing::use_test_update_server();
  const std::string key = updater_pubkey();
  // 152 characters are 38 groups of four, which stand for a key file of 112 to 114 bytes.
  EXPECT_EQ(key.size(), 152u);
  // Base64 shrinks when decoded, so a buffer of the encoded length is large enough; len then gives
  // the real size.
  std::string decoded(key.size(), '\0');
  std::size_t len = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), key.c_str(),
                              key.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  decoded.resize(len);
  EXPECT_EQ(decoded, testing::test_update_server().pubkey_file);
  EXPECT_EQ(decoded.rfind("untrusted comment: ", 0), 0u);
  const auto nl = decoded.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(decoded.substr(nl + 1, 2), "RW");  // Ed25519 key line
}

// Without an update server of the build's own the updater entry lists no endpoint and no key.
TEST(BuildContext, ABuildWithoutAnUpdateServerListsNoEndpointAndNoKey) {
  // Clears the override that an earlier test in the same process may have left.
  set_test_update_server(std::nullopt);
  const auto u = build_context().plugins["updater"];
  // The expected values follow the build's constants, so the test also holds in a build that names
  // a server.
  EXPECT_EQ(u["endpoints"].size(), std::string(build::kUpdateEndpoint).empty() ? 0u : 1u);
  EXPECT_EQ(u["pubkey"].get<std::string>().empty(), std::string(build::kUpdatePubkeyFile).empty());
  EXPECT_EQ(u["windows"].dump(), R"({"installMode":"passive"})");
}

}  // namespace
}  // namespace pk::config
