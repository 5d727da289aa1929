// The inotify file-event stream against a real folder tree.
#include "InotifyFileEventStream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "files_test_support.h"

namespace kp {
namespace {

using test::TempDir;
using test::WriteFile;
namespace Flag = FileEventFlag;

// Every bound below is a ceiling for a failing run, never a measured figure.
constexpr auto kWait = std::chrono::seconds(30);
// Passed as the latency to every stream these tests create.
constexpr double kLatency = 0.05;

// Collects batches; tells whether callbacks ever overlapped.
class Recorder {
 public:
  // inside_ counts the callers currently in the callback: a nonzero value before this call's
  // increment means another call is still running, which TearDown reports as an overlap. Events
  // are copied under mu_, and waiters are woken only after the count is back down.
  FileEventStream::Callback callback() {
    return [this](const std::vector<FileEvent>& batch) {
      if (inside_.fetch_add(1) != 0) overlapped_ = true;
      {
        std::lock_guard lock(mu_);
        // Any call after markStopped, that is after stop() has returned, is recorded here.
        if (stopped_) calledAfterStop_ = true;
        for (const auto& e : batch) events_.push_back(e);
        ++batches_;
      }
      inside_.fetch_sub(1);
      cv_.notify_all();
    };
  }
  // Waits until `n` events for `path` holding all of `flags` have arrived.
  bool waitFor(const std::string& path, uint32_t flags, size_t n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const FileEvent& e) {
               return e.path == path && (e.flags & flags) == flags;
             })) >= n;
    });
  }
  // Same count, but over every path that starts with prefix; with out + "/" as the prefix, the
  // root folder's own events are left out.
  bool waitForCount(uint32_t flags, size_t n, const std::string& prefix) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const FileEvent& e) {
               return (e.flags & flags) == flags && e.path.rfind(prefix, 0) == 0;
             })) >= n;
    });
  }
  // Position of the first matching event, or -1 if none; with flags 0, any event for the path
  // matches.
  long indexOf(const std::string& path, uint32_t flags) {
    std::lock_guard lock(mu_);
    return indexOfLocked(path, flags);
  }
  std::vector<FileEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void markStopped() {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  bool calledAfterStop() {
    std::lock_guard lock(mu_);
    return calledAfterStop_;
  }
  bool overlapped() const { return overlapped_; }

 private:
  long indexOfLocked(const std::string& path, uint32_t flags) const {
    for (size_t i = 0; i < events_.size(); ++i)
      if (events_[i].path == path && (events_[i].flags & flags) == flags) return static_cast<long>(i);
    return -1;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FileEvent> events_;
  int batches_ = 0;
  bool stopped_ = false, calledAfterStop_ = false;
  // Atomic because the callback changes inside_ and overlapped_ outside mu_.
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
};

// Formats each event as its path and its flags in %#x form, for failure messages: flags 0x11 print
// as "0x11" and 0 as "0", and 16 bytes hold the widest 32-bit value "0xffffffff" with its
// terminator.
std::string Describe(const std::vector<FileEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    char flags[16];
    std::snprintf(flags, sizeof flags, "%#x", e.flags);
    out += "  " + e.path + " " + flags + "\n";
  }
  return out;
}

class InotifyStreamTest : public ::testing::Test {
 protected:
  // out is the watched root; outside is its unwatched sibling and the other end of every move
  // across the boundary. Both mkdir calls must succeed.
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    out = tmp / "out";
    outside = tmp / "outside";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  }
  // Kept apart from SetUp so a test can lay out files before the stream starts watching.
  void Start() {
    stream = factory.create(out, kLatency, recorder.callback());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->start());
  }
  // Tests that make their own streams leave stream empty; the overlap check still runs on the
  // fixture's recorder.
  void TearDown() override {
    if (stream) stream->stop();
    EXPECT_FALSE(recorder.overlapped());
  }

  // Members are destroyed in reverse order, so stream goes before the recorder whose this pointer
  // its callback holds.
  TempDir tmp{"kp-files"};
  std::string out, outside;
  InotifyFileEventStreamFactory factory;
  Recorder recorder;
  std::unique_ptr<FileEventStream> stream;
};

// Each item carries its own kind: only a regular file is a file.
TEST_F(InotifyStreamTest, ItemsMovedInCarryTheirKind) {
  // A fifo expects none of the three kind bits, and a symlink expects only ItemIsSymlink even when
  // its target is a regular file.
  const uint32_t kinds = Flag::ItemIsFile | Flag::ItemIsDir | Flag::ItemIsSymlink;
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> make;
    uint32_t kind;
  } cases[] = {
      {"regular.pdf", [](const std::string& p) { return WriteFile(p), true; }, Flag::ItemIsFile},
      {"link.pdf", [&](const std::string& p) { return symlink((outside + "/target").c_str(), p.c_str()) == 0; },
       Flag::ItemIsSymlink},
      {"dangling.pdf", [](const std::string& p) { return symlink("/nonexistent", p.c_str()) == 0; },
       Flag::ItemIsSymlink},
      {"fifo.pdf", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }, 0},
      {"folder.pdf", [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; }, Flag::ItemIsDir},
  };
  // The target exists before link.pdf is made, so that link resolves while dangling.pdf points at
  // nothing.
  WriteFile(outside + "/target");
  Start();
  // Each item is first made outside and moved in, then made again directly inside a new subfolder,
  // so both ways of arriving are checked.
  for (const auto& c : cases) {
    ASSERT_TRUE(c.make(outside + "/" + c.name)) << c.name;
    ASSERT_EQ(rename((outside + "/" + c.name).c_str(), (out + "/" + c.name).c_str()), 0) << c.name;
  }
  ASSERT_EQ(mkdir((out + "/new").c_str(), 0755), 0);
  for (const auto& c : cases) ASSERT_TRUE(c.make(out + "/new/" + c.name)) << c.name;
  // folder.pdf is the last item made under new; after it, the moved-in names are each awaited in
  // turn.
  ASSERT_TRUE(recorder.waitFor(out + "/new/folder.pdf", Flag::ItemCreated)) << Describe(recorder.events());
  const auto events = recorder.events();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(recorder.waitFor(out + "/" + c.name, Flag::ItemRenamed)) << Describe(events);
    // Every event naming either copy of an item must carry exactly that item's kind among the
    // three bits, whatever other flags it has.
    for (const auto& e : recorder.events()) {
      if (e.path == out + "/" + c.name || e.path == out + "/new/" + c.name) {
        EXPECT_EQ(e.flags & kinds, c.kind) << Describe({e});
      }
    }
  }
}

TEST_F(InotifyStreamTest, RenameIntoPlaceIsARenameOfBothNamesInOrder) {
  Start();
  WriteFile(out + "/job_1.pdf.tmp");
  ASSERT_EQ(rename((out + "/job_1.pdf.tmp").c_str(), (out + "/job_1.pdf").c_str()), 0);
  ASSERT_TRUE(recorder.waitFor(out + "/job_1.pdf", Flag::ItemRenamed | Flag::ItemIsFile)) << Describe(recorder.events());
  // created, modified, from and to must come in that order, with the new name's rename directly
  // after the old name's, so a consumer sees both halves of the rename as one adjacent pair.
  const long created = recorder.indexOf(out + "/job_1.pdf.tmp", Flag::ItemCreated | Flag::ItemIsFile);
  const long modified = recorder.indexOf(out + "/job_1.pdf.tmp", Flag::ItemModified | Flag::ItemIsFile);
  const long from = recorder.indexOf(out + "/job_1.pdf.tmp", Flag::ItemRenamed | Flag::ItemIsFile);
  const long to = recorder.indexOf(out + "/job_1.pdf", Flag::ItemRenamed | Flag::ItemIsFile);
  const auto events = recorder.events();
  EXPECT_GE(created, 0) << Describe(events);
  EXPECT_GT(modified, created) << Describe(events);
  EXPECT_GT(from, modified) << Describe(events);
  EXPECT_EQ(to, from + 1) << Describe(events);
  for (const auto& e : events) {
    SCOPED_TRACE(e.path);
    EXPECT_FALSE(e.flags & Flag::ItemIsDir);
    EXPECT_EQ(e.flags & Flag::ItemRemoved, 0u);  // a rename is no removal
  }
}

// Both files exist before Start, so only the move out and the unlink are seen; the move out is
// reported as a rename at the old inside path, and no event may name a path under outside.
TEST_F(InotifyStreamTest, RenameOutAndRemovalNameTheOldPath) {
  WriteFile(out + "/leaving.pdf");
  WriteFile(out + "/doomed.pdf");
  Start();
  ASSERT_EQ(rename((out + "/leaving.pdf").c_str(), (outside + "/leaving.pdf").c_str()), 0);
  ASSERT_EQ(unlink((out + "/doomed.pdf").c_str()), 0);
  ASSERT_TRUE(recorder.waitFor(out + "/doomed.pdf", Flag::ItemRemoved | Flag::ItemIsFile)) << Describe(recorder.events());
  const auto events = recorder.events();
  EXPECT_GE(recorder.indexOf(out + "/leaving.pdf", Flag::ItemRenamed | Flag::ItemIsFile), 0) << Describe(events);
  for (const auto& e : events) EXPECT_EQ(e.path.rfind(outside, 0), std::string::npos) << e.path;
}

TEST_F(InotifyStreamTest, FoldersCreatedLaterAreWatched) {
  Start();
  ASSERT_EQ(mkdir((out + "/sub").c_str(), 0755), 0);
  ASSERT_TRUE(recorder.waitFor(out + "/sub", Flag::ItemCreated | Flag::ItemIsDir));
  // Its watch is in place once an event from inside it has come.
  WriteFile(out + "/sub/marker");
  ASSERT_TRUE(recorder.waitFor(out + "/sub/marker", Flag::ItemCreated | Flag::ItemIsFile));
  WriteFile(outside + "/x.pdf");
  ASSERT_EQ(rename((outside + "/x.pdf").c_str(), (out + "/sub/x.pdf").c_str()), 0);
  EXPECT_TRUE(recorder.waitFor(out + "/sub/x.pdf", Flag::ItemRenamed | Flag::ItemIsFile)) << Describe(recorder.events());

  // A tree made at once: whatever came before the watches is found by listing.
  std::error_code ec;
  std::filesystem::create_directories(out + "/a/b/c", ec);
  ASSERT_FALSE(ec);
  WriteFile(out + "/a/b/c/deep.pdf");
  EXPECT_TRUE(recorder.waitFor(out + "/a/b/c/deep.pdf", Flag::ItemCreated | Flag::ItemIsFile)) << Describe(recorder.events());
}

// Before Start, old is set to be renamed inside out, gone to be moved out, and link points at
// outside. Once the marker arrives, no event may name /old/, the file written in the moved-out
// folder, or y.pdf, which is reachable only through the link.
TEST_F(InotifyStreamTest, FoldersMovedKeepTheirNewPathAndLeavingFoldersGoQuiet) {
  ASSERT_EQ(mkdir((out + "/old").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((out + "/gone").c_str(), 0755), 0);
  ASSERT_EQ(symlink(outside.c_str(), (out + "/link").c_str()), 0);  // never followed
  Start();
  ASSERT_EQ(rename((out + "/old").c_str(), (out + "/new").c_str()), 0);
  ASSERT_EQ(rename((out + "/gone").c_str(), (outside + "/gone").c_str()), 0);
  WriteFile(out + "/new/f.pdf");
  WriteFile(outside + "/gone/g.pdf");
  WriteFile(outside + "/y.pdf");
  WriteFile(out + "/marker");  // queued after everything above
  ASSERT_TRUE(recorder.waitFor(out + "/marker", Flag::ItemCreated));
  const auto events = recorder.events();
  EXPECT_GE(recorder.indexOf(out + "/new", Flag::ItemRenamed | Flag::ItemIsDir), 0) << Describe(events);
  EXPECT_GE(recorder.indexOf(out + "/new/f.pdf", Flag::ItemCreated | Flag::ItemIsFile), 0) << Describe(events);
  for (const auto& e : events) {
    EXPECT_EQ(e.path.find("/old/"), std::string::npos) << e.path;
    EXPECT_EQ(e.path.find("g.pdf"), std::string::npos) << e.path;
    EXPECT_EQ(e.path.find("y.pdf"), std::string::npos) << e.path;
  }
}

// The 200 files exist outside before Start, so the only renames under out are the moves in.
// Exactly 200 rename events must arrive, in the order of the rename calls, with no duplicates.
TEST_F(InotifyStreamTest, NoEventIsLostWhen200FilesAreRenamedInAtOnce) {
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) WriteFile(outside + "/f" + std::to_string(i) + ".pdf.tmp");
  Start();
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    ASSERT_EQ(rename((outside + "/" + name + ".pdf.tmp").c_str(), (out + "/" + name + ".pdf").c_str()), 0);
  }
  ASSERT_TRUE(recorder.waitForCount(Flag::ItemRenamed | Flag::ItemIsFile, kFiles, out + "/"));
  std::vector<std::string> seen;
  for (const auto& e : recorder.events())
    if (e.flags & Flag::ItemRenamed) seen.push_back(e.path);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(seen[i], out + "/f" + std::to_string(i) + ".pdf");  // in order
}

// Each case takes the watched root itself away, by rmdir or by moving it outside, then makes it
// again and checks that a file moved in afterwards is still reported.
TEST_F(InotifyStreamTest, AFolderMadeAgainAtThePathIsWatchedAgain) {
  struct Case {
    const char* name;
    uint32_t gone;
  } cases[] = {{"removed", Flag::ItemRemoved}, {"moved away", Flag::ItemRenamed}};
  Start();
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built from round before it is increased, so the moved-away case, second in cases, uses
    // away1.
    const std::string away = outside + "/away" + std::to_string(round);
    if (c.gone == Flag::ItemRemoved) {
      ASSERT_EQ(rmdir(out.c_str()), 0);
    } else {
      ASSERT_EQ(rename(out.c_str(), away.c_str()), 0);
    }
    ASSERT_TRUE(recorder.waitFor(out, Flag::ItemIsDir | c.gone)) << Describe(recorder.events());
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ++round;
    // Creation events at out accumulate over the cases, so the wait needs as many as round: 1 in
    // the first case, 2 in the second.
    ASSERT_TRUE(recorder.waitFor(out, Flag::ItemIsDir | Flag::ItemCreated, round)) << Describe(recorder.events());
    const std::string name = "back" + std::to_string(round) + ".pdf";
    WriteFile(outside + "/" + name);
    ASSERT_EQ(rename((outside + "/" + name).c_str(), (out + "/" + name).c_str()), 0);
    EXPECT_TRUE(recorder.waitFor(out + "/" + name, Flag::ItemRenamed | Flag::ItemIsFile)) << Describe(recorder.events());
    if (c.gone == Flag::ItemRenamed) {
      WriteFile(away + "/old.pdf");  // the old folder is no longer watched
      WriteFile(out + "/marker");
      ASSERT_TRUE(recorder.waitFor(out + "/marker", Flag::ItemCreated));
      for (const auto& e : recorder.events()) EXPECT_EQ(e.path.find("old.pdf"), std::string::npos) << e.path;
    }
  }
}

// The kernel's queue overflows while the callback holds the thread: the
// stream says so and reports every item of the tree afresh.
TEST_F(InotifyStreamTest, AnOverflowedQueueLeadsToARescan) {
  // Falls back to 16384 when the kernel setting cannot be read.
  long limit = 16384;
  if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(f, "%ld", &limit) != 1) limit = 16384;
    std::fclose(f);
  }
  // Above 200000, the loop below would have to write more than 100000 files.
  if (limit > 200000) GTEST_SKIP() << "queue limit too large to overflow here: " << limit;

  std::mutex mu;
  std::condition_variable cv;
  bool release = false, holding = false;
  std::vector<FileEvent> all;
  // The callback stores each batch, then blocks until release, holding the stream's thread so the
  // kernel queue fills up behind it; after release, it returns at once for every later batch.
  auto s = factory.create(out, kLatency, [&](const std::vector<FileEvent>& batch) {
    std::unique_lock lock(mu);
    all.insert(all.end(), batch.begin(), batch.end());
    holding = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  ASSERT_TRUE(s && s->start());
  ASSERT_EQ(mkdir((out + "/sub").c_str(), 0755), 0);
  {
    std::unique_lock lock(mu);
    // The mkdir of sub produces the first batch; once the callback is holding, every write below
    // piles up in the kernel queue.
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return holding; }));
  }
  // Each file gives at least a creation and a close: twice the limit and more.
  const long files = limit / 2 + 100;
  for (long i = 0; i < files; ++i) WriteFile(out + "/sub/f" + std::to_string(i));
  WriteFile(out + "/last.pdf");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Reads all without locking, so it is only called with mu held.
  auto seen = [&](const std::string& path, uint32_t flags) {
    return std::any_of(all.begin(), all.end(), [&](const FileEvent& e) { return e.path == path && (e.flags & flags) == flags; });
  };
  {
    std::unique_lock lock(mu);
    // The files were made by writes, yet the test expects the rescan to report last.pdf and sub/f0
    // with ItemRenamed, and the root with kFileEventMustScanSubDirs.
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] {
      return seen(out + "/last.pdf", Flag::ItemRenamed | Flag::ItemIsFile);
    })) << all.size() << " events";
    EXPECT_TRUE(seen(out, kFileEventMustScanSubDirs | Flag::ItemIsDir));
    EXPECT_TRUE(seen(out + "/sub/f0", Flag::ItemRenamed | Flag::ItemIsFile));
  }
  // This stream is local, so TearDown does not stop it.
  s->stop();
}

// Once stop() has returned and markStopped is set, any call to the first recorder's callback fails
// the test; after.pdf, written after stop, must never be reported.
TEST_F(InotifyStreamTest, NoCallbackAfterStopAndNoStartOnAMissingFolder) {
  Start();
  WriteFile(out + "/before.pdf");
  ASSERT_TRUE(recorder.waitFor(out + "/before.pdf", Flag::ItemCreated));
  WriteFile(out + "/racing.pdf");  // may or may not be delivered, but only before stop() returns
  stream->stop();
  recorder.markStopped();
  WriteFile(out + "/after.pdf");

  // A second stream on the same folder sees a later file; by then the first
  // would have delivered anything it still held.
  Recorder second;
  auto other = factory.create(out, kLatency, second.callback());
  ASSERT_TRUE(other && other->start());
  WriteFile(out + "/later.pdf");
  ASSERT_TRUE(second.waitFor(out + "/later.pdf", Flag::ItemCreated));
  other->stop();
  other->invalidate();
  EXPECT_FALSE(recorder.calledAfterStop());
  // Flags 0 match any event, so a negative index means no event at all for after.pdf.
  EXPECT_LT(recorder.indexOf(out + "/after.pdf", 0), 0);

  stream->invalidate();
  EXPECT_FALSE(stream->start());  // invalidated for good

  // create still returns a stream for a missing folder; only start fails.
  auto missing = factory.create(tmp / "missing", kLatency, [](const std::vector<FileEvent>&) {});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->start());
}

// The callback stops its own stream from the stream's thread. self is set before start, so no call
// can see it null; one file may give several events, and the stop must hold them to a single call.
TEST_F(InotifyStreamTest, StopFromInsideTheCallbackEndsTheStream) {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  FileEventStream* self = nullptr;
  auto s = factory.create(out, kLatency, [&](const std::vector<FileEvent>&) {
    self->stop();
    std::lock_guard lock(mu);
    ++calls;
    cv.notify_all();
  });
  self = s.get();
  ASSERT_TRUE(s->start());
  WriteFile(out + "/one.pdf");
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return calls > 0; }));
  lock.unlock();
  s.reset();  // destroyed while its thread may still be winding down
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kp
