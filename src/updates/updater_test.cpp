// The real updater against the loopback update server, through the relay's test network: the
// manifest's address, Host header and certificate name stay the real update host's.
#include "updates/updater.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "build_info.h"
#include "config/context.h"
#include "installer_test_support.h"
#include "platform/job.h"
#include "relay/test_network.h"
#include "updates/testing/fake_updater.h"

namespace pk::updates {
namespace {

// Runs the HTTPS updater against a local server that answers under the real update host's name.
// SetUp maps the host, a test serves its files and calls the updater, and the installers land in
// tmp_, where a test can see whether a failure left something behind.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override { map_host(kTlsDir / "ca.pem"); }
  void TearDown() override {
    server.release();
    // The test network is set outside the fixture, so it has to be cleared or it would still apply
    // to the next test.
    relay::set_test_network(std::nullopt);
  }

  // Sets the whole network anew. A test can call it again with another CA file to make the
  // server's certificate fail.
  void map_host(const std::filesystem::path& ca) {
    relay::set_test_network(relay::TestNetwork{.hosts = {{update_host(), server.port()}}, .ca_file = ca});
  }

  // Version 0.10.0 counts as the running one, so a manifest with 0.11.0 offers an update and one
  // with 0.10.0 does not. EXPECT does not end the test, hence value_or: a failure gives empty
  // settings instead of reading a value that is not there.
  UpdaterSettings settings() {
    auto s = updater_settings(test_program_context().plugins["updater"], "0.10.0");
    EXPECT_TRUE(s) << s.error();
    return s.value_or(UpdaterSettings{});
  }

  // Downloads the release and records what the callbacks saw.
  struct Seen {
    std::vector<std::uint64_t> pieces;
    std::vector<std::optional<std::uint64_t>> announced;
    int finished = 0;
    // The number of pieces seen when on_finish ran. If it equals the final number, no piece came
    // after the finish.
    std::size_t pieces_at_finish = 0;
  };
  // The failures as their texts, "unverified: " before those of a signature check.
  std::expected<InstallerFile, std::string> download(Updater& updater, const Release& release, Seen& seen,
                                                     const std::function<void()>& on_piece = {}) {
    // Records first and calls on_piece afterwards, so a test's hook sees a Seen that already holds
    // the current piece.
    auto got = updater.download(release, {.on_chunk =
                                          [&](std::uint64_t piece, std::optional<std::uint64_t> announced) {
                                            seen.pieces.push_back(piece);
                                            seen.announced.push_back(announced);
                                            if (on_piece) on_piece();
                                          },
                                      .on_finish =
                                          [&] {
                                            ++seen.finished;
                                            seen.pieces_at_finish = seen.pieces.size();
                                          }});
    if (got) return std::move(*got);
    // The flag becomes a prefix, so a table of cases can check the text and the kind of failure
    // with one string comparison.
    return std::unexpected((got.error().unverified ? "unverified: " : "") + got.error().text);
  }
  // Looks for folders as well as files: an installer's folder that stayed behind empty would also
  // count.
  bool tmp_is_empty() const { return std::filesystem::is_empty(tmp_.path()); }

  TmpdirForTest tmp_;  // where the installers are written
  fixtures::UpdateServer server{kTlsDir};
};

TEST_F(UpdaterTest, ChecksTheManifestOfTheConfiguredEndpoint) {
  const std::string sig = fixtures::minisign_sign("installer");
  server.serve(manifest_path(), {.body = fixtures::update_manifest("0.11.0", installer_key(), file_url("p-0.11.0"), sig,
                                                                    R"({"title":"Осень"})", "2026-05-01T12:00:00+03:00")});
  // Made through the factory and not from settings(), so the path from the configuration entry to
  // a working updater is covered too.
  auto updater = configured_updater_factory(test_program_context(), std::nullopt)();
  ASSERT_TRUE(updater) << updater.error();
  const auto release = (*updater)->check();
  ASSERT_TRUE(release) << release.error();
  // 12:00 at +03:00 is 09:00 UTC on 1 May 2026, which is 1777626000 seconds after the epoch;
  // ignoring the offset would give 10800 more.
  EXPECT_EQ(*release, (Release{.version = "0.11.0", .published = 1'777'626'000, .notes = R"({"title":"Осень"})",
                              .url = file_url("p-0.11.0"), .signature = sig}));

  const auto requests = server.requests();
  // Read before the second check below, which sends a request of its own.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/updates/latest.json");
  EXPECT_EQ(requests[0].header("Host"), update_host());
  EXPECT_EQ(requests[0].server_name, update_host());

  // The manifest now offers the running version itself. That is a success with an empty optional
  // and not an error, so the two are asserted separately.
  server.serve(manifest_path(), {.body = fixtures::update_manifest("0.10.0", installer_key(), file_url("p"), sig)});
  const auto none = (*updater)->check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
}

// Each case replaces the answer at the same path and asks the same updater again, so an earlier
// failure must not affect a later check.
TEST_F(UpdaterTest, CheckErrors) {
  const struct {
    const char* what;
    fixtures::ServedFile answer;
    std::string error;
  } cases[] = {
      {"a server error", {.status = 500, .body = "oops"}, "the update server answered 500"},
      {"a redirect is not followed", {.status = 302, .body = ""}, "the update server answered 302"},
      {"no manifest", {.status = 404}, "the update server answered 404"},
      {"a manifest that does not read", {.body = "<html>"}, "the update manifest does not read: "},
      {"a newer release for other machines only",
       {.body = fixtures::update_manifest("0.11.0", "linux-none", file_url("p"), "s")},
       "the update manifest has no installer for " + installer_key()},
  };
  auto updater = make_https_updater(settings());
  for (const auto& c : cases) {
    server.serve(manifest_path(), c.answer);
    const auto got = updater->check();
    ASSERT_FALSE(got) << c.what;
    // Only the start is compared, because the text for an unreadable manifest goes on with details
    // after the colon.
    EXPECT_TRUE(got.error().starts_with(c.error)) << c.what << ": " << got.error();
  }
  // One request for each case: an error is not retried, and the 302 does not lead to a second
  // request.
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST_F(UpdaterTest, CheckConnectionErrors) {
  server.serve(manifest_path(), {.body = "{}"});
  auto updater = make_https_updater(settings());
  // A certificate that the trusted CA did not sign.
  map_host(kTlsDir / "rogue.pem");
  // The handshake fails before a reply head arrives, so the text is "could not reach" and not an
  // answer's status.
  auto got = updater->check();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("could not reach the update server: ")) << got.error();
  // A host the network does not know.
  relay::set_test_network(relay::TestNetwork{.hosts = {}, .ca_file = kTlsDir / "ca.pem"});
  got = updater->check();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("could not reach the update server: ")) << got.error();
  // Neither attempt got as far as a request: with the wrong certificate the manifest's path was
  // not even sent.
  EXPECT_TRUE(server.requests().empty());
}

// Answers too large to hold end as soon as they pass their limit: the manifest's, the length the
// installer's reply announced, and the configured ceiling of an installer without one.
TEST_F(UpdaterTest, AnswersLargerThanTheirLimitEndThere) {
  UpdaterSettings s = settings();
  // Lowered to 1 MiB, so that a body of 3 MiB is enough to pass the ceiling.
  s.max_installer_bytes = 1024 * 1024;
  auto updater = make_https_updater(std::move(s));
  // One byte more than allowed. Without a Content-Length the updater cannot know this beforehand
  // and has to count the pieces; the last byte is the one that does not fit.
  server.serve(manifest_path(), {.body = std::string(kMaxManifestBytes + 1, ' '), .content_length = false,
                                 .piece = 256 * 1024});
  const auto checked = updater->check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "the manifest is larger than 4194304 bytes");

  const struct {
    const char* what;
    bool content_length;
  } cases[] = {{"announced", true}, {"not announced", false}};
  // Both cases give the same text by different ways. With a length, 3145728 is compared with
  // 1048576 at the first piece and nothing is written. Without one, pieces are written until the
  // next would pass the ceiling.
  for (const auto& c : cases) {
    server.serve("/files/big", {.body = std::string(3 * 1024 * 1024, 'x'), .content_length = c.content_length,
                                .piece = 64 * 1024});
    Seen seen;
    // The signature "s" is no real one, which does not matter here: the transfer fails before a
    // signature is looked at.
    const auto got = download(*updater, {.version = "0.11.0", .url = file_url("big"), .signature = "s"}, seen);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), "the installer is larger than 1048576 bytes") << c.what;
    EXPECT_TRUE(tmp_is_empty()) << c.what;
    std::uint64_t sum = 0;
    for (auto p : seen.pieces) sum += p;
    // An upper bound and not an exact sum, since the sizes in which the body arrives are not
    // fixed. on_chunk runs after the limit's test, so the piece that was refused is not in the
    // sum.
    EXPECT_LE(sum, 1024u * 1024u) << c.what;
    EXPECT_EQ(seen.finished, 0) << c.what;
  }
}

TEST_F(UpdaterTest, SlowAnswersEndAtTheTimeLimit) {
  const std::string body(64 * 1024, 'x');
  server.serve(manifest_path(), {.body = body, .piece = 1024, .hold = true});
  server.serve("/files/slow", {.body = body, .piece = 1024, .hold = true});
  // The limit must end an answer that has begun. The connection and its TLS handshake come first,
  // which on a busy machine in the sanitizer build can take longer than a limit that keeps the
  // test short: an answer that had not begun is tried again with twice the limit.
  for (std::chrono::seconds limit{2};; limit *= 2) {
    SCOPED_TRACE(limit.count());
    // Settings and updater are made anew in each round, because the updater takes its time limits
    // when it is built.
    UpdaterSettings s = settings();
    s.timings.check_total = limit;
    s.timings.download_total = limit;
    auto updater = make_https_updater(std::move(s));
    const auto checked = updater->check();
    ASSERT_FALSE(checked);
    Seen seen;
    const auto got = download(*updater, {.version = "0.11.0", .url = file_url("slow"), .signature = "s"}, seen);
    ASSERT_FALSE(got);
    EXPECT_EQ(seen.finished, 0);
    // "could not reach" means that no reply head came in time. Both requests must have got past
    // that point, or the round says nothing about an answer cut off midway.
    const bool begun = !checked.error().starts_with("could not reach ") && !got.error().starts_with("could not reach ");
    // The limits tried are 2, 4, 8 and 16 seconds. At 16 the round is judged whatever happened, so
    // the loop ends and a server that does not answer fails the test.
    if (!begun && limit < std::chrono::seconds(16)) continue;
    EXPECT_TRUE(checked.error().starts_with("the answer of the update server broke off: ")) << checked.error();
    EXPECT_TRUE(got.error().starts_with("the answer of the download server broke off: ")) << got.error();
    break;
  }
}

TEST_F(UpdaterTest, DownloadsAndVerifies) {
  // 13 is odd, so i * 13 % 256 takes each byte value once in every 256 bytes. The file therefore
  // holds zero bytes and line ends, which handling it as text could damage.
  std::string installer(300'000, '\0');
  for (std::size_t i = 0; i < installer.size(); ++i) installer[i] = static_cast<char>(i * 13 % 256);
  // The signed version and file name must match the release's version and the last segment of its
  // address, or the download would fail as unverified.
  const Release release{.version = "0.11.0", .url = file_url("p-0.11.0"),
                        .signature = fixtures::minisign_sign(installer, {.version = "0.11.0", .file_name = "p-0.11.0"})};
  for (const bool with_length : {true, false}) {
    server.serve("/files/p-0.11.0", {.body = installer, .content_length = with_length, .piece = 50'000});
    auto updater = make_https_updater(settings());
    Seen seen;
    // Each piece is in the installer's file once it has arrived: nothing waits in memory.
    std::vector<std::uint64_t> on_disk;
    // The hook runs inside on_chunk, while the download is still going on, so it measures the file
    // as it is after each piece.
    const auto got = download(*updater, release, seen, [&] {
      std::uint64_t size = 0;
      // Sums over the folders found, which works because there is just one: the installer of the
      // previous round went with got at the end of that round.
      for (const auto& folder : std::filesystem::directory_iterator(tmp_.path()))
        size += std::filesystem::file_size(folder.path() / "pelikord-installer");
      on_disk.push_back(size);
    });
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(pk::testing::read_text(got->path()), installer);
    EXPECT_EQ(got->size(), installer.size());
    EXPECT_EQ(got->path().parent_path().parent_path(), tmp_.path());
    EXPECT_TRUE(got->path().parent_path().filename().string().starts_with("pelikord-update-"));
    // Owner only, in numbers 0700, for the file and on the next line for its folder.
    EXPECT_EQ(std::filesystem::status(got->path()).permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(got->folder()).permissions(), std::filesystem::perms::owner_all);
    std::uint64_t arrived = 0;
    ASSERT_EQ(on_disk.size(), seen.pieces.size());
    for (std::size_t i = 0; i < seen.pieces.size(); ++i) {
      arrived += seen.pieces[i];
      // The file's size after piece i must be the running total: two pieces of 50000 must give
      // 50000 and then 100000.
      EXPECT_EQ(on_disk[i], arrived) << "piece " << i;
    }
    std::uint64_t sum = 0;
    for (auto p : seen.pieces) sum += p;
    EXPECT_EQ(sum, installer.size());
    // Without this, a body delivered in one piece would make the comparison of sizes above prove
    // little.
    EXPECT_GE(seen.pieces.size(), 2u);
    // The same announcement comes with each piece: 300000 when the reply has a length, and nothing
    // when it has none.
    for (const auto& a : seen.announced)
      EXPECT_EQ(a, with_length ? std::optional<std::uint64_t>(installer.size()) : std::nullopt);
    EXPECT_EQ(seen.finished, 1);
    EXPECT_EQ(seen.pieces_at_finish, seen.pieces.size());
  }
}

TEST_F(UpdaterTest, DownloadErrors) {
  const std::string installer = "#!/bin/sh\necho 0.11.0\n";
  const fixtures::SignOptions kSignedFor{.version = "0.11.0", .file_name = "p"};
  const struct {
    const char* what;
    fixtures::ServedFile answer;
    std::string signature;
    std::string error;
    // Whether on_finish is expected. It runs before the signature is checked, so the unverified
    // cases have it, while a reply such as 404 fails earlier and has not.
    bool finished;
  } cases[] = {
      {"tampered bytes", {.body = installer + "echo extra\n"}, fixtures::minisign_sign(installer, kSignedFor),
       "unverified: the signature does not match the file", true},
      {"signed by another key", {.body = installer},
       fixtures::minisign_sign(installer,
                               {.secret_key = fixtures::other_secret_key(), .version = "0.11.0", .file_name = "p"}),
       "unverified: the signature was made with another key", true},
      // A good signature of an older release, offered again as this one.
      {"signed for an older version", {.body = installer},
       fixtures::minisign_sign(installer, {.version = "0.0.1", .file_name = "p"}),
       "unverified: the signature's trusted comment does not name version 0.11.0", true},
      {"signed for another file", {.body = installer},
       fixtures::minisign_sign(installer, {.version = "0.11.0", .file_name = "p-0.0.1"}),
       "unverified: the signature's trusted comment does not name the file p", true},
      {"minisign's own comment", {.body = installer}, fixtures::minisign_sign(installer),
       "unverified: the signature's trusted comment does not name version 0.11.0", true},
      {"the version only as a prefix", {.body = installer},
       fixtures::minisign_sign(installer, {.trusted_comment = "file:p\tversion:0.11.0.1"}),
       "unverified: the signature's trusted comment does not name version 0.11.0", true},
      {"not found", {.status = 404, .body = "no"}, fixtures::minisign_sign(installer, kSignedFor),
       "the download server answered 404", false},
      {"a server error without a body", {.status = 503, .content_length = false},
       fixtures::minisign_sign(installer, kSignedFor), "the download server answered 503", false},
  };
  auto updater = make_https_updater(settings());
  for (const auto& c : cases) {
    server.serve("/files/p", c.answer);
    Seen seen;
    // The release stays the same apart from its signature, so the differing errors come from the
    // served answer and the signature alone.
    const auto got = download(*updater, {.version = "0.11.0", .url = file_url("p"), .signature = c.signature}, seen);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
    EXPECT_EQ(seen.finished, c.finished ? 1 : 0) << c.what;
    EXPECT_TRUE(tmp_is_empty()) << c.what << ": the installer's file goes with its failure";
  }
  Seen seen;
  // Refused before a folder is made or a request sent, so the release needs no signature and
  // nothing is served for it.
  const auto http = download(*updater, {.version = "0.11.0", .url = "http://" + update_host() + "/files/p"}, seen);
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error(), "the update's address is not an https address");
}

TEST(UpdaterSettings, FromTheConfiguration) {
  const auto entry = test_program_context().plugins["updater"];
  const auto s = updater_settings(entry, "0.10.0");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->endpoint.href(), config::updater_endpoint());
  // Compares the decoded keys, so the test covers the decoding of the configured text as well.
  EXPECT_EQ(s->key.key, decode_configured_key(config::updater_pubkey())->key);
  EXPECT_EQ(s->running_version, "0.10.0");
  EXPECT_EQ(s->install_mode, "passive");

  // Pins the default limits, which the other tests here either keep or replace by shorter ones.
  const UpdaterTimings t;
  EXPECT_EQ(t.check_connect, std::chrono::seconds(15));
  EXPECT_EQ(t.check_total, std::chrono::seconds(30));
  EXPECT_EQ(t.download_connect, std::chrono::seconds(20));
  EXPECT_EQ(t.download_total, std::chrono::hours(1));

  // Gives a copy of the working entry with one member changed, so each case fails for that member
  // alone.
  auto with = [&](const char* key, nlohmann::ordered_json value) {
    auto e = entry;
    // A discarded value stands for "remove the member". A null could not, since it would be a
    // member that is present with the wrong type.
    if (value.is_discarded()) e.erase(key);
    else e[key] = std::move(value);
    return e;
  };
  const nlohmann::ordered_json gone(nlohmann::ordered_json::value_t::discarded);
  // The cases separate what is missing from what is wrong. A missing or empty endpoint or key
  // means a build without an update server; a value that is there but does not fit gets a text of
  // its own, which points at the configuration.
  const struct {
    const char* what;
    nlohmann::ordered_json entry;
    std::string error;
  } cases[] = {
      {"an http endpoint", with("endpoints", {"http://updates.pelikord.example/updates/latest.json"}),
       "the updater's endpoint is not an https address"},
      {"no endpoints", with("endpoints", gone), "no update server configured"},
      {"an empty list", with("endpoints", nlohmann::ordered_json::array()), "no update server configured"},
      {"an endpoint that does not parse", with("endpoints", {"https://"}),
       "the updater's endpoint is not an https address"},
      {"no key", with("pubkey", gone), "no update server configured"},
      {"an empty key", with("pubkey", ""), "no update server configured"},
      {"a key that is no text", with("pubkey", 5), "the updater has no public key"},
      {"a key that is not Base64", with("pubkey", "RWRj!"), "the updater's public key does not read"},
      {"the key line instead of the file", with("pubkey", "RWRjSgyw7zY9iVsfmAEFcyVrcJx3jN4pl5E2MnfLHOPU2nJhUigDdWh2"),
       "the updater's public key does not read"},
  };
  for (const auto& c : cases) {
    const auto got = updater_settings(c.entry, "0.10.0");
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
  }
}

// The program as built here: no key from the tests is trusted, and without an update server of
// the build's own every check fails at once, before any request.
TEST(UpdaterSettings, TheBuildTrustsNoTestKeyAndWithoutAServerChecksNothing) {
  // Takes away the test's own update server, so that the context below is that of the build.
  config::set_test_update_server(std::nullopt);
  EXPECT_NE(std::string(build::kUpdatePubkeyFile), config::testing::test_update_server().pubkey_file);
  // A build that does have a server and a key ends here with only the comparison above, because
  // the rest holds for builds without them.
  if (std::string(build::kUpdateEndpoint).empty() || std::string(build::kUpdatePubkeyFile).empty()) {
    const auto factory = configured_updater_factory(config::build_context(), std::nullopt);
    const auto updater = factory();
    ASSERT_FALSE(updater);
    EXPECT_EQ(updater.error(), "no update server configured");
  }
}

// The real install, with TMPDIR pointing at a folder of the test's own.
class InstallTest : public ::testing::Test {
 protected:
  // No test network is set in this fixture: install works on a file that is already there and
  // sends no request.
  std::unique_ptr<Updater> updater() {
    auto s = updater_settings(test_program_context().plugins["updater"], "0.10.0");
    EXPECT_TRUE(s) << s.error();
    return make_https_updater(s.value_or(UpdaterSettings{}));
  }
  bool tmp_is_empty() const { return std::filesystem::is_empty(tmp_.path()); }

  pk::testing::TempDir out_;  // where the marker installer reports (made before TMPDIR moves)
  TmpdirForTest tmp_;
};

TEST_F(InstallTest, AFileThatDoesNotVerifyIsNotStartedAndGoesWithItsOwner) {
  // This installer would report into out_ if it ran, so the empty folder at the end shows that
  // none of the cases started it.
  const std::string installer = marker_installer(out_.path());
  const fixtures::SignOptions kSignedForP{.version = "0.11.0", .file_name = "p"};
  const struct {
    const char* what;
    std::string bytes;
    std::string signature;
    std::string error;
  } cases[] = {
      {"tampered", installer + "echo extra\n", fixtures::minisign_sign(installer, kSignedForP),
       "the signature does not match the file"},
      {"another key", installer,
       fixtures::minisign_sign(installer,
                               {.secret_key = fixtures::other_secret_key(), .version = "0.11.0", .file_name = "p"}),
       "the signature was made with another key"},
      {"no signature", installer, "", "the signature does not read"},
      {"an older release's signature", installer, fixtures::minisign_sign(installer, {.version = "0.0.1", .file_name = "p"}),
       "the signature's trusted comment does not name version 0.11.0"},
  };
  auto u = updater();
  for (const auto& c : cases) {
    {
      // The inner block ends the file's life before the folder is looked at; inside it, the
      // refused file would still be there.
      InstallerFile file = testing::installer_file(c.bytes);
      // The address is not fetched. Only its last segment counts, "p", which has to be the file
      // name in the trusted comment.
      const auto got = u->install({.version = "0.11.0", .url = "https://x/p", .signature = c.signature}, file);
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), c.error) << c.what;
    }
    EXPECT_TRUE(tmp_is_empty()) << c.what << ": the refused file goes with its owner";
  }
  EXPECT_TRUE(std::filesystem::is_empty(out_.path()));
}

TEST_F(InstallTest, ASignedInstallerStartsPassiveInAPrivateFolderOutsideTheJob) {
  const std::string installer = marker_installer(out_.path());
  std::filesystem::path folder;
  {
    InstallerFile file = testing::installer_file(installer);
    // Kept apart, because the folder is looked at after file has gone.
    folder = file.folder();
    const auto got = updater()->install(
        {.version = "0.11.0", .url = "https://x/p",
         .signature = fixtures::minisign_sign(installer, {.version = "0.11.0", .file_name = "p"})},
        file);
    ASSERT_TRUE(got) << got.error();
  }
  // Waited for after file is gone, so the installer's folder has to outlive its owner, which is
  // what keep in install is for.
  const std::string seen = wait_for_marker(out_.path());
  EXPECT_TRUE(std::filesystem::exists(folder / "pelikord-installer")) << "the installer runs from its folder";

  EXPECT_EQ(line_of(seen, "args"), "--passive");
  const std::filesystem::path self = line_of(seen, "self");
  // self is folder/file, so two steps up lead to the temporary folder.
  EXPECT_EQ(self.parent_path().parent_path(), tmp_.path());  // its own folder under TMPDIR
  EXPECT_EQ(line_of(seen, "cwd"), self.parent_path().string());
  EXPECT_EQ(line_of(seen, "modes"), "700 700") << "the file, then its folder";
  EXPECT_EQ(pk::testing::read_text(self), installer);
  // /proc/<pid>/stat: after the name in parentheses come state, ppid, process group and session.
  const std::string stat = line_of(seen, "stat");
  // The name can itself contain a closing parenthesis, so the split is at the last one; what
  // follows are plain fields separated by spaces.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string state;
  std::uint32_t ppid = 0, pgrp = 0, session = 0;  // ppid read only to reach the group
  fields >> state >> ppid >> pgrp >> session;
  const auto pid = static_cast<std::uint32_t>(std::stoul(line_of(seen, "pid")));
  // A process leads its session when the session's number is its own pid. The installer is then
  // cut loose from the test's session, and the next line shows the same for its process group.
  EXPECT_EQ(session, pid) << "a session leader";
  EXPECT_EQ(pgrp, pid);
  // The group must not be among those of the job, or ending the job could take the installer with
  // it.
  EXPECT_FALSE(platform::job_groups().contains(pgrp));
}

TEST_F(InstallTest, AnInstallerThatCannotStartLeavesNothingBehind) {
  // Properly signed, so it passes the signature and folder checks in install and fails at the
  // start itself, the last step before keep.
  const std::string not_a_program = "signed, but neither an ELF file nor a script";
  {
    InstallerFile file = testing::installer_file(not_a_program);
    const auto got = updater()->install(
        {.version = "0.11.0", .url = "https://x/p",
         .signature = fixtures::minisign_sign(not_a_program, {.version = "0.11.0", .file_name = "p"})},
        file);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "could not start the installer: Exec format error");
  }
  // keep was not reached, so the folder went with file at the end of the block.
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(InstallTest, FoldersOfEndedRunsAreRemovedAtTheNextStart) {
  // A process that has ended, and one that runs (this test's parent stands in for it).
  const pid_t ended = ::fork();
  // _exit leaves at once, without running the exit handlers and flushing the buffers that the
  // child copied from the test.
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  // Until it is waited for, an ended child still holds its pid and could pass for a running
  // process.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  // Three folders that differ in one thing each: left has the prefix and an ended pid, running has
  // a live pid, and other has the ended pid but a foreign prefix. Only the first may go.
  const auto left = tmp_.path() / ("pelikord-update-" + std::to_string(ended) + "-aB3dE9");
  const auto running = tmp_.path() / ("pelikord-update-" + std::to_string(::getppid()) + "-xY7zQ2");
  const auto other = tmp_.path() / ("other-" + std::to_string(ended) + "-aB3dE9");
  for (const auto& folder : {left, running, other}) {
    std::filesystem::create_directories(folder);
    pk::testing::write_text(folder / "pelikord-installer", "x");
  }
  remove_old_installer_folders();
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(running));
  EXPECT_TRUE(std::filesystem::exists(other));
}

// An installer cannot run from a temporary folder mounted without the right to start programs:
// that is said as such, and nothing is written there.
TEST_F(InstallTest, ATemporaryFolderWithoutTheRightToStartProgramsIsNamed) {
  // Mounting needs rights that a test run often lacks, so a failure skips the test instead of
  // failing it.
  if (::mount("tmpfs", tmp_.path().c_str(), "tmpfs", MS_NOEXEC, "size=4m,mode=0700") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  const std::string installer = marker_installer(out_.path());
  std::expected<void, std::string> got;
  {
    InstallerFile file = testing::installer_file(installer);
    // The installer is signed correctly, so the refusal can only come from the folder and not from
    // verify_release.
    got = updater()->install(
        {.version = "0.11.0", .url = "https://x/p",
         .signature = fixtures::minisign_sign(installer, {.version = "0.11.0", .file_name = "p"})},
        file);
  }
  // Read while the tmpfs is still mounted, since afterwards the path shows the folder underneath.
  // The asserts wait until after the unmount, because a failing ASSERT returns at once and would
  // leave the mount behind.
  const bool empty = tmp_is_empty();
  ::umount(tmp_.path().c_str());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the temporary folder " + tmp_.path().string() + " does not allow starting programs");
  EXPECT_TRUE(empty);
}

}  // namespace
}  // namespace pk::updates
