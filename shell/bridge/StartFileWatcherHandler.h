// The "startFileWatcher" message: printed files reported to the page.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "FileEventStream.h"
#include "Platform.h"
#include "ScriptMessageHandler.h"
#include "WebView.h"

namespace kp {

// On the first message: makes sure the output folder exists, reports each PDF
// already in it and starts the folder's event stream; from then on every
// ".pdf" file that comes into place by a rename is reported, each full path at
// most once. Later messages do nothing.
//
// Threads: the message entry runs on the main thread; the stream's callback
// calls notifyFile() and clearNotifiedPath() on the stream's thread. Replies
// reach the page through the main queue, in the order sent. The destructor
// stops the stream first, so no callback is running or will run once it has
// begun tearing the rest down.
class StartFileWatcherHandler final : public ScriptMessageHandler {
 public:
  explicit StartFileWatcherHandler(const Platform& platform);
  ~StartFileWatcherHandler() override;

  void didReceiveScriptMessage(const ScriptValue& body) override;
  void setWebView(std::weak_ptr<WebView> webView);
  std::weak_ptr<WebView> webView() const;

  // Reports `path` to the page unless it was reported before. A path that is
  // not valid UTF-8 cannot reach the page: it is logged and not marked
  // reported. Any thread.
  void notifyFile(const std::string& path);
  // Forgets a reported path, so that a later file there is reported again.
  // Any thread.
  void clearNotifiedPath(const std::string& path);

 private:
  Platform platform_;
  std::unique_ptr<FileEventStream> stream_;
  bool watching_ = false;  // main thread only

  std::mutex notifiedPathsLock_;
  std::unordered_set<std::string> notifiedPaths_;

  mutable std::mutex webViewLock_;
  std::weak_ptr<WebView> webView_;
};

// The stream's callback: forgets removed PDF paths and reports PDF regular
// files that came into place by a rename. Runs on the stream's thread.
void PrintedFilesEventCallback(StartFileWatcherHandler& handler, const std::vector<FileEvent>& batch);

// The page reply that hands `path` to window.kolvane._onNewPrintedFile.
std::string NewPrintedFileScript(const std::string& path);

// Main queue: evaluates `script` in the web view when it still exists; the
// outcome is dropped.
void evaluateNewPrintedFileScript(const std::weak_ptr<WebView>& webView, const std::string& script);

}  // namespace kp
