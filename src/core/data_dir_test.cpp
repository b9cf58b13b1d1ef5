/*
 * Runs the choice of the data directory, the move of old data and the path helpers on real folders
 * below a temporary root, with the environment supplied as a map. Each row of the large table gets
 * its own Machine: the row arranges files and variables, places() takes a snapshot of them, the
 * resolver runs on it, and the result and then the disk are compared. Arranging must therefore
 * come before places(). The smaller tests call the helpers directly, several of them on paths that
 * do not exist, since those helpers only compare names.
 */
#include "core/data_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "platform/testing/temp_dir.h"

namespace pk {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A machine in a temporary folder: the program's folder, HOME, the XDG folders and a working folder.
struct Machine {
  // Must stay the first member: the initializers of exe_dir and env below call root.path(), and
  // members are initialized in the order of declaration.
  TempDir root;
  // Optional so that a row can reset it. data() and mark_data() dereference it and must not be
  // called after that.
  std::optional<fs::path> exe_dir = root.path() / "app";
  // All three point below the root, so a fallback to the per-user folder lands in the temporary
  // tree and not in the home of whoever runs the tests.
  std::map<std::string, std::string> env{{"HOME", (root.path() / "home").string()},
                                         {"XDG_DATA_HOME", (root.path() / "xdg-data").string()},
                                         {"XDG_CACHE_HOME", (root.path() / "xdg-cache").string()}};

  fs::path data() const { return *exe_dir / "data"; }
  // The last name has to equal the identifier that places() passes, because the resolver joins
  // that identifier to the XDG folder; the same holds for local().
  fs::path per_user() const { return root.path() / "xdg-data" / "app.pelikord.desktop"; }
  fs::path local() const { return root.path() / "xdg-cache" / "app.pelikord.desktop"; }
  // The text differs from the real marker on purpose: adoption asks only whether the marker file
  // exists, and a rewrite can then be told from a marker left alone.
  void mark_data() const { write_text(data() / ".pelikord", "old marker"); }

  DataDirPlaces places() const {
    // The lookup owns this copy, so later changes to env do not reach places already handed out.
    auto vars = env;
    return DataDirPlaces{exe_dir,
                         [vars](const std::string& name) -> std::optional<std::string> {
                           const auto it = vars.find(name);
                           if (it == vars.end()) return std::nullopt;
                           return it->second;
                         },
                         root.path() / "cwd",
                         "app.pelikord.desktop"};
  }
};

// Spelled out here instead of using kDataMarkerText, so that a change to that constant fails the
// tests.
const std::string kMarker = "Pelikord: data of the app installed next to this folder\n";

TEST(ResolveDataDir, Cases) {
  struct Case {
    const char* name;
    // Runs before places() is taken, so what it does to env and exe_dir reaches the resolver.
    std::function<void(Machine&)> arrange;
    // The folder chosen, or the error expected.
    std::function<fs::path(const Machine&)> dir;
    // A row sets either dir or error and gives nullptr for the other. The loop tests dir first, so
    // error is called only when dir is empty.
    std::function<std::string(const Machine&)> error;
    // Compared only in rows that expect a folder; rows expecting an error pass it just to reach
    // the fields after it.
    bool no_database_yet = true;
    // The default does nothing, so the loop can call check without testing it.
    std::function<void(Machine&)> check = [](Machine&) {};
    // The folder an error names apart from its reason: the one that was chosen but cannot be used.
    std::function<std::optional<fs::path>(const Machine&)> unusable = [](const Machine&) { return std::nullopt; };
  };
  // Rows are filled by position: name, arrange, dir, error, no_database_yet, check, unusable.
  // Fields left off at the end keep their defaults, so a new field belongs at the end.
  const Case cases[] = {
      {"no data folder: it is created, marked and used", [](Machine& m) { fs::create_directories(*m.exe_dir); },
       [](const Machine& m) { return m.data(); }, nullptr, true,
       [](Machine& m) {
         EXPECT_EQ(read_text(m.data() / ".pelikord"), kMarker);
         EXPECT_TRUE(fs::is_directory(m.data() / "log"));
         // The move only works out the per-user path and looks for a database there; it creates
         // nothing.
         EXPECT_FALSE(fs::exists(m.per_user()));
       }},
      {"override set but empty behaves as unset", [](Machine& m) { m.env[kDataDirOverrideVariable] = ""; },
       [](const Machine& m) { return m.data(); }},
      {"relative override is made absolute against the working folder and created with its parents",
       [](Machine& m) { m.env[kDataDirOverrideVariable] = "runs/isolated"; },
       [](const Machine& m) { return m.root.path() / "cwd" / "runs" / "isolated"; }, nullptr, true,
       [](Machine& m) {
         EXPECT_TRUE(fs::is_directory(m.root.path() / "cwd" / "runs" / "isolated" / "log"));
         EXPECT_FALSE(fs::exists(m.data()));  // no marker, nothing moved
       }},
      {"absolute override is used as it stands, holding a database",
       [](Machine& m) {
         m.env[kDataDirOverrideVariable] = (m.root.path() / "iso").string();
         write_text(m.root.path() / "iso" / "pelikord.sqlite", "db");
         // An adopted `data` folder would have pulled this database in. The override is taken
         // before adoption is tried, so the file must survive.
         write_text(m.per_user() / "pelikord.sqlite", "old");
       },
       [](const Machine& m) { return m.root.path() / "iso"; }, nullptr, false,
       [](Machine& m) { EXPECT_EQ(read_text(m.per_user() / "pelikord.sqlite"), "old"); }},
      {"override named PeliKord is refused before the log folder is made",
       [](Machine& m) { m.env[kDataDirOverrideVariable] = (m.root.path() / "x" / "PeliKord").string(); }, nullptr,
       [](const Machine& m) {
         return "отказ: " + (m.root.path() / "x" / "PeliKord").string() + " совпадает с каталогом установки launchd";
       },
       true, [](Machine& m) { EXPECT_FALSE(fs::exists(m.root.path() / "x")); }},
      {"override whose name lower-cases to pelikord through the Kelvin sign is refused",
       [](Machine& m) { m.env[kDataDirOverrideVariable] = (m.root.path() / "PELI\xE2\x84\xAAORD/").string(); }, nullptr,
       [](const Machine& m) {
         // The slash stays in the message because the folder is printed as given, while the name
         // test drops the empty component behind it. The three bytes of the sign become "k", and
         // the other letters are lowered to give "pelikord".
         return "отказ: " + (m.root.path() / "PELI\xE2\x84\xAAORD/").string() +
                " совпадает с каталогом установки launchd";
       }},
      {"data folder under HOME's launchd folder (through a link) is refused",
       [](Machine& m) {
         // The folder has to exist: the comparison needs the canonical form of both paths and is
         // skipped when either cannot be resolved.
         fs::create_directories(m.root.path() / "home" / "Library" / "Application Support" / "pelikord");
         fs::create_directory_symlink(m.root.path() / "home" / "Library" / "Application Support" / "pelikord",
                                      m.root.path() / "iso");
         // The last name is "iso", so the name test lets it pass; only the comparison with links
         // resolved catches it.
         m.env[kDataDirOverrideVariable] = (m.root.path() / "iso").string();
       },
       nullptr,
       [](const Machine& m) {
         // The message names the resolved folder and not the link, so the expected text goes
         // through fs::canonical too.
         return "отказ: " +
                fs::canonical(m.root.path() / "home" / "Library" / "Application Support" / "pelikord").string() +
                " — каталог установки launchd";
       }},
      {"log folder that cannot be made gives the system's text and the folder",
       [](Machine& m) {
         // No folder can be created below a plain file, so making `log` fails. The reason is the
         // bare system message, and the path travels separately in the error's folder.
         write_text(m.root.path() / "plain-file", "x");
         m.env[kDataDirOverrideVariable] = (m.root.path() / "plain-file").string();
       },
       nullptr,
       [](const Machine&) { return std::string("Not a directory"); }, true, [](Machine&) {},
       [](const Machine& m) { return m.root.path() / "plain-file"; }},
      {"empty data folder is adopted and marked", [](Machine& m) { fs::create_directories(m.data()); },
       [](const Machine& m) { return m.data(); }, nullptr, true,
       [](Machine& m) { EXPECT_EQ(read_text(m.data() / ".pelikord"), kMarker); }},
      {"marked data folder holding data is used and its marker rewritten",
       [](Machine& m) {
         m.mark_data();
         // Without the marker this file would make the folder non-empty and send the run to the
         // per-user folder.
         write_text(m.data() / "pelikord.sqlite", "db");
       },
       [](const Machine& m) { return m.data(); }, nullptr, false,
       [](Machine& m) { EXPECT_EQ(read_text(m.data() / ".pelikord"), kMarker); }},
      {"unmarked data folder with a file: the per-user folder",
       [](Machine& m) { write_text(m.data() / "notes.txt", "mine"); }, [](const Machine& m) { return m.per_user(); },
       nullptr, true,
       [](Machine& m) {
         // The refusal comes before the marker is written, so a folder that belongs to someone
         // else is not claimed.
         EXPECT_FALSE(fs::exists(m.data() / ".pelikord"));
         EXPECT_TRUE(fs::is_directory(m.per_user() / "log"));
       }},
      {"a file named data: the per-user folder", [](Machine& m) { write_text(m.data(), "not a folder"); },
       [](const Machine& m) { return m.per_user(); }, nullptr, true,
       [](Machine& m) { EXPECT_EQ(read_text(m.data()), "not a folder"); }},
      {"a .pelikord folder is no marker: the per-user folder",
       [](Machine& m) { fs::create_directories(m.data() / ".pelikord"); },
       [](const Machine& m) { return m.per_user(); }, nullptr, true,
       [](Machine& m) { EXPECT_TRUE(fs::is_directory(m.data() / ".pelikord")); }},
      {"executable folder unknown: the per-user folder", [](Machine& m) { m.exe_dir.reset(); },
       [](const Machine& m) { return m.per_user(); }},
      {"old data moves: copied, model manifest rebased, both per-user folders removed",
       [](Machine& m) {
         fs::create_directories(m.data());
         write_text(m.per_user() / "pelikord.sqlite", "db");
         write_text(m.per_user() / "themes" / "xmas.png", "png");
         // "version" stands before "exe" here and after it in the expected result: the parsed
         // object keeps its keys sorted, so the rewrite changes the order.
         write_text(m.per_user() / "ollama" / "current.json",
                    R"({"version":"0.5","exe":")" + (m.per_user() / "ollama" / "bin" / "ollama").string() + R"("})");
         // Cache content is not copied anywhere; the folder is deleted once the move has
         // succeeded.
         write_text(m.local() / "webcache", "c");
       },
       [](const Machine& m) { return m.data(); }, nullptr, false,
       [](Machine& m) {
         EXPECT_EQ(read_text(m.data() / "pelikord.sqlite"), "db");
         EXPECT_EQ(read_text(m.data() / "themes" / "xmas.png"), "png");
         EXPECT_EQ(read_text(m.data() / "ollama" / "current.json"),
                   R"({"exe":")" + (m.data() / "ollama" / "bin" / "ollama").string() + R"(","version":"0.5"})");
         EXPECT_FALSE(fs::exists(m.per_user()));
         EXPECT_FALSE(fs::exists(m.local()));
       }},
      {"both hold a database: nothing is copied or removed",
       [](Machine& m) {
         m.mark_data();
         write_text(m.data() / "pelikord.sqlite", "new");
         write_text(m.per_user() / "pelikord.sqlite", "old");
         // Only the old folder has this file, so a copy that ran by mistake would show up as
         // `extra` in the `data` folder.
         write_text(m.per_user() / "extra", "x");
       },
       [](const Machine& m) { return m.data(); }, nullptr, false,
       [](Machine& m) {
         EXPECT_EQ(read_text(m.data() / "pelikord.sqlite"), "new");
         EXPECT_FALSE(fs::exists(m.data() / "extra"));
         EXPECT_EQ(read_text(m.per_user() / "pelikord.sqlite"), "old");
       }},
      {"per-user files without a database: nothing is copied or removed",
       [](Machine& m) {
         fs::create_directories(m.data());
         write_text(m.per_user() / "extra", "x");
       },
       [](const Machine& m) { return m.data(); }, nullptr, true,
       [](Machine& m) {
         EXPECT_FALSE(fs::exists(m.data() / "extra"));
         EXPECT_EQ(read_text(m.per_user() / "extra"), "x");
       }},
      {"a failed copy uses the per-user folder and leaves no database behind; the next start moves",
       [](Machine& m) {
         // The marker is needed to get as far as the copy: the folder zz-last below would
         // otherwise make `data` non-empty and unmarked, and it would be refused earlier.
         m.mark_data();
         write_text(m.per_user() / "pelikord.sqlite", "db");
         // Entries are copied in name order, so pelikord.sqlite is already in `data` when this one
         // fails. That is the state in which the partial database has to be removed again.
         write_text(m.per_user() / "zz-last", "after the database in name order");
         fs::create_directories(m.data() / "zz-last");  // a folder where a file should go
       },
       [](const Machine& m) { return m.per_user(); }, nullptr, false,
       [](Machine& m) {
         EXPECT_FALSE(fs::exists(m.data() / "pelikord.sqlite"));
         EXPECT_EQ(read_text(m.per_user() / "pelikord.sqlite"), "db");
         // The marker stays, so the next start still accepts the folder even when it holds
         // leftovers of the failed copy.
         EXPECT_TRUE(fs::exists(m.data() / ".pelikord"));

         // With the obstacle gone, a second call plays the next start: it finds no database in
         // `data` and copies again, including the `log` folder that the first call made in the
         // per-user folder.
         fs::remove(m.data() / "zz-last");
         const auto next = resolve_data_dir(m.places());
         ASSERT_TRUE(next) << next.error().reason;
         EXPECT_EQ(next->path, m.data());
         EXPECT_FALSE(next->no_database_yet);
         EXPECT_EQ(read_text(m.data() / "pelikord.sqlite"), "db");
         EXPECT_FALSE(fs::exists(m.per_user()));
       }},
      {"data folder inside the per-user folder: no move, the program stays",
       [](Machine& m) {
         // Puts `data` at bin/data inside the per-user folder, so a move would copy the tree into
         // itself and then delete the program.
         m.exe_dir = m.per_user() / "bin";
         write_text(m.per_user() / "bin" / "pelikord", "program");
         // This database would start a move anywhere else, which leaves the position of `data` as
         // the only thing that stops it.
         write_text(m.per_user() / "pelikord.sqlite", "db");
       },
       [](const Machine& m) { return m.per_user() / "bin" / "data"; }, nullptr, true,
       [](Machine& m) {
         EXPECT_EQ(read_text(m.per_user() / "bin" / "pelikord"), "program");
         EXPECT_EQ(read_text(m.per_user() / "pelikord.sqlite"), "db");
         // A copy would have brought `bin` along as an entry of the per-user folder.
         EXPECT_FALSE(fs::exists(m.data() / "bin"));
       }},
      {"data folder inside the local folder: the move keeps the local folder",
       [](Machine& m) {
         // Here `data` lies in the cache folder and not in the per-user one, so the move runs, but
         // removing the cache folder afterwards would delete the program and the database just
         // moved.
         m.exe_dir = m.local() / "bin";
         write_text(m.local() / "bin" / "pelikord", "program");
         write_text(m.per_user() / "pelikord.sqlite", "db");
       },
       [](const Machine& m) { return m.local() / "bin" / "data"; }, nullptr, false,
       [](Machine& m) {
         EXPECT_EQ(read_text(m.data() / "pelikord.sqlite"), "db");
         EXPECT_EQ(read_text(m.local() / "bin" / "pelikord"), "program");
         EXPECT_FALSE(fs::exists(m.per_user()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new temporary root for each row, so files and variables of one row cannot influence the
    // next.
    Machine m;
    c.arrange(m);
    const auto got = resolve_data_dir(m.places());
    if (c.dir) {
      // A failed ASSERT leaves the whole test, so the rows after it do not run; a failed EXPECT
      // lets them go on.
      ASSERT_TRUE(got) << got.error().reason;
      EXPECT_EQ(got->path, c.dir(m));
      EXPECT_EQ(got->no_database_yet, c.no_database_yet);
    } else {
      ASSERT_FALSE(got) << got->path;
      EXPECT_EQ(got.error().reason, c.error(m));
      // Both refusals leave the folder empty, which the default of `unusable` expects; only the
      // failed `log` creation fills it.
      EXPECT_EQ(got.error().folder, c.unusable(m));
    }
    // Runs for both kinds of rows and gets the machine itself, so a check may change files and
    // resolve again.
    c.check(m);
  }
}

TEST(DataDirPlaces, AnUnknownExecutableLeavesTheWorkingFolderAlone) {
  Machine m;
  const auto env = m.places().env;
  const fs::path cwd = m.root.path() / "cwd";
  // An empty `data` folder in the working folder would be adopted if the working folder stood in
  // for the program's folder.
  fs::create_directories(cwd / "data");

  const auto unknown = data_dir_places(std::nullopt, env, cwd, "app.pelikord.desktop");
  EXPECT_EQ(unknown.exe_dir, std::nullopt);
  const auto chosen = resolve_data_dir(unknown);
  ASSERT_TRUE(chosen) << chosen.error().reason;
  EXPECT_EQ(chosen->path, m.per_user());
  // Adoption would have left a marker and a `log` folder here.
  EXPECT_TRUE(fs::is_empty(cwd / "data"));

  // The executable need not exist, because only its parent path is taken. The per-user folder
  // holds just the `log` of the first call by now, so no move starts.
  const auto known = data_dir_places(m.root.path() / "app" / "pelikord", env, cwd, "app.pelikord.desktop");
  EXPECT_EQ(known.exe_dir, m.root.path() / "app");
  EXPECT_EQ(known.working_dir, cwd);
  const auto adopted = resolve_data_dir(known);
  ASSERT_TRUE(adopted) << adopted.error().reason;
  EXPECT_EQ(adopted->path, m.root.path() / "app" / "data");
}

TEST(DataDirOverride, UnsetEmptyRelativeAbsolute) {
  std::map<std::string, std::string> vars;
  // Captures by reference, unlike Machine::places(), so each change to vars below is seen by the
  // next call.
  const platform::EnvLookup env = [&](const std::string& n) -> std::optional<std::string> {
    if (auto it = vars.find(n); it != vars.end()) return it->second;
    return std::nullopt;
  };
  EXPECT_FALSE(data_dir_override(env, "/work"));
  vars[kDataDirOverrideVariable] = "";
  EXPECT_FALSE(data_dir_override(env, "/work"));
  vars[kDataDirOverrideVariable] = "iso/run";
  // Only paths are joined; /work need not exist and nothing is created.
  EXPECT_EQ(data_dir_override(env, "/work"), fs::path("/work/iso/run"));
  vars[kDataDirOverrideVariable] = "/abs/run";
  EXPECT_EQ(data_dir_override(env, "/work"), fs::path("/abs/run"));
}

TEST(CopyDirRecursive, CopiesTheTreeAndReplacesFiles) {
  TempDir dir;
  const auto from = dir.path() / "from", to = dir.path() / "to" / "deeper";
  write_text(from / "a.txt", "a");
  // The length is given because the text starts with a zero byte, at which a plain C string would
  // end.
  write_text(from / "sub" / "b.bin", std::string("\0\1\2", 3));
  fs::create_directories(from / "empty");
  // The entry's own status is read without following the link, so it does not count as a folder
  // and goes to the file copy.
  fs::create_symlink(from / "a.txt", from / "link");
  // Longer than the new content, so a copy that overwrote without shortening the file would leave
  // a tail.
  write_text(to / "a.txt", "old content that is longer");
  ASSERT_TRUE(copy_dir_recursive(from, to));
  EXPECT_EQ(read_text(to / "a.txt"), "a");
  EXPECT_EQ(read_text(to / "sub" / "b.bin"), std::string("\0\1\2", 3));
  EXPECT_TRUE(fs::is_directory(to / "empty"));
  EXPECT_FALSE(fs::is_symlink(to / "link"));  // copied as the file it names
  EXPECT_EQ(read_text(to / "link"), "a");

  const auto missing = copy_dir_recursive(dir.path() / "missing", dir.path() / "out");
  ASSERT_FALSE(missing);
  // The message starts with the folder's path, so only the system's part is searched for.
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
}

TEST(RebaseOllamaManifest, OnlyAStringPathInsideTheOldFolder) {
  const struct {
    const char* why;
    std::string before;
    std::string after;  // "" = unchanged
  } cases[] = {
      {"inside the old folder", R"({"exe":"/old/dir/ollama/bin/ollama","b":[2,1]})",
       R"({"b":[2,1],"exe":"/new/place/ollama/bin/ollama"})"},
      {"a sibling that only shares the text prefix", R"({"exe":"/old/dir2/ollama"})", ""},
      {"outside", R"({"exe":"/usr/bin/ollama"})", ""},
      {"not a string", R"({"exe":5})", ""},
      {"no exe", R"({"path":"/old/dir/x"})", ""},
      {"not JSON", R"({"exe":)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    const auto manifest = dir.path() / "ollama" / "current.json";
    write_text(manifest, c.before);
    // The old folder need not exist: the stored path is compared with it component by component,
    // without touching the disk. That is also why /old/dir2 is not taken for a path inside
    // /old/dir.
    rebase_ollama_manifest("/old/dir", dir.path());
    // The new folder is known only at run time, so the 10 characters of "/new/place" are replaced
    // by the temporary path.
    const auto expected = c.after.empty() ? c.before : [&] {
      std::string s = c.after;
      s.replace(s.find("/new/place"), 10, dir.path().string());
      return s;
    }();
    EXPECT_EQ(read_text(manifest), expected);
  }
  TempDir empty;
  // With no manifest to read the function returns before it writes, so the `ollama` folder is not
  // created either.
  rebase_ollama_manifest("/old/dir", empty.path());
  EXPECT_FALSE(fs::exists(empty.path() / "ollama"));
}

TEST(PathHelpers, VerbatimPrefixPermanentLocationAndPrefix) {
  EXPECT_EQ(strip_verbatim_prefix(R"(\\?\C:\Program Files\P)"), fs::path(R"(C:\Program Files\P)"));
  // After the four characters of the prefix a drive letter needs ':' at index 5; here that
  // character is 'N'.
  EXPECT_EQ(strip_verbatim_prefix(R"(\\?\UNC\server\share)"), fs::path(R"(\\?\UNC\server\share)"));
  // Five characters are below the minimum of six, so index 5 is not read.
  EXPECT_EQ(strip_verbatim_prefix(R"(\\?\C)"), fs::path(R"(\\?\C)"));
  EXPECT_EQ(strip_verbatim_prefix(R"(C:\x)"), fs::path(R"(C:\x)"));
  EXPECT_EQ(strip_verbatim_prefix("/opt/pelikord"), fs::path("/opt/pelikord"));
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\\xFF"), fs::path("\\\\?\\C:\\\xFF"));  // not UTF-8

  EXPECT_TRUE(is_permanent_location(R"(C:\Program Files\Pelikord\pelikord.exe)"));
  EXPECT_TRUE(is_permanent_location("/opt/pelikord/pelikord"));
  // The comparison is case-sensitive, and "/Volumes/" counts only at the start, while
  // "/AppTranslocation/" counts anywhere in the path.
  EXPECT_TRUE(is_permanent_location("/volumes/x/pelikord"));
  EXPECT_FALSE(is_permanent_location("/Volumes/Pelikord/pelikord"));
  EXPECT_FALSE(is_permanent_location("/private/var/folders/x/AppTranslocation/y/pelikord"));

  EXPECT_EQ(path_below("/a/b/c", "/a/b/"), fs::path("c"));
  // Equal paths give an empty path, which is still a result and differs from the nothing returned
  // for paths outside.
  EXPECT_EQ(path_below("/a/./b", "/a/b"), fs::path());
  EXPECT_FALSE(path_below("/a/bc", "/a/b"));
  EXPECT_FALSE(path_below("/a", "/a/b"));
  // The root is a component of its own, so a relative path does not lie below an absolute one.
  EXPECT_FALSE(path_below("a/b", "/a"));
}

}  // namespace
}  // namespace pk
