// File-event streams on inotify: one reader thread per stream, batches per latency.
#include "InotifyFileEventStream.h"

#include "SignalStack.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kp {
namespace {

using Clock = std::chrono::steady_clock;

// IN_EXCL_UNLINK: nothing more from a file once it is unlinked.
constexpr uint32_t kFolderMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_EXCL_UNLINK | IN_ONLYDIR;
constexpr size_t kReadBufferSize = 512 * 1024;
constexpr int kRootRetryMs = 1000;  // how often a missing root is looked for again

std::string Join(const std::string& folder, const std::string& name) {
  size_t end = folder.size();
  while (end > 1 && folder[end - 1] == '/') --end;
  std::string out = folder.substr(0, end);
  if (out != "/") out += '/';
  return out + name;
}

// The kind flag of an item of type `mode`: only a regular file is a file.
uint32_t KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileEventFlag::ItemIsFile;
  if (S_ISDIR(mode)) return FileEventFlag::ItemIsDir;
  if (S_ISLNK(mode)) return FileEventFlag::ItemIsSymlink;
  return 0;  // FIFOs, sockets, devices
}

// The kind of the item at `path`, not followed. inotify tells folders only;
// an item already gone is taken for a file, so that its removal still counts.
uint32_t KindAt(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return FileEventFlag::ItemIsFile;
  return KindOf(st.st_mode);
}

// Everything the reader thread touches. Shared between the stream and its
// thread, so that a stream stopped from inside its own callback may go away
// while that thread winds down.
struct State {
  State(std::string folder, double latencySeconds, FileEventStream::Callback cb)
      : root(std::move(folder)),
        latency(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(latencySeconds))),
        callback(std::move(cb)) {}
  ~State() { closeFds(); }

  void closeFds() {
    if (inotifyFd >= 0) close(inotifyFd);
    if (wakeFd >= 0) close(wakeFd);
    inotifyFd = wakeFd = -1;
  }

  const std::string root;
  const Clock::duration latency;
  const FileEventStream::Callback callback;
  int inotifyFd = -1;
  int wakeFd = -1;
  std::atomic<bool> stopping{false};

  // Below: the reader thread's own (and start()'s, before the thread runs).
  struct Watch {
    int parent = -1;       // -1 for the root
    std::string name;      // the root's path for the root
    bool detached = false; // moved away; its events are dropped until it returns
  };
  std::unordered_map<int, Watch> watches;
  int rootWd = -1;
  // Rename cookie -> folder moved from, with the batch it was moved in.
  struct MovedAway {
    int wd;
    uint64_t batch;
  };
  std::unordered_map<uint32_t, MovedAway> movedAway;
  uint64_t batchNumber = 0;
  std::vector<FileEvent> batch;
  // Entries a new folder's walk reported as arrived, until their batch goes:
  // when the kernel saw the same arrival too (it came after the watch, before
  // the walk), its event is not reported a second time.
  std::unordered_set<std::string> walked;

  // What walking a folder reports of the entries it finds: nothing; each as
  // created; each non-folder as created and renamed after lost events
  // (Rescan) or in a folder just made (Arrived).
  enum class Report { Nothing, Created, Rescan, Arrived };

  std::optional<std::string> pathOf(int wd) const {
    std::vector<const std::string*> names;
    for (int depth = 0; depth < 4096; ++depth) {
      auto it = watches.find(wd);
      if (it == watches.end() || it->second.detached) return std::nullopt;
      if (it->second.parent < 0) {
        std::string path = it->second.name;
        for (auto n = names.rbegin(); n != names.rend(); ++n) path = Join(path, **n);
        return path;
      }
      names.push_back(&it->second.name);
      wd = it->second.parent;
    }
    return std::nullopt;
  }

  int addWatch(const std::string& path, int parent, const std::string& name) {
    // Below the root, links are not followed: a link to a folder elsewhere is
    // an item of this tree, not part of it.
    const uint32_t mask = parent < 0 ? (kFolderMask | IN_DELETE_SELF | IN_MOVE_SELF) : (kFolderMask | IN_DONT_FOLLOW);
    const int wd = inotify_add_watch(inotifyFd, path.c_str(), mask);
    if (wd < 0) return -1;
    watches[wd] = Watch{parent, name, false};
    return wd;
  }

  // Watches every folder below `path` (whose watch is `wd`) and reports what
  // it finds as `report` says.
  void watchTree(const std::string& path, int wd, Report report) {
    std::unordered_set<int> seen{wd};
    watchTree(path, wd, report, seen);
  }
  // `seen` collects the watches met, so that a folder met twice (a bind
  // mount of a folder above it) ends the walk there.
  void watchTree(const std::string& path, int wd, Report report, std::unordered_set<int>& seen) {
    DIR* dir = opendir(path.c_str());
    if (!dir) return;
    std::vector<std::pair<std::string, uint32_t>> entries;
    while (const dirent* e = readdir(dir)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      uint32_t kind = KindOf(DTTOIF(e->d_type));
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        kind = fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? KindOf(st.st_mode) : 0;
      }
      entries.emplace_back(e->d_name, kind);
    }
    closedir(dir);
    for (const auto& [name, kind] : entries) {
      const std::string child = Join(path, name);
      const bool isDir = kind == FileEventFlag::ItemIsDir;
      if (report == Report::Created || (report == Report::Arrived && isDir))
        batch.push_back({child, kind | FileEventFlag::ItemCreated});
      else if ((report == Report::Rescan || report == Report::Arrived) && !isDir)
        batch.push_back({child, kind | FileEventFlag::ItemCreated | FileEventFlag::ItemRenamed});
      if (report == Report::Arrived) walked.insert(child);
      if (!isDir) continue;
      const int childWd = addWatch(child, wd, name);
      if (childWd < 0) continue;
      if (!seen.insert(childWd).second) continue;
      watchTree(child, childWd, report, seen);
    }
  }

  int findChild(int parent, const std::string& name) const {
    for (const auto& [wd, w] : watches)
      if (w.parent == parent && w.name == name && !w.detached) return wd;
    return -1;
  }

  void removeSubtree(int top) {
    std::vector<int> doomed;
    for (const auto& [wd, w] : watches) {
      int at = wd;
      for (int depth = 0; at >= 0 && depth < 4096; ++depth) {
        if (at == top) {
          doomed.push_back(wd);
          break;
        }
        auto it = watches.find(at);
        at = it == watches.end() ? -1 : it->second.parent;
      }
    }
    for (int wd : doomed) {
      inotify_rm_watch(inotifyFd, wd);
      watches.erase(wd);
    }
  }

  // Folders moved away whose arrival inside the tree has not come by the end
  // of the next batch have left it.
  void settleMoves() {
    for (auto it = movedAway.begin(); it != movedAway.end();) {
      if (it->second.batch == batchNumber) {
        ++it;
        continue;
      }
      auto w = watches.find(it->second.wd);
      if (w != watches.end() && w->second.detached) removeSubtree(it->second.wd);
      it = movedAway.erase(it);
    }
    ++batchNumber;
  }

  // After events were lost: the tree walked afresh, every folder in it
  // watched, watches of folders no longer in it dropped, every item reported.
  void rescan() {
    batch.push_back({root, kFileEventMustScanSubDirs | FileEventFlag::ItemIsDir});
    movedAway.clear();
    const int wd = addWatch(root, -1, root);
    if (wd < 0) return;
    rootWd = wd;
    std::unordered_set<int> seen{wd};
    watchTree(root, wd, Report::Rescan, seen);
    std::vector<int> stale;
    for (const auto& [w, unused] : watches)
      if (!seen.count(w)) stale.push_back(w);
    for (int w : stale) {
      inotify_rm_watch(inotifyFd, w);
      watches.erase(w);
    }
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      rescan();
      return;
    }
    if (ev.mask & IN_IGNORED) {
      watches.erase(ev.wd);
      if (ev.wd == rootWd) rootWd = -1;
      return;
    }
    if (ev.mask & IN_DELETE_SELF) {
      // A sub-folder's removal is reported by its parent; only the root has none.
      if (ev.wd == rootWd) batch.push_back({root, FileEventFlag::ItemIsDir | FileEventFlag::ItemRemoved});
      return;
    }
    if (ev.mask & IN_MOVE_SELF) {
      // The stream watches a path: a root moved elsewhere is no longer it.
      if (ev.wd == rootWd) {
        batch.push_back({root, FileEventFlag::ItemIsDir | FileEventFlag::ItemRenamed});
        removeSubtree(rootWd);
        rootWd = -1;
        movedAway.clear();
      }
      return;
    }
    if (ev.len == 0) return;
    const auto folder = pathOf(ev.wd);
    if (!folder) return;  // unknown, or inside a folder moved away
    const std::string name(ev.name, strnlen(ev.name, ev.len));
    const std::string path = Join(*folder, name);
    const bool isDir = ev.mask & IN_ISDIR;
    if (!walked.empty() && walked.erase(path) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) return;
    const uint32_t kind = isDir ? FileEventFlag::ItemIsDir : KindAt(path);

    if (ev.mask & IN_CREATE) {
      batch.push_back({path, kind | FileEventFlag::ItemCreated});
      if (isDir) {
        const int wd = addWatch(path, ev.wd, name);
        // Items made or moved in before the watch was in place would go
        // unheard: what is there now is reported as having just arrived.
        if (wd >= 0) watchTree(path, wd, Report::Arrived);
      }
    }
    if (ev.mask & IN_DELETE) batch.push_back({path, kind | FileEventFlag::ItemRemoved});
    if (ev.mask & IN_MOVED_FROM) {
      batch.push_back({path, kind | FileEventFlag::ItemRenamed});
      if (isDir) {
        const int wd = findChild(ev.wd, name);
        if (wd >= 0) {
          watches[wd].detached = true;
          movedAway[ev.cookie] = MovedAway{wd, batchNumber};
        }
      }
    }
    if (ev.mask & IN_MOVED_TO) {
      batch.push_back({path, kind | FileEventFlag::ItemRenamed});
      if (isDir) {
        auto moved = movedAway.find(ev.cookie);
        if (moved != movedAway.end() && watches.count(moved->second.wd)) {
          auto& w = watches[moved->second.wd];
          w.parent = ev.wd;
          w.name = name;
          w.detached = false;
          movedAway.erase(moved);
        } else {
          const int wd = addWatch(path, ev.wd, name);
          if (wd >= 0) watchTree(path, wd, Report::Nothing);
        }
      }
    }
    if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) batch.push_back({path, kind | FileEventFlag::ItemModified});
  }

  // While the root is gone, a folder made again at its path is watched anew
  // and everything already in it reported as created.
  void rewatchRoot() {
    const int wd = addWatch(root, -1, root);
    if (wd < 0) return;
    rootWd = wd;
    batch.push_back({root, FileEventFlag::ItemIsDir | FileEventFlag::ItemCreated});
    watchTree(root, wd, Report::Created);
  }

  // Reads everything the kernel holds now.
  void readAll(std::vector<char>& buf) {
    for (;;) {
      const ssize_t n = read(inotifyFd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // The kernel pads each name so that the next event stays aligned.
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
        handle(*ev);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  static void run(std::shared_ptr<State> self) {
    UseAlternateSignalStack();  // a stack overflow here still leaves a crash report
    State& s = *self;
    std::vector<char> buf(kReadBufferSize);
    std::optional<Clock::time_point> deadline;
    while (!s.stopping.load()) {
      int timeout = -1;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        timeout = left > 0 ? static_cast<int>(left) : 0;
      }
      if (s.rootWd < 0 && (timeout < 0 || timeout > kRootRetryMs)) timeout = kRootRetryMs;
      pollfd fds[2] = {{s.inotifyFd, POLLIN, 0}, {s.wakeFd, POLLIN, 0}};
      const int r = poll(fds, 2, timeout);
      if (s.stopping.load()) break;
      if (r < 0 && errno != EINTR) break;
      if (r > 0 && (fds[0].revents & POLLIN)) s.readAll(buf);
      if (s.rootWd < 0) s.rewatchRoot();
      if (!s.batch.empty() && !deadline) deadline = Clock::now() + s.latency;
      if (deadline && Clock::now() >= *deadline) {
        s.settleMoves();
        std::vector<FileEvent> out;
        out.swap(s.batch);
        s.walked.clear();
        deadline.reset();
        if (out.empty() || s.stopping.load()) continue;
        try {
          s.callback(out);
        } catch (...) {
          // A callback must not end the stream's thread.
        }
      }
    }
  }
};

class InotifyFileEventStream final : public FileEventStream {
 public:
  explicit InotifyFileEventStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~InotifyFileEventStream() override {
    stop();
    invalidate();
  }

  bool start() override {
    std::lock_guard lock(mu_);
    if (invalidated_ || stoppedFromInside_) return false;
    if (thread_.joinable()) return true;
    State& s = *state_;
    if (s.rootWd < 0) {
      s.rootWd = s.addWatch(s.root, -1, s.root);
      if (s.rootWd < 0) return false;
      s.watchTree(s.root, s.rootWd, State::Report::Nothing);
    }
    s.stopping = false;
    uint64_t pending = 0;  // a wake-up left by an earlier stop()
    [[maybe_unused]] ssize_t n = read(s.wakeFd, &pending, sizeof pending);
    thread_ = std::thread(&State::run, state_);
    return true;
  }

  void stop() override {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) return;
    state_->stopping = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(state_->wakeFd, &one, sizeof one);
    if (thread_.get_id() == std::this_thread::get_id()) {
      // Called from the callback: the thread ends once the callback returns.
      thread_.detach();
      stoppedFromInside_ = true;
    } else {
      thread_.join();
    }
  }

  void invalidate() override {
    stop();
    std::lock_guard lock(mu_);
    if (invalidated_) return;
    invalidated_ = true;
    // A thread still winding down closes them when it lets go of the state.
    if (!stoppedFromInside_) state_->closeFds();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<State> state_;
  std::thread thread_;
  bool invalidated_ = false;
  bool stoppedFromInside_ = false;
};

}  // namespace

std::unique_ptr<FileEventStream> InotifyFileEventStreamFactory::create(const std::string& folder,
                                                                       double latencySeconds,
                                                                       FileEventStream::Callback callback) {
  auto state = std::make_shared<State>(folder, latencySeconds, std::move(callback));
  state->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  state->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->inotifyFd < 0 || state->wakeFd < 0) return nullptr;
  return std::make_unique<InotifyFileEventStream>(std::move(state));
}

}  // namespace kp
