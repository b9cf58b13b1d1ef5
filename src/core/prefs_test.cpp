/*
 * Checks the preferences record in two layers. The Prefs tests work mostly on text: a record is
 * written as JSON, read back and compared, and malformed documents must be refused. The PrefsStore
 * tests work on real files in a temporary directory: load_prefs_store reads or falls back to
 * defaults, update_prefs changes the record in memory and saves it, and the files and the log are
 * then inspected. Load comes before any update, because what the load found decides whether the
 * first save moves the old file aside.
 */
#include "core/prefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "core/data_layout.h"
#include "platform/files.h"
#include "platform/testing/temp_dir.h"

namespace pk {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The defaults written out from the table of settings, not from the code.
constexpr std::string_view kDefaultsCompact =
    R"({"autostart":false,"menubarIcon":true,"dockBadge":true,"updates.check":true,"updates.install":false,)"
    R"("notify.deadlines":false,"notify.newItems":false,"notify.analysisDone":false,"notify.updates":false,)"
    R"("notify.briefingReady":false,"avatars.contacts":false,"notify.weekly":false,"notify.cleanup":false,)"
    R"("notify.followUp":false,"notify.followUpDays":5,"notify.remindDue":true,"notify.vip":false,)"
    R"("quiet.enabled":false,"quiet.from":"23:00","quiet.to":"07:00","lang":"","theme":""})";

// The pretty form of the 22 settings, left open on purpose: it ends with a comma and a newline and
// has no closing brace, so a test can append the members of the record that follow the settings.
// The order of the lines is part of what is compared.
constexpr std::string_view kDefaultSettingsLines =
    "{\n"
    "  \"autostart\": false,\n"
    "  \"menubarIcon\": true,\n"
    "  \"dockBadge\": true,\n"
    "  \"updates.check\": true,\n"
    "  \"updates.install\": false,\n"
    "  \"notify.deadlines\": false,\n"
    "  \"notify.newItems\": false,\n"
    "  \"notify.analysisDone\": false,\n"
    "  \"notify.updates\": false,\n"
    "  \"notify.briefingReady\": false,\n"
    "  \"avatars.contacts\": false,\n"
    "  \"notify.weekly\": false,\n"
    "  \"notify.cleanup\": false,\n"
    "  \"notify.followUp\": false,\n"
    "  \"notify.followUpDays\": 5,\n"
    "  \"notify.remindDue\": true,\n"
    "  \"notify.vip\": false,\n"
    "  \"quiet.enabled\": false,\n"
    "  \"quiet.from\": \"23:00\",\n"
    "  \"quiet.to\": \"07:00\",\n"
    "  \"lang\": \"\",\n"
    "  \"theme\": \"\",\n";

TEST(Prefs, DefaultsInBothForms) {
  const PrefsFile defaults;
  EXPECT_EQ(defaults.prefs, default_prefs());
  // The three versions are optionals, so this asks whether any is present, not whether its text is
  // empty. The expected text below shows that absent ones are left out instead of being written as
  // null.
  EXPECT_FALSE(defaults.last_seen_version || defaults.skipped_version || defaults.update_notified);
  EXPECT_EQ(prefs_to_json(default_prefs()), kDefaultsCompact);
  EXPECT_EQ(prefs_file_to_json(defaults),
            std::string(kDefaultSettingsLines) + "  \"notifyConsent\": false,\n  \"updateFailures\": 0\n}");

  PrefsFile full;
  full.last_seen_version = "0.9.1";
  full.skipped_version = "";  // an empty version is present, unlike an absent one
  full.update_notified = "1.0.0";
  full.notify_consent = true;
  // The largest 32-bit unsigned value. A writer that passed it through a signed 32-bit type would
  // print -1 here.
  full.update_failures = 4294967295u;
  EXPECT_EQ(prefs_file_to_json(full), std::string(kDefaultSettingsLines) +
                                          "  \"lastSeenVersion\": \"0.9.1\",\n"
                                          "  \"skippedVersion\": \"\",\n"
                                          "  \"updateNotified\": \"1.0.0\",\n"
                                          "  \"notifyConsent\": true,\n"
                                          "  \"updateFailures\": 4294967295\n"
                                          "}");
}

// Quotes, backslashes and control characters must be escaped, while DEL (0x7F) and non-ASCII
// letters go out as they are.
TEST(Prefs, TextEscapes) {
  Prefs p;
  p.lang = "a\"b\\c\td/é Привет\x7F";
  p.theme = std::string("\b\f\n\r\x01\x1F", 6);
  const auto json = prefs_to_json(p);
  // The DEL byte sits in an ordinary literal between two raw ones, because a raw string would take
  // \x7F as four characters.
  EXPECT_NE(json.find(R"("lang":"a\"b\\c\td/é Привет)"
                      "\x7F"
                      R"(")"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("theme":"\b\f\n\r\u0001\u001f"})"), std::string::npos) << json;
  // Bytes that are not UTF-8 cannot make the writer fail or the file unreadable.
  p.theme = "bad\xFF";
  // The lone byte 0xFF comes out as EF BF BD, the UTF-8 form of the replacement character U+FFFD.
  // The original byte is lost, but the setting remains readable.
  EXPECT_NE(prefs_to_json(p).find("\"theme\":\"bad\xEF\xBF\xBD\""), std::string::npos);
}

// The record is filled with values that differ from the defaults, so a member dropped by the
// writer or the reader shows up as a difference.
TEST(Prefs, FileFormReadsBack) {
  PrefsFile record;
  record.prefs.autostart = true;
  record.prefs.notify_follow_up_days = 14;
  record.prefs.quiet_from = "25:99";  // not a time of day: stored and read unchanged
  record.prefs.lang = "uk";
  record.prefs.theme = "тёмная \"x\"";
  record.last_seen_version = "1.2.3";
  record.update_failures = 2;
  // The newline is added because a saved file ends with one, so the reader has to accept white
  // space after the object.
  const auto back = prefs_file_from_json(prefs_file_to_json(record) + "\n");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, record);
}

TEST(Prefs, ReaderCases) {
  {
    const auto r = prefs_file_from_json(R"({"theme":"dark"})");
    ASSERT_TRUE(r);
    // Members missing from the document keep their defaults, so only theme differs from a fresh
    // record.
    PrefsFile expected;
    expected.prefs.theme = "dark";
    EXPECT_EQ(*r, expected);
  }
  {
    // Null counts as absent for an optional version. The unknown member appears twice with
    // different types and is still accepted, and the number after it shows that skipping the
    // nested value ends in the right place.
    const auto r = prefs_file_from_json(
        R"({"lastSeenVersion":null,"future":{"nested":[1,{"a":null}]},"future":1,"notify.followUpDays":7})");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->last_seen_version);
    EXPECT_EQ(r->prefs.notify_follow_up_days, 7u);
  }
  // Documents that must be refused as a whole. The number 7.0 fails although it equals an integer,
  // and skippedVersion fails on its second appearance although the first value was null: what
  // counts is that the key was seen, not that it left a value.
  const struct {
    const char* why;
    std::string doc;
  } rejected[] = {
      {"empty file", ""},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"lang null", R"({"lang":null})"},
      {"followUpDays 7.0", R"({"notify.followUpDays":7.0})"},
      {"updateFailures -1", R"({"updateFailures":-1})"},
      {"switch as a string", R"({"dockBadge":"true"})"},
      {"theme twice", R"({"theme":"dark","theme":"light"})"},
      {"skippedVersion twice", R"({"skippedVersion":null,"skippedVersion":"1"})"},
      {"text after the object", R"({"theme":"dark"} x)"},
  };
  for (const auto& c : rejected) EXPECT_FALSE(prefs_file_from_json(c.doc)) << c.why;
}

TEST(Prefs, TheJsonFilesAreSavedThroughASiblingWithTheExtensionJsonTmp) {
  // The one atomic save writes the temporary sibling first.
  const struct {
    const char* file;
    const char* sibling;
  } cases[] = {
      {kPrefsFile, "/d/app-prefs.json.tmp"},
      {kSystemJsonFile, "/d/system.json.tmp"},
      {kWindowStateFile, "/d/window-state.json.tmp"},
  };
  // The suffix is added to the full file name, not put in place of the extension, and the sibling
  // stays in the same folder. That keeps the final rename within one file system.
  for (const auto& c : cases) EXPECT_EQ(platform::temporary_sibling(fs::path("/d") / c.file), fs::path(c.sibling));
}

// Times are minutes since midnight. The default range runs from 23:00 (1380) to 07:00 (420) and so
// crosses midnight: 1410 and 419 are inside it, while 420 is outside because the end is exclusive.
TEST(Prefs, QuietHoursOfTheSettings) {
  Prefs p;
  EXPECT_FALSE(in_quiet_hours(p, 23 * 60 + 30));  // off by default
  p.quiet_enabled = true;
  EXPECT_TRUE(in_quiet_hours(p, 23 * 60 + 30));
  EXPECT_TRUE(in_quiet_hours(p, 6 * 60 + 59));
  EXPECT_FALSE(in_quiet_hours(p, 7 * 60));
  p.quiet_from = "7:00";
  EXPECT_FALSE(in_quiet_hours(p, 7 * 60));  // equal times are never quiet
}

// Loading at start, with and without a restored file beside app-prefs.json.
TEST(PrefsStore, LoadAdoptsOrDeletesTheRestoredFile) {
  // Two valid files with different themes, so the loaded theme tells which of them won.
  const std::string dark = R"({"theme":"dark"})", light = R"({"theme":"light"})";
  enum Restored { kNone, kFile, kFolder };
  const struct {
    const char* why;
    // No value means the main file is not created at all, which differs from creating an empty
    // one. The text <missing> in main_after is what read_text gives for a file that does not
    // exist.
    std::optional<std::string> main;
    Restored restored;
    std::string restored_text;
    std::string theme;       // of the loaded record
    std::string main_after;  // content of app-prefs.json afterwards
    bool restored_left;      // app-prefs.restored.json still there
  } cases[] = {
      {"no file: defaults, nothing written", std::nullopt, kNone, "", "", "<missing>", false},
      {"rejected file: defaults, file left as it is", "{\"theme\":", kNone, "", "", "{\"theme\":", false},
      {"valid restored file replaces the main file", light, kFile, dark, "dark", dark, false},
      {"valid restored file without a main file", std::nullopt, kFile, dark, "dark", dark, false},
      {"invalid restored file is deleted", light, kFile, R"({"theme":null})", "light", light, false},
      {"restored folder is left alone", light, kFolder, "", "light", light, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh directory for each case, so no file left by one case can decide the next.
    TempDir dir;
    const auto main_path = dir.path() / "app-prefs.json";
    const auto restored_path = dir.path() / "app-prefs.restored.json";
    if (c.main) write_text(main_path, *c.main);
    if (c.restored == kFile) write_text(restored_path, c.restored_text);
    // The inner folder makes it non-empty, so a plain, non-recursive delete could not remove it.
    // The case expects the load to ignore it and use the main file.
    if (c.restored == kFolder) fs::create_directories(restored_path / "inner");

    const PrefsStore store = load_prefs_store(DataLayout(dir.path()), make_log(DataLayout(dir.path())));
    EXPECT_EQ(store.path(), main_path);
    EXPECT_EQ(prefs_snapshot(store).theme, c.theme);
    // Loading alone must not rewrite the main file; its content changes only when a valid restored
    // file takes its place.
    EXPECT_EQ(read_text(main_path), c.main_after);
    EXPECT_EQ(fs::exists(restored_path), c.restored_left);
    EXPECT_FALSE(fs::exists(dir.path() / "app-prefs.json.tmp"));
  }
}

// A file that cannot be read is moved aside, byte for byte, by the first save; one that reads is not.
TEST(PrefsStore, FirstSaveMovesAnUnreadableFileAside) {
  // The first six rows cannot be read, each for a different reason; the last one is the control.
  // The oversized row is well-formed JSON, so only its length can make it fail.
  const struct {
    const char* why;
    std::string bytes;
    std::string reason;  // part of the logged reason; empty for a file that reads
  } cases[] = {
      {"trailing comma", "{\"theme\": \"dark\",}", "parse error"},
      {"mistyped member", "{\"menubarIcon\": \"no\"}", "menubarIcon"},
      {"member twice", "{\"theme\": \"dark\", \"theme\": \"light\"}", "theme"},
      {"not UTF-8", "{\"lang\": \"\xff\xfe\"}", "UTF-8"},
      {"empty", "", "end of the input"},
      {"over the read limit", R"({"theme":"dark","x":")" + std::string(kMaxPrefsFileBytes, 'x') + "\"}",
       "larger than the limit"},
      {"valid", "{\"theme\": \"dark\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    // Created beforehand so that a log line has a place to go. In the valid case the log file must
    // still be missing, which shows that nothing was logged.
    fs::create_directories(dir.path() / "log");
    const auto main_path = dir.path() / "app-prefs.json";
    const auto aside = dir.path() / "app-prefs.json.unreadable";
    // An older file already occupies the aside name. It must be replaced when the current file is
    // unreadable and stay untouched when the current file reads.
    write_text(aside, "an older unreadable file");
    write_text(main_path, c.bytes);

    PrefsStore store = load_prefs_store(DataLayout(dir.path()), make_log(DataLayout(dir.path())));
    std::vector<fs::path> told;
    // Registered after the load and still in time, since the move happens in the first save and
    // not while loading.
    store.set_kept_aside_listener([&](const fs::path& kept) { told.push_back(kept); });
    EXPECT_EQ(read_text(main_path), c.bytes) << "nothing is written before the first save";
    ASSERT_TRUE(update_prefs(store, [](PrefsFile& f) { f.last_seen_version = "0.10.0"; }));
    // The second save finds the file written by the first. It must not move that one aside as
    // well, or the user's original bytes would be overwritten.
    ASSERT_TRUE(update_prefs(store, [](PrefsFile& f) { f.notify_consent = true; }));
    // The listener hears of the move once, with the new place; of a file that reads, never.
    EXPECT_EQ(told, c.reason.empty() ? std::vector<fs::path>{} : std::vector<fs::path>{aside});

    const auto saved = prefs_file_from_json(read_text(main_path));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->last_seen_version, "0.10.0");
    const std::string log = read_text(dir.path() / "log" / "desktop.log");
    if (c.reason.empty()) {
      EXPECT_EQ(saved->prefs.theme, "dark");
      EXPECT_EQ(read_text(aside), "an older unreadable file");
      EXPECT_EQ(log, "<missing>");
      continue;
    }
    // A rejected file contributes nothing, not even members that stood before the error: in the
    // row with theme twice, the first value dark is not kept.
    EXPECT_EQ(saved->prefs, default_prefs());
    EXPECT_EQ(read_text(aside), c.bytes);
    // Two saves, one line: the move is logged once.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("app-prefs.json.unreadable"), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
  }
}

// The two updates touch different fields. The second save must write the first change too, because
// an update works on the whole record held in memory.
TEST(PrefsStore, UpdateSavesTheWholeRecord) {
  TempDir dir;
  PrefsStore store = load_prefs_store(DataLayout(dir.path()), make_log(DataLayout(dir.path())));
  ASSERT_TRUE(update_prefs(store, [](PrefsFile& f) { f.prefs.theme = "dark"; }));
  ASSERT_TRUE(update_prefs(store, [](PrefsFile& f) { f.last_seen_version = "0.10.0"; }));
  PrefsFile expected;
  expected.prefs.theme = "dark";
  expected.last_seen_version = "0.10.0";
  EXPECT_EQ(prefs_file_snapshot(store), expected);
  const auto text = read_text(store.path());
  EXPECT_EQ(text, prefs_file_to_json(expected) + "\n");
  // Newlines in the pretty form: 1 for the opening brace, 22 for the settings, 1 for
  // lastSeenVersion, 2 for notifyConsent and updateFailures, and 1 after the closing brace, 27 in
  // all. The two absent versions add no line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 22 + 1 + 2 + 1);
  EXPECT_FALSE(fs::exists(platform::temporary_sibling(store.path())));
}

TEST(PrefsStore, FailedSaveKeepsTheChangeAndTheOldFileAndIsLogged) {
  {
    // A folder left where the temporary file goes is cleared: it fails no save.
    TempDir dir;
    fs::create_directories(dir.path() / "log");
    // Non-empty, so clearing it takes a recursive delete.
    fs::create_directories(dir.path() / "app-prefs.json.tmp" / "inner");
    PrefsStore store = load_prefs_store(DataLayout(dir.path()), make_log(DataLayout(dir.path())));
    ASSERT_TRUE(update_prefs(store, [](PrefsFile& f) { f.prefs.lang = "en"; }));
    EXPECT_EQ(prefs_file_from_json(read_text(store.path()))->prefs.lang, "en");
    EXPECT_FALSE(fs::exists(dir.path() / "app-prefs.json.tmp"));
  }
  {
    const char* blocked = "app-prefs.json";
    TempDir dir;
    fs::create_directories(dir.path() / "log");
    PrefsStore store = load_prefs_store(DataLayout(dir.path()), make_log(DataLayout(dir.path())));
    ASSERT_TRUE(update_prefs(store, [](PrefsFile& f) { f.prefs.lang = "en"; }));

    // A folder where the file itself should go: the rename fails.
    fs::remove(dir.path() / blocked);
    // A rename cannot put a regular file over a directory, so the save fails at its last step,
    // after the temporary file has been written.
    fs::create_directories(dir.path() / blocked);
    const auto failed = update_prefs(store, [](PrefsFile& f) { f.update_failures += 1; });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Is a directory");
    EXPECT_EQ(prefs_file_snapshot(store).update_failures, 1u);  // kept in memory
    // A failed save cleans up its temporary file.
    EXPECT_FALSE(fs::exists(dir.path() / "app-prefs.json.tmp"));
    const std::string log = read_text(dir.path() / "log" / "desktop.log");
    // The comparison starts after the first space, which drops the variable start of the line. It
    // runs to the end of the log, so it also proves that the failure left exactly one line.
    EXPECT_EQ(log.substr(log.find(' ') + 1), "prefs: app-prefs.json не сохранён (Is a directory)\n");

    fs::remove_all(dir.path() / blocked);
    // Changes only notify_consent; the failure count checked below can reach the file only from
    // the record in memory.
    ASSERT_TRUE(update_prefs(store, [](PrefsFile& f) { f.notify_consent = true; }));
    const auto saved = prefs_file_from_json(read_text(store.path()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->update_failures, 1u);  // the next good save writes the earlier change too
    EXPECT_TRUE(saved->notify_consent);
    EXPECT_EQ(saved->prefs.lang, "en");
  }
}

TEST(PrefsStore, WhatIsNoReadableFileGivesTheDefaults) {
  // None of these may block or read without end; each is a file that cannot be read.
  const std::function<void(const fs::path&)> makers[] = {
      [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
      [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
      [](const fs::path& p) { fs::create_directories(p); },
      [](const fs::path& p) { write_text(p, R"({"theme":"dark","x":")" + std::string(kMaxPrefsFileBytes, 'x') + "\"}"); },
  };
  for (const auto& make : makers) {
    TempDir dir;
    // Both names are tried, since the load looks at the restored file as well as the main one.
    for (const char* name : {"app-prefs.json", "app-prefs.restored.json"}) {
      SCOPED_TRACE(name);
      make(dir.path() / name);
      const PrefsStore store = load_prefs_store(DataLayout(dir.path()), make_log(DataLayout(dir.path())));
      EXPECT_EQ(prefs_file_snapshot(store), PrefsFile{});
      // Removed before the next name, so that each is tested alone. For the symbolic link this
      // deletes the link and not its target.
      fs::remove_all(dir.path() / name);
    }
  }
}

}  // namespace
}  // namespace pk
