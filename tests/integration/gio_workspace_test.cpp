// GioWorkspace against real GIO: desktop entries under a private XDG tree
// decide which program opens a URL scheme.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "GioWorkspace.h"

namespace kp {
namespace {

// Upper bound for anything GIO does here; reaching it fails the test.
constexpr guint kBoundMs = 20000;

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// GIO reads the XDG folders once per process, so every case runs in its own
// process (ctest runs each discovered case alone) with a fresh tree set up
// before the first GIO call.
class GioWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool gioUsed = false;
    if (gioUsed) GTEST_SKIP() << "GIO already read its folders in this process; run each case alone";
    gioUsed = true;

    char pattern[] = "/tmp/kp-gio-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* d : {"/home", "/data", "/data/applications", "/config", "/sysdata", "/sysconfig"})
      ASSERT_EQ(mkdir((root_ + d).c_str(), 0700), 0) << d;
    setenv("HOME", (root_ + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root_ + "/sysdata").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root_ + "/sysconfig").c_str(), 1);
    setenv("GIO_USE_VFS", "local", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }

  void TearDown() override {
    if (!root_.empty()) {
      const std::string cmd = "rm -rf '" + root_ + "'";
      (void)std::system(cmd.c_str());
    }
  }

  // A program registered for x-scheme-handler/<scheme> that writes the URL it
  // was given into <root>/opened.
  void RegisterHandler(const std::string& scheme) {
    const std::string script = root_ + "/handler.sh";
    WriteFile(script,
              "#!/bin/sh\nprintf '%s' \"$1\" > '" + root_ + "/opened.tmp' && mv '" + root_ +
                  "/opened.tmp' '" + root_ + "/opened'\n",
              0755);
    WriteFile(root_ + "/data/applications/kp-test-handler.desktop",
              "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" + script +
                  " %u\nNoDisplay=true\nMimeType=x-scheme-handler/" + scheme + ";\n");
    WriteFile(root_ + "/config/mimeapps.list",
              "[Default Applications]\nx-scheme-handler/" + scheme + "=kp-test-handler.desktop\n");
  }

  // Iterates the default main context until `done` or the bound.
  template <class Pred>
  bool RunUntil(Pred done) {
    bool timedOut = false;
    const guint timer = g_timeout_add(kBoundMs, [](gpointer p) -> gboolean {
      *static_cast<bool*>(p) = true;
      return G_SOURCE_REMOVE;
    }, &timedOut);
    while (!done() && !timedOut) g_main_context_iteration(nullptr, TRUE);
    if (!timedOut) g_source_remove(timer);
    return !timedOut;
  }

  // The handler's record of the URL it opened, waited for within the bound.
  std::optional<std::string> WaitForOpened() {
    const std::string path = root_ + "/opened";
    const guint poll = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const bool seen = RunUntil([&] { return access(path.c_str(), F_OK) == 0; });
    g_source_remove(poll);
    return seen ? ReadFile(path) : std::nullopt;
  }

  struct Outcome {
    int calls = 0;
    std::optional<std::string> error;
    std::thread::id thread;
  };

  Outcome OpenWithCompletion(GioWorkspace& ws, const std::string& url) {
    Outcome out;
    ws.openURL(url, [&out](std::optional<std::string> error) {
      ++out.calls;
      out.error = std::move(error);
      out.thread = std::this_thread::get_id();
    });
    EXPECT_EQ(out.calls, 0) << "the completion never runs inside openURL";
    EXPECT_TRUE(RunUntil([&] { return out.calls > 0; })) << "no completion for " << url;
    // Let anything else pending run, so a second completion would show.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return out;
  }

  std::string root_;
};

TEST_F(GioWorkspaceTest, DeepLinkWithoutHandlerFails) {
  GioWorkspace ws;
  const Outcome out = OpenWithCompletion(ws, "kolvane://x");
  EXPECT_EQ(out.calls, 1);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_FALSE(out.error->empty()) << "a readable description";
  EXPECT_EQ(out.thread, std::this_thread::get_id()) << "completion on the main thread";
}

TEST_F(GioWorkspaceTest, DeepLinkWithHandlerSucceeds) {
  RegisterHandler("kolvane");
  GioWorkspace ws;
  const Outcome out = OpenWithCompletion(ws, "kolvane://x?code=1");
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.error, std::nullopt) << *out.error;
  EXPECT_EQ(out.thread, std::this_thread::get_id());
  EXPECT_EQ(WaitForOpened(), "kolvane://x?code=1");
}

TEST_F(GioWorkspaceTest, PlainOpen) {
  RegisterHandler("kolvane");
  GioWorkspace ws;
  struct Case {
    const char* name;
    const char* url;
    bool launched;
  } failures[] = {
      {"unhandled scheme", "kp-unhandled://x", false},
      {"bare word", "kolvane", false},
      {"relative path", "docs/page.html", false},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ws.openURL(std::string(c.url)), c.launched);
  }
  EXPECT_TRUE(ws.openURL(std::string("kolvane://plain")));
  EXPECT_EQ(WaitForOpened(), "kolvane://plain");
}

}  // namespace
}  // namespace kp
