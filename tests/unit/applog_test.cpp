// Tests of the application log (formatting, line format, rotation, the queued
// writes).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "AppLog.h"
#include "read_file.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace kp {
namespace {

// 3 MiB (3 * 1024 * 1024 bytes), the size at which the tests expect the log to be moved aside
// before the next line is written.
constexpr long kThreshold = 3145728;

using test::TempDir;

using test::ReadFile;

// A file of exactly `size` bytes whose first line marks it as `tag`.
void MakeFile(const fs::path& p, const std::string& tag, long size) {
  {
    // The inner scope closes the stream so the tag line is on disk before resize_file, which pads
    // with zero bytes (or cuts) to exactly `size`; a size below the tag's length would cut the tag
    // itself.
    std::ofstream out(p, std::ios::binary);
    out << tag << "\n";
  }
  fs::resize_file(p, static_cast<uintmax_t>(size));
}

// ---------------------------------------------------------------------------
// FormatLogText

TEST(FormatLogText, FillsPlaceholdersInOrder) {
  struct Case {
    const char* name;
    std::string format;
    std::vector<LogArg> args;
    std::string expected;
  };
  // "percent in text stays" checks that placeholders inside an argument are not expanded again,
  // and "missing value keeps placeholder" checks that a placeholder with no argument left stays as
  // written.
  const std::vector<Case> cases = {
      {"text", "[JS] %@", {"hello"}, "[JS] hello"},
      {"empty text", "[JS] %@", {""}, "[JS] "},
      {"percent in text stays", "[JS] %@", {"100% %d %@ %%"}, "[JS] 100% %d %@ %%"},
      {"int", "code %d", {-42}, "code -42"},
      {"long", "%ld bytes", {1234567890123L}, "1234567890123 bytes"},
      {"unsigned long", "Loaded HTML (%lu bytes)", {size_t{18446744073709551615ULL}},
       "Loaded HTML (18446744073709551615 bytes)"},
      {"no decimals rounds", "%.0f / %.0f", {2.6, 0.4}, "3 / 0"},
      {"double percent", "100%% done", {}, "100% done"},
      {"mixed", "[u] %@ sent %lu of %ld (%.0f%%)", {"a.pdf", 10u, 20L, 50.0}, "[u] a.pdf sent 10 of 20 (50%)"},
      {"number for text", "%@ and %@", {3, 0.5}, "3 and 0.5"},
      {"multi-line text", "%@", {"one\ntwo"}, "one\ntwo"},
      {"missing value keeps placeholder", "a %@ b %d", {"x"}, "a x b %d"},
      {"trailing percent", "50%", {}, "50%"},
      {"utf-8 text", "%@", {"Grüße ✓"}, "Grüße ✓"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // FormatLogText takes an initializer_list; rebuild one per row.
    std::string got;
    // Only arities 0, 1, 2 and 4 appear in the table; a row with 3 or more than 4 arguments
    // reaches FAIL until a case is added here.
    switch (c.args.size()) {
      case 0: got = FormatLogText(c.format, {}); break;
      case 1: got = FormatLogText(c.format, {c.args[0]}); break;
      case 2: got = FormatLogText(c.format, {c.args[0], c.args[1]}); break;
      case 4: got = FormatLogText(c.format, {c.args[0], c.args[1], c.args[2], c.args[3]}); break;
      default: FAIL() << "add an arity";
    }
    EXPECT_EQ(got, c.expected);
  }
}

// ---------------------------------------------------------------------------
// The log file: line format, banner, rotation

TEST(AppLogFile, LineIsTimeThenTextUnchanged) {
  TempDir dir{"kp-applog"};
  const fs::path log = dir / "kolvane-print.log";
  {
    // The inner scope destroys the AppLogFile before ReadFile, so its writes are in the file when
    // it is read.
    AppLogFile file(log.string());
    ASSERT_TRUE(file.isOpen());
    file.writeLine("[JS] 100% %d %@");
    file.writeLine("first\nsecond");
    file.writeLine("");
  }
  const std::string content = ReadFile(log);
  std::smatch m;
  // Each writeLine gets exactly one time prefix: the second line of multi-line text has none, and
  // an empty line still gets its prefix.
  const std::regex whole(
      R"(\[\d\d:\d\d:\d\d\] \[JS\] 100% %d %@\n\[\d\d:\d\d:\d\d\] first\nsecond\n\[\d\d:\d\d:\d\d\] \n)");
  EXPECT_TRUE(std::regex_match(content, m, whole)) << content;
}

TEST(AppLogFile, BannerHasEmptyLineDateAndTime) {
  TempDir dir{"kp-applog"};
  const fs::path log = dir / "kolvane-print.log";
  {
    AppLogFile file(log.string());
    file.writeBanner();
    file.writeLine("after");
  }
  const std::string content = ReadFile(log);
  // The banner opens with an empty line, so the file starts with "\n"; the line written after it
  // gets an ordinary time prefix.
  const std::regex banner(
      R"(\n--- Kolvane Plexward started \d{4}-\d\d-\d\d \d\d:\d\d:\d\d ---\n\[\d\d:\d\d:\d\d\] after\n)");
  EXPECT_TRUE(std::regex_match(content, banner)) << content;
}

TEST(AppLogFile, RotatesBeforeTheLineAtThreeMiB) {
  struct Case {
    const char* name;
    long initialSize;
    bool olderCopyExists;  // from an earlier rotation
    bool bannerFirst;      // a launch that finds a full log
    bool rotates;
  };
  // Example: 3145727 bytes is one below the threshold, so "the line" is appended; at 3145728 the
  // file is moved to ".1" first. With a banner first, 3145727 bytes plus the banner pass the
  // threshold, so the next line rotates.
  const Case cases[] = {
      {"one byte below takes one more line", kThreshold - 1, false, false, false},
      {"exactly 3 MiB rotates first", kThreshold, false, false, true},
      {"above 3 MiB rotates first", kThreshold + 4096, false, false, true},
      {"second rotation replaces the older copy", kThreshold, true, false, true},
      {"below threshold leaves the older copy", kThreshold - 1, true, false, false},
      {"banner goes into the full file, first line rotates", kThreshold, false, true, true},
      {"banner pushes a small file over; next line rotates", kThreshold - 1, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir{"kp-applog"};
    const fs::path log = dir / "kolvane-print.log";
    const fs::path older = dir / "kolvane-print.log.1";
    MakeFile(log, "current", c.initialSize);
    if (c.olderCopyExists) MakeFile(older, "previous", 100);

    AppLogFile file(log.string());
    ASSERT_TRUE(file.isOpen());
    if (c.bannerFirst) file.writeBanner();
    file.writeLine("the line");
    ASSERT_TRUE(file.isOpen());

    const std::string content = ReadFile(log);
    // The rotated file is the old file unchanged, so it still starts with the "current" tag.
    if (c.rotates) {
      // The new file holds only the line; the older copy is the whole old file.
      EXPECT_TRUE(std::regex_match(content, std::regex(R"(\[\d\d:\d\d:\d\d\] the line\n)")))
          << content.substr(0, 200);
      ASSERT_TRUE(fs::exists(older));
      const std::string old = ReadFile(older);
      EXPECT_EQ(old.substr(0, 8), "current\n");
      // A banner written first went into the old file, so the copy ends with the banner's " ---\n"
      // and is longer than initialSize.
      if (c.bannerFirst) {
        EXPECT_NE(old.find("--- Kolvane Plexward started "), std::string::npos);
        EXPECT_EQ(old.substr(old.size() - 5), " ---\n");
      } else {
        EXPECT_EQ(static_cast<long>(old.size()), c.initialSize);
      }
    } else {
      // Without rotation the line is appended after the existing bytes, and an older copy that
      // already exists keeps its "previous" content.
      EXPECT_EQ(content.substr(0, 8), "current\n");
      EXPECT_GT(static_cast<long>(content.size()), c.initialSize);
      EXPECT_EQ(content.substr(content.size() - 9), "the line\n");
      if (c.olderCopyExists) {
        EXPECT_EQ(ReadFile(older).substr(0, 9), "previous\n");
      } else {
        EXPECT_FALSE(fs::exists(older));
      }
    }
    // Never more than the log and one older copy.
    EXPECT_LE(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  }
}

TEST(AppLogFile, FailedMoveReopensTheSameFileAndRetries) {
  TempDir dir{"kp-applog"};
  const fs::path log = dir / "kolvane-print.log";
  const fs::path older = dir / "kolvane-print.log.1";
  // Exactly at the threshold, so the first writeLine tries to rotate.
  MakeFile(log, "current", kThreshold);
  // A non-empty folder where the older copy goes: neither removable nor
  // replaceable by a file, for root too.
  fs::create_directory(older);
  std::ofstream(older / "keep") << "x";

  // A failed move must not lose lines: "one" and "two" are both appended to the same full file,
  // and the folder at the older copy's path stays.
  AppLogFile file(log.string());
  file.writeLine("one");
  file.writeLine("two");
  ASSERT_TRUE(file.isOpen());
  const std::string content = ReadFile(log);
  EXPECT_EQ(content.substr(0, 8), "current\n");
  EXPECT_NE(content.find("] one\n["), std::string::npos);
  EXPECT_EQ(content.substr(content.size() - 4), "two\n");
  EXPECT_TRUE(fs::is_directory(older));
}

TEST(AppLogFile, FailedReopenStopsFileLoggingForGood) {
  TempDir dir{"kp-applog"};
  const fs::path log = dir / "kolvane-print.log";
  const fs::path older = dir / "kolvane-print.log.1";
  MakeFile(log, "current", kThreshold);
  AppLogFile file(log.string());
  ASSERT_TRUE(file.isOpen());

  // The open stream keeps the full file; its path becomes a non-empty folder,
  // and so does the older copy's: the rotation can neither move nor reopen.
  fs::remove(log);
  for (const auto& d : {log, older}) {
    fs::create_directory(d);
    std::ofstream(d / "keep") << "x";
  }
  // With neither a move nor a reopen possible, the log is closed.
  file.writeLine("lost");
  EXPECT_FALSE(file.isOpen());

  // Clearing the way does not turn file logging on again.
  fs::remove_all(log);
  fs::remove_all(older);
  file.writeLine("also lost");
  file.writeBanner();
  EXPECT_FALSE(file.isOpen());
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(older));
}

TEST(AppLogFile, UnopenableFileWritesNothing) {
  TempDir dir{"kp-applog"};
  // The parent folder does not exist, so opening fails; the writes that follow do nothing and
  // create no folder.
  AppLogFile file(dir / "missing-folder/kolvane-print.log");
  EXPECT_FALSE(file.isOpen());
  file.writeBanner();
  file.writeLine("nowhere");
  EXPECT_FALSE(fs::exists(dir / "missing-folder"));
}

// ---------------------------------------------------------------------------
// The whole road: OpenAppLog, AppLog from several threads, the queue.

TEST(AppLog, OpenWritesBannerAndQueuedLinesKeepOrder) {
  TempDir home{"kp-applog"};
  // With HOME pointing at the temporary folder, AppLogFilePath is expected under
  // Library/Logs/KolvanePrint inside it.
  setenv("HOME", home.path().c_str(), 1);
  const fs::path log = home / "Library/Logs/KolvanePrint/kolvane-print.log";
  EXPECT_EQ(AppLogFilePath(), log.string());

  // Logged before OpenAppLog; the final check shows this line never reaches the file.
  AppLog("[test] before open %d", 1);  // system log only
  OpenAppLog();
  ASSERT_TRUE(fs::exists(log));

  std::vector<std::string> observed;
  std::mutex observedMutex;
  SetAppLogObserverForTesting([&](const std::string& text) {
    std::lock_guard lock(observedMutex);
    observed.push_back(text);
  });

  // The line also goes to standard error, with the argument's "%" and "%d" left as they are.
  testing::internal::CaptureStderr();
  AppLog("[JS] %@", "100% sure %d");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[JS] 100% sure %d\n"), std::string::npos) << err;

  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) AppLog("[t%d] %d", t, i);
    });
  for (auto& t : threads) t.join();
  // The observer is cleared before the last line, so observed holds 1 + 4 * 200 = 801 lines: the
  // "[JS]" line and every thread line.
  SetAppLogObserverForTesting({});
  AppLog("[test] not observed");
  // The test reads the file only after FlushAppLog, so all queued lines from the threads are
  // expected to be written by then.
  FlushAppLog();

  EXPECT_EQ(observed.size(), 1u + kThreads * kLines);
  EXPECT_EQ(std::count(observed.begin(), observed.end(), "[test] not observed"), 0);

  std::ifstream in(log);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "");
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(--- Kolvane Plexward started \d{4}-\d\d-\d\d \d\d:\d\d:\d\d ---)")))
      << line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d\d:\d\d:\d\d\] \[JS\] 100% sure %d)"))) << line;

  // Lines of one thread keep their order; no line is torn.
  std::map<int, int> next;
  int count = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, std::regex(R"(\[\d\d:\d\d:\d\d\] \[t(\d)\] (\d+))"))) {
      // Any line that is not a thread line must be the last one; 19 is the length of "[test] not
      // observed", which is written after the observer is cleared.
      EXPECT_EQ(line.substr(line.size() - 19), "[test] not observed") << line;
      continue;
    }
    const int t = std::stoi(m[1]), i = std::stoi(m[2]);
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(ReadFile(log).find("before open"), std::string::npos);
}

}  // namespace
}  // namespace kp
