// The printed-file watcher and the delete and clear messages, on fakes of the platform.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AppLog.h"
#include "ClearPrintedFilesHandler.h"
#include "DeletePrintedFileHandler.h"
#include "Fakes.h"
#include "PageReply.h"
#include "PrintedFiles.h"
#include "StartFileWatcherHandler.h"
#include "files_test_support.h"
#include "log_capture.h"

namespace kp {
namespace {

using test::Exists;
using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;
using test::WriteFile;
namespace Flag = FileEventFlag;

// Builds the exact script expected for one reported path: a guarded call that does nothing when
// the page lacks the callback. The path is passed through EscapeForSingleQuotedJS, so a quote or
// line break cannot end the literal.
std::string Script(const std::string& path) {
  return "window.kolvane && typeof window.kolvane._onNewPrintedFile === 'function' && "
         "window.kolvane._onNewPrintedFile('" +
         EscapeForSingleQuotedJS(path) + "')";
}

// Keeps the order of the given paths, so comparing with webView->scripts() checks both the content
// and the order of the replies.
std::vector<std::string> Scripts(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(Script(p));
  return out;
}

// The names of `folder` in the order the file system lists them.
std::vector<std::string> Listing(const std::string& folder) {
  // The error text is dropped. A listing that fails yields an empty vector, so any expectation
  // built from it is empty too.
  std::string error;
  return ListDirectory(folder, &error).value_or(std::vector<std::string>{});
}

// Each test gets its own temporary tree, with HOME and the output variable pointing inside it, and
// one handler on fake platform parts. The output folder is not created here: tests that need it
// make it, others leave that to the handler.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every path below is built under tmp, so the test stops before touching the file system if no
    // temporary directory was made.
    ASSERT_FALSE(tmp.path().empty());
    out = tmp / "out";
    home = tmp / "home";
    mkdir(home.c_str(), 0755);
    // The ScopedEnv objects are held by pointer because they can only be built once home and out
    // are known. They live as long as the fixture.
    homeEnv = std::make_unique<ScopedEnv>("HOME", home.c_str());
    outEnv = std::make_unique<ScopedEnv>("KOLVANE_OUTPUT_DIR", out.c_str());
    // The handler reads the output variable when the message arrives, not at construction: tests
    // that set their own ScopedEnv after SetUp see that value used.
    handler = std::make_unique<StartFileWatcherHandler>(fakes.platform());
    // The handler evaluates into this view. A test that resets the shared pointer leaves the
    // handler with nothing to evaluate in.
    handler->setWebView(webView);
  }
  // The body is ignored by the handler; other tests send an empty ScriptValue and get the same
  // start.
  void Start() { handler->didReceiveScriptMessage(ScriptValue::text("")); }
  void Emit(const std::vector<FileEvent>& batch) {
    // Events can only be fed through the stream most recently made by the fake factory. The
    // assertion stops the test when no stream was ever created.
    ASSERT_NE(fakes.fileEvents->last, nullptr);
    fakes.fileEvents->last->emit(batch);
  }

  TempDir tmp{"kp-files"};
  std::string out, home;
  std::unique_ptr<ScopedEnv> homeEnv, outEnv;
  test::FakePlatform fakes;
  std::shared_ptr<test::FakeWebView> webView = std::make_shared<test::FakeWebView>();
  // take() hands back the captured lines and clears them, which is why tests call it to discard
  // lines they are not checking.
  LogCapture log;
  std::unique_ptr<StartFileWatcherHandler> handler;
};

// The first scan reports the PDFs already in the folder, but only after the start message has been
// handled. The scan logs at once, while the scripts wait on the main queue until it is drained.
TEST_F(WatcherTest, FirstScanReportsExistingPDFsInListingOrderAfterTheMessage) {
  mkdir(out.c_str(), 0755);
  // The names cover both cases of the extension, a .tmp name, a non-PDF name, and a name holding a
  // quote, a newline and a backslash, so the escaping is exercised on the way to the page.
  for (const char* f : {"a.pdf", "B.PDF", "c.pdf.tmp", "notes.txt", "it's\n\\x.pdf"}) WriteFile(out + "/" + f);
  mkdir((out + "/folder.pdf").c_str(), 0755);  // its kind is not tested
  mkdir((out + "/sub").c_str(), 0755);
  WriteFile(out + "/sub/deep.pdf");

  Start();
  // Scripts are evaluated only when the main queue runs, so nothing has reached the view yet, even
  // though the scan is already logged.
  EXPECT_TRUE(webView->scripts().empty());  // replies go through the main queue

  std::vector<std::string> names, paths, lines;
  // The expected order is rebuilt from the file system's own listing rather than sorted, because
  // the handler reports entries in the order the listing returns them.
  for (const auto& name : Listing(out)) {
    if (!IsPDFName(name)) continue;
    names.push_back(name);
    paths.push_back(out + "/" + name);
    lines.push_back("[startFileWatcher] Existing file queued: " + name);
  }
  // Four names pass: a.pdf, B.PDF, the escaped name and the folder folder.pdf. The scan is not
  // recursive, so sub/deep.pdf is absent, and .tmp and .txt names never count.
  ASSERT_EQ(names.size(), 4u);
  // The watch line comes after every queued line, because the stream is created only once the scan
  // has finished.
  lines.push_back("[startFileWatcher] Watching " + out);
  EXPECT_EQ(log.take(), lines);

  // After the drain, there is one script per scanned path in listing order. The stream is
  // registered once on the output folder with a latency of 1.0 and started.
  fakes.mainQueue->drain();
  EXPECT_EQ(webView->scripts(), Scripts(paths));
  ASSERT_EQ(fakes.fileEvents->folders, std::vector<std::string>{out});
  EXPECT_EQ(fakes.fileEvents->latencies, std::vector<double>{1.0});
  EXPECT_TRUE(fakes.fileEvents->last->started);
}

// Worked example of the escaping. A single quote becomes \', a backslash is doubled, and CR and LF
// become \r and \n. Double quotes stay as they are, because the literal is single-quoted.
TEST_F(WatcherTest, TheReplyScriptIsByteForByte) {
  EXPECT_EQ(NewPrintedFileScript("/o/it's \"a\"\\b\r\n.pdf"),
            "window.kolvane && typeof window.kolvane._onNewPrintedFile === 'function' && "
            "window.kolvane._onNewPrintedFile('/o/it\\'s \"a\"\\\\b\\r\\n.pdf')");
}

TEST_F(WatcherTest, AMissingFolderIsCreatedWithItsParents) {
  // The trailing separator is kept on purpose. The handler uses the variable text as given, both
  // for the stream and in the log line, without normalising it.
  out = tmp / "deep/er/out/";  // trailing separator kept in the path
  ScopedEnv env("KOLVANE_OUTPUT_DIR", out.c_str());
  Start();
  // stat proves that every missing level was created and that the last one is a directory.
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(log.take(), (std::vector<std::string>{"[startFileWatcher] No existing PDF files found.",
                                                  "[startFileWatcher] Watching " + out}));
  EXPECT_EQ(fakes.fileEvents->folders, std::vector<std::string>{out});
}

// An empty variable counts as unset, so the handler falls back to a fixed folder under HOME and
// creates it.
TEST_F(WatcherTest, AnEmptyOutputVariableMeansTheHomeFolder) {
  ScopedEnv env("KOLVANE_OUTPUT_DIR", "");
  const std::string expected = home + "/Library/Application Support/KolvanePrint";
  Start();
  EXPECT_TRUE(Exists(expected));
  EXPECT_EQ(fakes.fileEvents->folders, std::vector<std::string>{expected});
}

TEST_F(WatcherTest, AFolderThatCannotBeMadeLogsTheScanErrorAndStillWatches) {
  // blocker is a regular file, so a folder cannot be created under it and the scan fails with "Not
  // a directory". The stream is still created on that path, because watching does not depend on
  // the scan.
  WriteFile(tmp / "blocker");
  const std::string bad = tmp / "blocker/out";
  ScopedEnv env("KOLVANE_OUTPUT_DIR", bad.c_str());
  Start();
  EXPECT_EQ(log.take(), (std::vector<std::string>{"[startFileWatcher] Cannot scan directory: Not a directory",
                                                  "[startFileWatcher] No existing PDF files found.",
                                                  "[startFileWatcher] Watching " + bad}));
}

TEST_F(WatcherTest, AnOutputVariableThatIsNotUTF8WatchesNothing) {
  // The bytes appended to the path make the variable invalid UTF-8. The handler then has no output
  // folder: it logs kNoOutputFolderError, creates no stream and makes no folder, and home stays
  // the only entry in tmp.
  ScopedEnv env("KOLVANE_OUTPUT_DIR", (tmp.path() + "/\xFF\xFE").c_str());
  Start();
  EXPECT_EQ(log.take(), (std::vector<std::string>{"[startFileWatcher] Cannot scan directory: " + std::string(kNoOutputFolderError),
                                                  "[startFileWatcher] No existing PDF files found."}));
  EXPECT_TRUE(fakes.fileEvents->folders.empty());
  EXPECT_EQ(Listing(tmp.path()), std::vector<std::string>{"home"});  // nothing created
}

TEST_F(WatcherTest, ARefusedStreamIsLoggedInsteadOfWatching) {
  // With refuse set, the fake does not yield a working stream, and the handler logs "Cannot watch"
  // in place of "Watching".
  fakes.fileEvents->refuse = true;
  Start();
  EXPECT_EQ(log.take(), (std::vector<std::string>{"[startFileWatcher] No existing PDF files found.",
                                                  "[startFileWatcher] Cannot watch " + out}));
}

TEST_F(WatcherTest, ASecondMessageDoesNothing) {
  mkdir(out.c_str(), 0755);
  WriteFile(out + "/a.pdf");
  Start();
  fakes.mainQueue->drain();
  log.take();
  WriteFile(out + "/b.pdf");
  // Only the first message starts anything. drain returning 0 shows that nothing was queued, so
  // b.pdf is neither scanned nor reported and the folder is registered once.
  Start();
  EXPECT_EQ(fakes.mainQueue->drain(), 0);
  EXPECT_TRUE(log.take().empty());
  EXPECT_EQ(webView->scripts().size(), 1u);
  EXPECT_EQ(fakes.fileEvents->folders.size(), 1u);
}

// Shows the event rules case by case. A path is reported only when its event carries ItemRenamed
// and ItemIsFile without ItemRemoved, the name passes the PDF test (in any case, never as .tmp),
// and a file is at the path when the batch is handled. Events carrying only Created or Modified
// report nothing.
TEST_F(WatcherTest, EventFlagRules) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // present when the batch arrives
    std::vector<FileEvent> batch;
    std::vector<std::string> reported;
    std::vector<std::string> lines;
  };
  const std::string p = out + "/job_7.pdf";
  const std::string upper = out + "/JOB_8.PDF";
  const std::string deep = out + "/sub/in.pdf";
  const uint32_t file = Flag::ItemIsFile;
  const Case cases[] = {
      {"rename into place", {p}, {{p + ".tmp", file | Flag::ItemRenamed}, {p, file | Flag::ItemRenamed}}, {p},
       {"[startFileWatcher] New file detected: job_7.pdf"}},
      {"upper-case extension", {upper}, {{upper, file | Flag::ItemRenamed}}, {upper},
       {"[startFileWatcher] New file detected: JOB_8.PDF"}},
      {"in a sub-folder", {deep}, {{deep, file | Flag::ItemRenamed}}, {deep},
       {"[startFileWatcher] New file detected: in.pdf"}},
      {"renamed with other flags", {p}, {{p, file | Flag::ItemRenamed | Flag::ItemCreated | Flag::ItemModified}}, {p},
       {"[startFileWatcher] New file detected: job_7.pdf"}},
      {"the .tmp name alone", {p + ".tmp"}, {{p + ".tmp", file | Flag::ItemRenamed}}, {}, {}},
      {"written under its final name", {p},
       {{p, file | Flag::ItemCreated}, {p, file | Flag::ItemModified}, {p, file | Flag::ItemModified | Flag::ItemCreated}},
       {}, {}},
      {"renamed away: nothing there", {}, {{p, file | Flag::ItemRenamed}}, {}, {}},
      {"a folder named like a PDF", {}, {{out + "/dir.pdf", Flag::ItemIsDir | Flag::ItemRenamed}}, {}, {}},
      {"no kind flag", {p}, {{p, Flag::ItemRenamed}}, {}, {}},
      {"removed and renamed with a file there", {p}, {{p, file | Flag::ItemRemoved | Flag::ItemRenamed}}, {}, {}},
      {"twice in one batch", {p}, {{p, file | Flag::ItemRenamed}, {p, file | Flag::ItemRenamed}}, {p},
       {"[startFileWatcher] New file detected: job_7.pdf", "[startFileWatcher] New file detected: job_7.pdf",
        "[startFileWatcher] Duplicate notification suppressed: job_7.pdf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    mkdir(out.c_str(), 0755);
    mkdir((out + "/sub").c_str(), 0755);
    // Each case gets fresh fakes, view and handler, so the reported-path set and the stream start
    // empty. The folder is rebuilt first, so no files remain from the previous case.
    test::FakePlatform fresh;
    auto view = std::make_shared<test::FakeWebView>();
    StartFileWatcherHandler h(fresh.platform());
    h.setWebView(view);
    // The folder is empty at the first scan, so the scan reports nothing. Files written afterwards
    // can only be reported through the batch.
    h.didReceiveScriptMessage(ScriptValue());
    fresh.mainQueue->drain();
    log.take();
    for (const auto& f : c.files) WriteFile(f);  // arrived after the first scan

    fresh.fileEvents->last->emit(c.batch);
    fresh.mainQueue->drain();
    EXPECT_EQ(view->scripts(), Scripts(c.reported));
    EXPECT_EQ(log.take(), c.lines);
  }
}

// Links and FIFOs never reach the page, whatever flags their events carry:
// the item found at the path decides.
TEST_F(WatcherTest, OnlyRegularFilesAreReported) {
  const std::string p = out + "/item.pdf";
  const std::string target = tmp / "target.pdf";
  WriteFile(target);
  // The link targets a real regular file, so a check that followed links would accept it. Its
  // rejection shows the link itself is judged.
  const auto link = [&] { return symlink(target.c_str(), p.c_str()) == 0; };
  const auto fifo = [&] { return mkfifo(p.c_str(), 0600) == 0; };
  // The comma operator runs WriteFile and then yields true, matching the other makers.
  const auto file = [&] { return WriteFile(p), true; };
  struct Case {
    const char* name;
    std::function<bool()> make;
    uint32_t kind;
    bool reported;
  } cases[] = {
      {"a regular file", file, Flag::ItemIsFile, true},
      {"a symbolic link, flagged as one", link, Flag::ItemIsSymlink, false},
      {"a symbolic link flagged as a file", link, Flag::ItemIsFile, false},
      {"a FIFO, without a kind flag", fifo, 0, false},
      {"a FIFO flagged as a file", fifo, Flag::ItemIsFile, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    mkdir(out.c_str(), 0755);
    test::FakePlatform fresh;
    auto view = std::make_shared<test::FakeWebView>();
    StartFileWatcherHandler h(fresh.platform());
    h.setWebView(view);
    h.didReceiveScriptMessage(ScriptValue());
    // The item is made after the start message, so only the emitted event can report it.
    ASSERT_TRUE(c.make());
    log.take();
    fresh.fileEvents->last->emit({{p, c.kind | Flag::ItemRenamed}});
    fresh.mainQueue->drain();
    EXPECT_EQ(view->scripts(), Scripts(c.reported ? std::vector<std::string>{p} : std::vector<std::string>{}));
  }

  // The first scan passes over links and FIFOs too; a folder still counts.
  std::error_code ec;
  std::filesystem::remove_all(out, ec);
  mkdir(out.c_str(), 0755);
  ASSERT_EQ(symlink(target.c_str(), (out + "/link.pdf").c_str()), 0);
  ASSERT_EQ(mkfifo((out + "/fifo.pdf").c_str(), 0600), 0);
  mkdir((out + "/folder.pdf").c_str(), 0755);
  WriteFile(out + "/file.pdf");
  Start();
  fakes.mainQueue->drain();
  std::vector<std::string> expected;
  for (const auto& name : Listing(out))
    if (name == "folder.pdf" || name == "file.pdf") expected.push_back(out + "/" + name);
  EXPECT_EQ(webView->scripts(), Scripts(expected));
}

// A name that is not UTF-8 cannot reach the page: one line says so each time
// it comes up, and it is never marked reported.
TEST_F(WatcherTest, APathThatIsNotUTF8IsLoggedAndNotMarkedReported) {
  mkdir(out.c_str(), 0755);
  const std::string old = out + "/old\xE6\x8A.pdf";
  const std::string dropped = out + "/\xFF" "drop.pdf";
  const std::string line = "[startFileWatcher] Cannot report a file whose path is not valid UTF-8: ";
  WriteFile(old);
  Start();
  fakes.mainQueue->drain();
  // The invalid bytes appear as \x escapes in the log line, and the scan queues no script for that
  // file.
  EXPECT_EQ(log.take(), (std::vector<std::string>{line + "old\\xE6\\x8A.pdf", "[startFileWatcher] Watching " + out}));

  WriteFile(dropped);
  // Both rounds log the same line and never the suppression line, because an unreportable path is
  // never added to the reported set.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    Emit({{dropped, Flag::ItemIsFile | Flag::ItemRenamed}});
    fakes.mainQueue->drain();
    EXPECT_EQ(log.take(), std::vector<std::string>{line + "\\xFFdrop.pdf"});  // never "suppressed"
  }
  EXPECT_TRUE(webView->scripts().empty());

  // Valid UTF-8 around it is not touched.
  const std::string cjk = out + "/\xE6\x8A\xA5\xE5\x91\x8A.pdf";
  WriteFile(cjk);
  Emit({{cjk, Flag::ItemIsFile | Flag::ItemRenamed}});
  fakes.mainQueue->drain();
  EXPECT_EQ(webView->scripts(), Scripts({cjk}));
}

// An ItemRemoved event takes the path out of the reported set. All three events are handled before
// the drain, and two scripts for p are queued.
TEST_F(WatcherTest, ARemovalForgetsThePathSoALaterFileIsReportedAgain) {
  const std::string p = out + "/job_1.pdf";
  Start();
  WriteFile(p);
  Emit({{p, Flag::ItemIsFile | Flag::ItemRenamed}});
  Emit({{p, Flag::ItemIsFile | Flag::ItemRemoved}});
  Emit({{p, Flag::ItemIsFile | Flag::ItemRenamed}});
  fakes.mainQueue->drain();
  EXPECT_EQ(webView->scripts(), Scripts({p, p}));
}

// A rename event that finds nothing at the path is ignored rather than treated as a removal, so p
// stays marked. When the file comes back it is detected but suppressed.
TEST_F(WatcherTest, AFileMovedOutAndBackStaysReported) {
  mkdir(out.c_str(), 0755);
  const std::string p = out + "/job_2.pdf";
  WriteFile(p);
  Start();
  fakes.mainQueue->drain();
  ASSERT_EQ(rename(p.c_str(), (tmp / "job_2.pdf").c_str()), 0);
  Emit({{p, Flag::ItemIsFile | Flag::ItemRenamed}});  // finds nothing: stays in the set
  ASSERT_EQ(rename((tmp / "job_2.pdf").c_str(), p.c_str()), 0);
  log.take();
  Emit({{p, Flag::ItemIsFile | Flag::ItemRenamed}});
  fakes.mainQueue->drain();
  EXPECT_EQ(webView->scripts().size(), 1u);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"[startFileWatcher] New file detected: job_2.pdf",
                                                  "[startFileWatcher] Duplicate notification suppressed: job_2.pdf"}));
}

// Eight threads call notifyFile for the same 50 paths. The check-and-mark is atomic, so exactly 50
// distinct scripts are queued and the other 7 × 50 = 350 calls each log one suppression line.
TEST_F(WatcherTest, ConcurrentReportsOfOnePathGoThroughOnce) {
  constexpr int kThreads = 8, kPaths = 50;
  Start();
  log.take();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kPaths; ++i) handler->notifyFile(out + "/f" + std::to_string(i) + ".pdf");
    });
  for (auto& t : threads) t.join();
  fakes.mainQueue->drain();
  auto scripts = webView->scripts();
  ASSERT_EQ(scripts.size(), static_cast<size_t>(kPaths));
  std::sort(scripts.begin(), scripts.end());
  EXPECT_EQ(std::unique(scripts.begin(), scripts.end()), scripts.end());
  const auto lines = log.take();
  EXPECT_EQ(lines.size(), static_cast<size_t>((kThreads - 1) * kPaths));
  // rfind with position 0 is a prefix test: it returns 0 only when the line starts with the given
  // text.
  for (const auto& l : lines) EXPECT_EQ(l.rfind("[startFileWatcher] Duplicate notification suppressed: f", 0), 0u) << l;
}

// The path is marked when notifyFile runs, not when the script is evaluated. The reply dropped for
// lack of a view still leaves the path marked, so the second call queues nothing.
TEST_F(WatcherTest, AReplyWithoutAWebViewIsDroppedAndThePathStaysReported) {
  const std::string p = out + "/job_3.pdf";
  Start();
  handler->notifyFile(p);
  webView.reset();
  fakes.mainQueue->drain();  // nothing to evaluate in
  log.take();
  handler->notifyFile(p);
  EXPECT_EQ(fakes.mainQueue->pending(), 0u);
  EXPECT_EQ(log.take(), std::vector<std::string>{"[startFileWatcher] Duplicate notification suppressed: job_3.pdf"});
}

// Records what happens to its streams, also after the handler has gone.
class RecordingStreamFactory final : public FileEventStreamFactory {
 public:
  // Appends each call to the factory's calls vector through a raw pointer. The test keeps the
  // factory in a shared_ptr that outlives the handler, so the destructor can still record
  // "release".
  class Stream final : public FileEventStream {
   public:
    explicit Stream(std::vector<std::string>* calls) : calls_(calls) {}
    ~Stream() override { calls_->push_back("release"); }
    bool start() override { return calls_->push_back("start"), true; }
    void stop() override { calls_->push_back("stop"); }
    void invalidate() override { calls_->push_back("invalidate"); }

   private:
    std::vector<std::string>* calls_;
  };
  // Path, latency and callback are ignored, so this stream never delivers events; it only records
  // its lifecycle.
  std::unique_ptr<FileEventStream> create(const std::string&, double, FileEventStream::Callback) override {
    return std::make_unique<Stream>(&calls);
  }
  std::vector<std::string> calls;
};

// Destroying the handler stops the stream, invalidates it and then releases it, in that order,
// after the single start made by the message.
TEST_F(WatcherTest, TeardownStopsInvalidatesAndReleasesTheStream) {
  auto factory = std::make_shared<RecordingStreamFactory>();
  Platform platform = fakes.platform();
  platform.fileEvents = factory;
  {
    StartFileWatcherHandler h(platform);
    h.didReceiveScriptMessage(ScriptValue());
    EXPECT_EQ(factory->calls, std::vector<std::string>{"start"});
  }
  EXPECT_EQ(factory->calls, (std::vector<std::string>{"start", "stop", "invalidate", "release"}));
}

// --- deletePrintedFile and clearPrintedFiles -----------------------------

class RemovalHandlersTest : public ::testing::Test {
 protected:
  // outside/secret.pdf sits beside the output folder as a file that every delete and clear must
  // leave in place.
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    out = tmp / "out";
    mkdir(out.c_str(), 0755);
    mkdir((tmp / "outside").c_str(), 0755);
    WriteFile(tmp / "outside/secret.pdf");
  }
  // Each message is sent to a freshly built handler, so nothing carries over between calls.
  void Delete(const ScriptValue& body) { DeletePrintedFileHandler(fakes.platform()).didReceiveScriptMessage(body); }
  void Clear() { ClearPrintedFilesHandler(fakes.platform()).didReceiveScriptMessage(ScriptValue()); }

  TempDir tmp{"kp-files"};
  std::string out;
  // HOME points at a path that does not exist, so the fallback folder can never reach a real home.
  ScopedEnv home{"HOME", "/nonexistent-home"};
  ScopedEnv env{"KOLVANE_OUTPUT_DIR", (tmp / "out").c_str()};
  test::FakePlatform fakes;
  LogCapture log;
};

// Only non-empty text names a file. Every other body, including an array or object holding a valid
// path, deletes nothing and logs nothing.
TEST_F(RemovalHandlersTest, DeleteIgnoresBodiesThatAreNoPath) {
  WriteFile(out + "/a.pdf");
  const ScriptValue bodies[] = {ScriptValue(), ScriptValue::null(), ScriptValue::number(1), ScriptValue::boolean(true),
                                ScriptValue::text(""), ScriptValue::array({ScriptValue::text(out + "/a.pdf")}),
                                ScriptValue::object({{"path", ScriptValue::text(out + "/a.pdf")}})};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.description());
    Delete(body);
    EXPECT_TRUE(Exists(out + "/a.pdf"));
    EXPECT_TRUE(log.take().empty());
  }
}

// Log lines name only the last path component. A path is refused when it resolves outside the
// folder, whether directly, through "..", or through a link inside it, and also when it is the
// folder itself or a folder inside it.
TEST_F(RemovalHandlersTest, DeleteLogsTheNameOnlyAndRefusesPathsOutsideTheFolder) {
  const std::string refused = std::string(kOutsideOutputFolderError);
  struct Case {
    const char* name;
    std::string path;
    std::string line;
    std::string gone;
  } cases[] = {
      {"a printed file", out + "/job_1.pdf", "[deletePrintedFile] Deleted job_1.pdf", out + "/job_1.pdf"},
      {"already gone", out + "/gone.pdf", "[deletePrintedFile] Failed to delete gone.pdf: No such file or directory", ""},
      {"outside", tmp / "outside/secret.pdf", "[deletePrintedFile] Failed to delete secret.pdf: " + refused, ""},
      {"through dot-dot", out + "/../outside/secret.pdf", "[deletePrintedFile] Failed to delete secret.pdf: " + refused, ""},
      {"through a link leading out", out + "/away/secret.pdf", "[deletePrintedFile] Failed to delete secret.pdf: " + refused, ""},
      {"the folder itself", out, "[deletePrintedFile] Failed to delete out: " + refused, ""},
      {"a folder inside", out + "/sub", "[deletePrintedFile] Failed to delete sub: " + refused, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mkdir((out + "/sub").c_str(), 0755);
    WriteFile(out + "/job_1.pdf");
    // The link is made once and survives later cases, because nothing deletes it; the file and the
    // sub-folder are remade each time.
    if (!Exists(out + "/away")) {
      ASSERT_EQ(symlink((tmp / "outside").c_str(), (out + "/away").c_str()), 0);
    }
    Delete(ScriptValue::text(c.path));
    EXPECT_EQ(log.take(), std::vector<std::string>{c.line});
    if (!c.gone.empty()) {
      EXPECT_FALSE(Exists(c.gone));
    }
    EXPECT_TRUE(Exists(tmp / "outside/secret.pdf"));
    EXPECT_TRUE(Exists(out + "/sub"));
  }
}

// Text with an embedded NUL is refused before any file call, because a C path call would stop at
// the NUL; the first case would reach victim.pdf. The log shows the last component with the NUL
// written as \0.
TEST_F(RemovalHandlersTest, DeleteRefusesTextsHoldingNul) {
  const std::string nul(1, '\0');
  const std::string failed = "[deletePrintedFile] Failed to delete ";
  const std::string reason = ": " + std::string(kNulInPathError);
  struct Case {
    const char* name;
    std::string path;
    std::string line;
  } cases[] = {
      {"cut to a printed file", out + "/victim.pdf" + nul + ".txt", failed + "victim.pdf\\0.txt" + reason},
      {"cut to a folder inside", out + "/sub" + nul + "/x.pdf", failed + "x.pdf" + reason},
      {"cut to the folder itself", out + nul + "/victim.pdf", failed + "victim.pdf" + reason},
  };
  mkdir((out + "/sub").c_str(), 0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(out + "/victim.pdf");
    Delete(ScriptValue::text(c.path));
    EXPECT_EQ(log.take(), std::vector<std::string>{c.line});
    EXPECT_TRUE(Exists(out + "/victim.pdf"));
    EXPECT_TRUE(Exists(out + "/sub"));
  }
}

TEST_F(RemovalHandlersTest, ClearRemovesPDFEntriesOnlyAndLogsEachOutcome) {
  for (const char* f : {"a.pdf", "B.PDF", "c.Pdf", "d.pdf.tmp", "notes.txt"}) WriteFile(out + "/" + f);
  mkdir((out + "/sub").c_str(), 0755);
  WriteFile(out + "/sub/e.pdf");
  mkdir((out + "/f.pdf").c_str(), 0755);  // a folder that passes the PDF test
  WriteFile(out + "/f.pdf/inner.pdf");
  ASSERT_EQ(symlink((tmp / "outside/secret.pdf").c_str(), (out + "/link.pdf").c_str()), 0);

  std::vector<std::string> expected;
  // Expected lines follow the listing order, one per PDF-named entry, each with its own outcome.
  for (const auto& name : Listing(out)) {
    if (!IsPDFName(name)) continue;
    expected.push_back(name == "f.pdf" ? "[clearPrintedFiles] Failed to delete f.pdf: Is a directory"
                                       : "[clearPrintedFiles] Deleted " + name);
  }
  Clear();
  EXPECT_EQ(log.take(), expected);
  for (const char* gone : {"a.pdf", "B.PDF", "c.Pdf", "link.pdf"}) EXPECT_FALSE(Exists(out + "/" + gone)) << gone;
  for (const char* kept : {"d.pdf.tmp", "notes.txt", "sub/e.pdf", "f.pdf/inner.pdf"}) EXPECT_TRUE(Exists(out + "/" + kept)) << kept;
  EXPECT_TRUE(Exists(tmp / "outside/secret.pdf"));  // a link goes, never its target
}

// With no PDF names, Clear logs nothing at all and leaves the other files in place.
TEST_F(RemovalHandlersTest, ClearWithoutPDFsLogsNothing) {
  Clear();
  EXPECT_TRUE(log.take().empty());
  WriteFile(out + "/x.pdf.tmp");
  WriteFile(out + "/readme");
  Clear();
  EXPECT_TRUE(log.take().empty());
  EXPECT_EQ(Listing(out).size(), 2u);
}

// Unlike the watcher, Clear never creates the folder. It logs the scan error with the folder path
// and stops.
TEST_F(RemovalHandlersTest, ClearOnAMissingFolderLogsTheScanErrorAndCreatesNothing) {
  const std::string missing = tmp / "missing";
  ScopedEnv env2("KOLVANE_OUTPUT_DIR", missing.c_str());
  Clear();
  EXPECT_EQ(log.take(), std::vector<std::string>{"[clearPrintedFiles] Cannot scan directory " + missing +
                                                 ": No such file or directory"});
  EXPECT_FALSE(Exists(missing));
}

// With an invalid UTF-8 variable both handlers refuse all work. Clear's line carries an empty
// folder name, since there is no folder to name.
TEST_F(RemovalHandlersTest, AnOutputVariableThatIsNotUTF8TouchesNothing) {
  ScopedEnv bad("KOLVANE_OUTPUT_DIR", (out + "/\xFF").c_str());
  WriteFile(out + "/a.pdf");
  Clear();
  Delete(ScriptValue::text(out + "/a.pdf"));
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "[clearPrintedFiles] Cannot scan directory : " + std::string(kNoOutputFolderError),
                            "[deletePrintedFile] Failed to delete a.pdf: " + std::string(kNoOutputFolderError)}));
  EXPECT_TRUE(Exists(out + "/a.pdf"));
}

}  // namespace
}  // namespace kp
