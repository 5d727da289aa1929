// Hand-written fakes of the platform interfaces, with fault switches.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AlertPresenter.h"
#include "FileEventStream.h"
#include "MainQueue.h"
#include "Platform.h"
#include "URLSession.h"
#include "WebView.h"
#include "Window.h"
#include "WorkQueue.h"
#include "Workspace.h"

namespace kp::test {

// Queues closures until drain(); thread-safe to queue into.
class FakeMainQueue final : public MainQueue {
 public:
  // Work is only stored here and nothing runs until drain(), so a test decides exactly when
  // main-queue work happens and on which thread.
  void async(std::function<void()> work) override {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(work));
  }
  // Runs everything queued, including closures queued while draining.
  // Returns how many ran.
  int drain() {
    int n = 0;
    // The lock is dropped before each closure runs, so a closure may call async() on this queue
    // without deadlocking. The loop re-checks the queue each time, so work queued during the drain
    // also runs: if A queues B, one drain() runs A and then B and returns 2.
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(mu_);
        if (pending_.empty()) return n;
        next = std::move(pending_.front());
        pending_.pop_front();
      }
      next();
      ++n;
    }
  }
  size_t pending() const {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  // Declared mutable so that the const pending() can still lock it.
  mutable std::mutex mu_;
  std::deque<std::function<void()>> pending_;
};

// Runs every closure at once on the caller's thread.
class InlineWorkQueue final : public WorkQueue {
 public:
  // Work runs to completion before async() returns. Nested async() calls run at once, depth first,
  // so code under test behaves as if the background work had already finished.
  void async(std::function<void()> work) override { work(); }
};

// Records the scripts it is asked to evaluate. Set `failWith` to make every
// evaluation report that error.
class FakeWebView final : public WebView {
 public:
  // The script is recorded first and then the completion, if any, is called before this returns.
  // It receives failWith, which is an empty optional unless a test sets an error.
  void evaluateJavaScript(const std::string& script, EvaluationCompletion completion) override {
    std::lock_guard lock(mu_);
    scripts_.push_back(script);
    if (completion) completion(failWith);
  }
  std::vector<std::string> scripts() const {
    std::lock_guard lock(mu_);
    return scripts_;
  }
  std::optional<std::string> failWith;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> scripts_;
};

// Fields are public so tests can set up and inspect state directly. The frame starts at the origin
// at 514 x 414, with the minimum and maximum sizes pinned to that same size.
class FakeWindow final : public Window {
 public:
  WindowFrame frame() const override { return frame_; }
  void setMinSize(double w, double h) override { minSize = {w, h}; }
  void setMaxSize(double w, double h) override { maxSize = {w, h}; }
  // Records the flags of the latest call only; setFrameCalls counts every call.
  void setFrame(const WindowFrame& f, bool display, bool animate) override {
    frame_ = f;
    lastDisplay = display;
    lastAnimate = animate;
    ++setFrameCalls;
  }
  void setBackgroundColor(const RGBColor& c) override { background = c; }
  void setContentBackgroundColor(const RGBColor& c) override { contentBackground = c; }
  // Nothing in this fake clears visible; a test hides the window by writing the field itself.
  void makeKeyAndOrderFront() override {
    visible = true;
    ++orderFrontCalls;
  }
  bool isVisible() const override { return visible; }

  WindowFrame frame_{0, 0, 514, 414};
  std::pair<double, double> minSize{514, 414}, maxSize{514, 414};
  bool lastDisplay = false, lastAnimate = false;
  int setFrameCalls = 0, orderFrontCalls = 0;
  std::optional<RGBColor> background, contentBackground;
  bool visible = true;
};

class FakeApplication final : public Application {
 public:
  // Any policy other than Regular is recorded as "accessory".
  void setActivationPolicy(ActivationPolicy p) override { calls.push_back(p == ActivationPolicy::Regular ? "regular" : "accessory"); }
  void activateIgnoringOtherApps() override { calls.push_back("activate"); }
  std::vector<std::string> calls;
};

class FakeAlertPresenter final : public AlertPresenter {
 public:
  // Returns at once after recording, unlike a real modal run.
  void runModal(const std::string& title, const std::string& message) override {
    shown.emplace_back(title, message);
  }
  std::vector<std::pair<std::string, std::string>> shown;
};

// Records opens; deep-link completions are held until complete() is called.
class FakeWorkspace final : public Workspace {
 public:
  // The completion is held, not called, until the test calls completeNext().
  void openURL(const std::string& url, OpenCompletion completion) override {
    opened.push_back(url);
    pendingCompletions.push_back(std::move(completion));
  }
  // Only records the URL and returns whatever plainResult holds at that moment.
  bool openURL(const std::string& url) override {
    plainOpened.push_back(url);
    return plainResult;
  }
  // Completes the oldest held open first (FIFO) and removes it. Call it only while at least one
  // completion is pending.
  void completeNext(std::optional<std::string> error) {
    auto c = std::move(pendingCompletions.front());
    pendingCompletions.erase(pendingCompletions.begin());
    c(std::move(error));
  }
  std::vector<std::string> opened, plainOpened;
  std::vector<OpenCompletion> pendingCompletions;
  bool plainResult = true;
};

// Records requests; completions are held until answered.
class FakeURLSession final : public URLSession {
 public:
  // A request and its completion are stored at the same index, which is the index answer() takes.
  void dataTask(URLRequest request, Completion completion) override {
    std::lock_guard lock(mu_);
    requests.push_back(std::move(request));
    completions.push_back(std::move(completion));
  }
  // The completion is copied under the lock and called after the lock is released, so it may start
  // a new dataTask(). It is not removed, and at() throws std::out_of_range for an index never
  // issued.
  void answer(size_t i, URLResponse response) {
    Completion c;
    {
      std::lock_guard lock(mu_);
      c = completions.at(i);
    }
    c(std::move(response));
  }
  std::vector<URLRequest> requests;
  std::vector<Completion> completions;

 private:
  std::mutex mu_;
};

// A stream whose events the test pushes by hand through emit().
class FakeFileEventStream final : public FileEventStream {
 public:
  explicit FakeFileEventStream(Callback cb) : callback(std::move(cb)) {}
  // Always reports success.
  bool start() override { return started = true; }
  void stop() override { stopped = true; }
  void invalidate() override { invalidated = true; }
  // Delivers the batch synchronously on the caller's thread.
  void emit(const std::vector<FileEvent>& batch) { callback(batch); }
  Callback callback;
  bool started = false, stopped = false, invalidated = false;
};

class FakeFileEventStreamFactory final : public FileEventStreamFactory {
 public:
  // The folder and latency are recorded even when refusing, so a test can check what was asked
  // for. When refuse is set it returns nullptr. Otherwise last keeps a non-owning pointer to a
  // stream that the caller owns.
  std::unique_ptr<FileEventStream> create(const std::string& folder, double latency,
                                          FileEventStream::Callback cb) override {
    folders.push_back(folder);
    latencies.push_back(latency);
    if (refuse) return nullptr;
    auto s = std::make_unique<FakeFileEventStream>(std::move(cb));
    last = s.get();
    return s;
  }
  std::vector<std::string> folders;
  std::vector<double> latencies;
  FakeFileEventStream* last = nullptr;
  bool refuse = false;
};

// A platform made of the fakes above, each reachable by its concrete type.
struct FakePlatform {
  std::shared_ptr<FakeMainQueue> mainQueue = std::make_shared<FakeMainQueue>();
  std::shared_ptr<InlineWorkQueue> globalQueue = std::make_shared<InlineWorkQueue>();
  std::shared_ptr<FakeURLSession> urlSession = std::make_shared<FakeURLSession>();
  std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
  std::shared_ptr<FakeAlertPresenter> alerts = std::make_shared<FakeAlertPresenter>();
  std::shared_ptr<FakeApplication> application = std::make_shared<FakeApplication>();
  std::shared_ptr<FakeFileEventStreamFactory> fileEvents = std::make_shared<FakeFileEventStreamFactory>();

  // Copies the shared pointers, so the Platform and the test reach the same fake objects.
  Platform platform() const {
    return Platform{mainQueue, globalQueue, urlSession, workspace, alerts, application, fileEvents};
  }
};

}  // namespace kp::test
