// The page guard's parts that need no window: reading the bundled page and
// the rule for loading it again after its process ended.
#include "PageGuard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PageAssembly.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace kp {
namespace {

namespace fs = std::filesystem;

using Step = PageRestartPolicy::Step;

// Exercises PageRestartPolicy and ReadBundledPage without a window. Each restart row feeds a fresh
// policy a sequence of process ends, timed in seconds from the first end and tagged with whether
// the fallback page was showing, and checks the Step returned for each. The policy remembers
// earlier ends, so the order of ends within a row decides the answers. The bundled-page fixture
// creates a bundle with a share/kolvane-print/ui folder under a temporary folder and writes
// index.html there. It also captures log lines, so tests can check what ReadBundledPage reported.
struct ProcessEnd {
  double seconds;        // when the process ended, from the first end
  bool showingFallback;  // what the window showed then
  Step expected;
};

struct RestartCase {
  const char* name;
  std::vector<ProcessEnd> ends;
};

// Converts a Step to text for the failure message. The trailing return covers a value outside the
// three enumerators, which the switch does not handle.
const char* StepName(Step step) {
  switch (step) {
    case Step::LoadAgain: return "LoadAgain";
    case Step::LoadFallback: return "LoadFallback";
    case Step::LeaveAsIs: return "LeaveAsIs";
  }
  return "?";
}

// Read from the rows, up to three LoadAgain answers fit in a sliding minute. The next end within
// that minute yields LoadFallback if the real page was showing, or LeaveAsIs if the fallback
// already was. An end exactly 60 s old no longer counts. At 60 the end at 0 drops out, leaving 1
// and 2, so a load is allowed. At 60.5 the ends at 1, 2 and 60 fill the minute, and the fallback
// follows.
TEST(PageRestartPolicy, ThreeLoadsAMinuteThenTheFallbackOnceThenNothing) {
  const RestartCase cases[] = {
      {"three within a minute, then the fallback, then nothing",
       {{0, false, Step::LoadAgain},
        {1, false, Step::LoadAgain},
        {2, false, Step::LoadAgain},
        {3, false, Step::LoadFallback},
        {4, true, Step::LeaveAsIs},
        {59.9, true, Step::LeaveAsIs}}},
      {"a restart a full minute old no longer counts",
       {{0, false, Step::LoadAgain},
        {1, false, Step::LoadAgain},
        {2, false, Step::LoadAgain},
        {60, false, Step::LoadAgain},
        {60.5, false, Step::LoadFallback}}},
      {"the fallback page comes back once the minute has passed",
       {{0, false, Step::LoadAgain},
        {1, false, Step::LoadAgain},
        {2, false, Step::LoadAgain},
        {3, false, Step::LoadFallback},
        {62, true, Step::LoadAgain}}},
      {"a fallback page from the launch is loaded again like any page",
       {{0, true, Step::LoadAgain}, {1, true, Step::LoadAgain}, {2, true, Step::LoadAgain},
        {3, true, Step::LeaveAsIs}}},
  };
  // afterProcessEnded takes monotonic microseconds, so each row's seconds are scaled by
  // G_USEC_PER_SEC; for example, 60.5 s becomes start plus 60 500 000.
  const gint64 start = 5 * G_USEC_PER_SEC;  // an arbitrary monotonic origin
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new policy for each row, because a policy keeps the ends it has already seen.
    PageRestartPolicy policy;
    for (const auto& end : c.ends) {
      const Step step = policy.afterProcessEnded(
          start + static_cast<gint64>(end.seconds * G_USEC_PER_SEC), end.showingFallback);
      EXPECT_EQ(step, end.expected) << "at " << end.seconds << " s: " << StepName(step)
                                    << ", expected " << StepName(end.expected);
    }
  }
}

class BundledPageTest : public ::testing::Test {
 protected:
  // Stops the test when the temporary folder has no path, before any file is created beneath it.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  // A bundle below the temporary folder whose ui folder exists.
  std::string MakeBundle(const std::string& name) {
    const fs::path bundle = root_ / name;
    // create_directories also creates the bundle folder and every folder between, and it does not
    // fail when they already exist.
    fs::create_directories(bundle / "share/kolvane-print/ui");
    return bundle.string();
  }
  static void WritePage(const std::string& bundle, const std::string& bytes) {
    // Binary mode and a std::string with an explicit length let NUL bytes reach the file
    // unchanged. The temporary stream is flushed and closed at the end of the statement.
    std::ofstream(bundle + "/share/kolvane-print/ui/index.html", std::ios::binary) << bytes;
  }
  // rfind starting at position 0 can only match at the start of the line, which makes this a
  // prefix test.
  bool Logged(const std::string& prefix) {
    for (const auto& line : log_.lines())
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }

  // root_ is initialised from dir_, so dir_ must stay declared before it.
  test::TempDir dir_{"kp-bundle"};
  const fs::path root_{dir_.path()};
  test::LogCapture log_;
};

// The expected uri is the ui folder's file address with a trailing slash. Its path is
// percent-encoded, so a space becomes %20 and each non-ASCII byte becomes its %XX form. The
// expected html is the page after the version 2.0 script has been inserted.
TEST_F(BundledPageTest, PageIsLoadedAtItsUIFolderWithTheVersionScript) {
  struct PageCase {
    const char* name;
    const char* folder;
    std::string page;
    const char* uiAddress;  // below the temporary folder's address
    std::string html;
  };
  const std::string script = "<script>window.__KOLVANE_APP_VERSION__='2.0';</script>";
  // Built with an explicit length because a literal "a\0b" would end at the NUL. The row checks
  // that bytes after a NUL survive the read.
  const std::string nul("a\0b", 3);
  const PageCase cases[] = {
      {"plain", "b", "<html><head></head></html>", "/b/share/kolvane-print/ui/",
       "<html><head>" + script + "</head></html>"},
      {"space and non-ASCII in the path", "b d\xC3\xA9", "<head>", "/b%20d%C3%A9/share/kolvane-print/ui/",
       "<head>" + script},
      {"NUL bytes kept", "n", "<head>" + nul, "/n/share/kolvane-print/ui/", "<head>" + script + nul},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bundle = MakeBundle(c.folder);
    WritePage(bundle, c.page);
    // Clearing the captured log leaves Logged only the lines written by this row's read.
    log_.clear();
    const BundledPage page = ReadBundledPage(bundle, "2.0");
    EXPECT_FALSE(page.isFallback());
    EXPECT_EQ(page.uri, "file://" + root_.string() + c.uiAddress);
    EXPECT_EQ(page.html, c.html);
    // The byte count logged is that of the assembled html, version script included, not the size
    // of the file on disk.
    EXPECT_TRUE(Logged("Loaded HTML (" + std::to_string(c.html.size()) + " bytes)"));
  }
}

TEST_F(BundledPageTest, UnreadablePageGivesTheFallbackAndSaysWhy) {
  const std::string bundle = MakeBundle("b");
  // A folder stands where index.html should be: the path exists but cannot be read as a file,
  // which drives the read-failure branch.
  fs::create_directory(bundle + "/share/kolvane-print/ui/index.html");  // exists, cannot be read
  const BundledPage page = ReadBundledPage(bundle, "2.0");
  EXPECT_TRUE(page.isFallback());
  // The fallback is reported with the address about:blank and exactly kFallbackPageHTML as its
  // html.
  EXPECT_EQ(page.uri, "about:blank");
  EXPECT_EQ(page.html, kFallbackPageHTML);
  EXPECT_TRUE(Logged("Failed to read index.html: ")) << ::testing::PrintToString(log_.lines());
  EXPECT_FALSE(Logged("Loaded HTML"));
}

}  // namespace
}  // namespace kp
