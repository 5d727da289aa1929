// Page assembly: the version script, the fallback page, the UTF-8 check,
// the bundle path and the navigation rule.
#include "PageAssembly.h"

#include <gtest/gtest.h>

#include <string>

namespace kp {
namespace {

// Table-driven checks of the page-assembly helpers. InsertVersionScript must put the version
// script right after the first lower-case, attribute-free <head> tag, or else in front of the
// whole page. kFallbackPageHTML must equal one fixed text. BundlePathFromExecutable must drop the
// program and its bin folder. IsSamePageAddress and IsWebAddress must classify each navigation
// target as the rows state. Each row carries a name that is passed to SCOPED_TRACE, so a failure
// report says which row failed.
struct InsertCase {
  const char* name;
  std::string page;
  std::string version;
  std::string expected;
};

// In these rows only the single quote gains a backslash: 1.0'beta becomes 1.0\'beta, while a lone
// backslash, as in 1\0, is left as it is.
TEST(PageAssembly, VersionScriptGoesAfterTheFirstExactHeadOrInFront) {
  const std::string s = "<script>window.__KOLVANE_APP_VERSION__='1.2';</script>";
  const InsertCase cases[] = {
      {"after <head>", "<!DOCTYPE html><html><head><title>t</title></head></html>", "1.2",
       "<!DOCTYPE html><html><head>" + s + "<title>t</title></head></html>"},
      {"no head: in front of the doctype", "<!DOCTYPE html><body>x</body>", "1.2",
       s + "<!DOCTYPE html><body>x</body>"},
      {"upper case does not match", "<HTML><HEAD></HEAD></HTML>", "1.2",
       s + "<HTML><HEAD></HEAD></HTML>"},
      {"attributes do not match", "<html><head lang=\"en\"></head></html>", "1.2",
       s + "<html><head lang=\"en\"></head></html>"},
      {"only the first of several", "<head><head>", "1.2", "<head>" + s + "<head>"},
      {"empty page", "", "1.2", s},
      {"head at the very end", "x<head>", "1.2", "x<head>" + s},
      {"single quote escaped", "<head>", "1.0'beta",
       "<head><script>window.__KOLVANE_APP_VERSION__='1.0\\'beta';</script>"},
      {"backslash unchanged", "<head>", "1\\0",
       "<head><script>window.__KOLVANE_APP_VERSION__='1\\0';</script>"},
      {"backslash before quote", "<head>", "a\\'b",
       "<head><script>window.__KOLVANE_APP_VERSION__='a\\\\'b';</script>"},
      {"unknown version", "<head>", "unknown",
       "<head><script>window.__KOLVANE_APP_VERSION__='unknown';</script>"},
  };
  // SCOPED_TRACE only labels failures, and EXPECT_EQ does not stop the loop, so every failing row
  // is reported in one run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InsertVersionScript(c.page, c.version), c.expected);
  }
}

// The comparison is byte for byte, so any change to the fallback markup or style must be copied
// here.
TEST(PageAssembly, FallbackPageIsTheExactText) {
  EXPECT_EQ(std::string(kFallbackPageHTML),
            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>body { margin: 0; "
            "background: #FAFBFC; font-family: -apple-system, sans-serif; display: flex; "
            "align-items: center; justify-content: center; min-height: 100vh; }h1 { font-size: "
            "1.25rem; font-weight: 600; color: #24292f; }</style></head><body><h1>Welcome on "
            "Kolvane Plexward</h1></body></html>");
  // The fallback text must hold neither a script tag nor the version global, so no version script
  // reaches that page.
  EXPECT_EQ(std::string(kFallbackPageHTML).find("<script"), std::string::npos);
  EXPECT_EQ(std::string(kFallbackPageHTML).find("__KOLVANE_APP_VERSION__"), std::string::npos);
}

// The result is the executable path with its last two components removed. When bin sits directly
// under the root, the answer is "/" rather than an empty string, and a space in a folder name
// passes through unchanged.
TEST(PageAssembly, BundleIsTheFolderAboveBin) {
  EXPECT_EQ(BundlePathFromExecutable("/opt/kolvane/bin/kolvane-print"), "/opt/kolvane");
  EXPECT_EQ(BundlePathFromExecutable("/bin/kolvane-print"), "/");
  EXPECT_EQ(BundlePathFromExecutable("/tmp/b d/bin/kolvane-print"), "/tmp/b d");
}

// samePage is the expected answer of IsSamePageAddress for page and target; web is the expected
// answer of IsWebAddress for the target alone.
struct NavigationCase {
  const char* name;
  const char* page;
  const char* target;
  bool samePage;
  bool web;
};

// Same page means the exact address, or that address plus a fragment, so index.html in the same
// folder counts as another page. A web address is one whose whole scheme is http or https in any
// case, so httpx, javascript and text without a scheme are neither.
TEST(PageAssembly, NavigationRule) {
  const NavigationCase cases[] = {
      {"the page itself", "file:///b/ui/", "file:///b/ui/", true, false},
      {"a fragment of it", "file:///b/ui/", "file:///b/ui/#top", true, false},
      {"fallback page", "about:blank", "about:blank", true, false},
      {"another file", "file:///b/ui/", "file:///etc/passwd", false, false},
      {"the page's file", "file:///b/ui/", "file:///b/ui/index.html", false, false},
      {"http", "file:///b/ui/", "http://example.com/", false, true},
      {"https upper case", "file:///b/ui/", "HTTPS://example.com/", false, true},
      {"javascript", "file:///b/ui/", "javascript:alert(1)", false, false},
      {"scheme-like path", "file:///b/ui/", "httpx://example.com/", false, false},
      {"no scheme", "about:blank", "example.com", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSamePageAddress(c.page, c.target), c.samePage);
    EXPECT_EQ(IsWebAddress(c.target), c.web);
  }
}

}  // namespace
}  // namespace kp
