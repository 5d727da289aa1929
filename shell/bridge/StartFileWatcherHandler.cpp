// The "startFileWatcher" message: the first scan, the event callback and the page replies.
#include "StartFileWatcherHandler.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "AppLog.h"
#include "PageReply.h"
#include "PrintedFiles.h"
#include "Utf8.h"

namespace kp {

namespace {
constexpr double kLatencySeconds = 1.0;

// A regular file, not followed: links and FIFOs are never reported as files.
bool RegularFileAt(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Links, FIFOs, sockets and devices; a folder counts for the first scan.
bool SpecialItemAt(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// `text` for a log line: every byte that is not part of valid UTF-8 as \xNN.
std::string ShowBytes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    for (size_t n = 1; n <= 4 && i + n <= text.size() && !len; ++n)
      if (IsValidUTF8(std::string_view(text).substr(i, n))) len = n;
    if (len) {
      out.append(text, i, len);
      i += len;
      continue;
    }
    char hex[5];
    snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(text[i++]));
    out += hex;
  }
  return out;
}
}  // namespace

StartFileWatcherHandler::StartFileWatcherHandler(const Platform& platform) : platform_(platform) {}

StartFileWatcherHandler::~StartFileWatcherHandler() {
  // The stream's callback uses this handler: end it before anything else goes.
  if (stream_) {
    stream_->stop();
    stream_->invalidate();
    stream_.reset();
  }
}

void StartFileWatcherHandler::setWebView(std::weak_ptr<WebView> webView) {
  std::lock_guard lock(webViewLock_);
  webView_ = std::move(webView);
}

std::weak_ptr<WebView> StartFileWatcherHandler::webView() const {
  std::lock_guard lock(webViewLock_);
  return webView_;
}

void StartFileWatcherHandler::didReceiveScriptMessage(const ScriptValue&) {
  // Set before anything else, so that nothing below is ever tried twice.
  if (watching_) return;
  watching_ = true;
  {
    std::lock_guard lock(notifiedPathsLock_);
    notifiedPaths_.clear();
  }

  const std::string folder = PrintedFilesDirectory();
  if (!folder.empty()) {
    std::error_code ignored;  // a folder that cannot be made shows as a failed listing
    std::filesystem::create_directories(folder, ignored);
  }

  std::string error;
  auto names = ListDirectory(folder, &error);
  if (!names) AppLog("[startFileWatcher] Cannot scan directory: %@", error);
  int count = 0;
  for (const auto& name : names.value_or(std::vector<std::string>{})) {
    if (!IsPDFName(name)) continue;
    const std::string path = AppendPathComponent(folder, name);
    if (SpecialItemAt(path)) continue;
    if (IsValidUTF8(name)) AppLog("[startFileWatcher] Existing file queued: %@", name);
    notifyFile(path);
    ++count;
  }
  if (count == 0) AppLog("[startFileWatcher] No existing PDF files found.");

  if (folder.empty()) return;  // no usable folder: nothing to watch
  if (platform_.fileEvents) {
    // The callback holds the handler unowned: the destructor ends the stream first.
    stream_ = platform_.fileEvents->create(folder, kLatencySeconds, [this](const std::vector<FileEvent>& batch) {
      PrintedFilesEventCallback(*this, batch);
    });
  }
  if (!stream_ || !stream_->start()) {
    if (stream_) stream_->invalidate();
    stream_.reset();
    AppLog("[startFileWatcher] Cannot watch %@", folder);
    return;
  }
  AppLog("[startFileWatcher] Watching %@", folder);
}

void StartFileWatcherHandler::notifyFile(const std::string& path) {
  // The page's script engine runs no script that is not UTF-8: such a path
  // would count as reported and never reach the page.
  if (!IsValidUTF8(path)) {
    AppLog("[startFileWatcher] Cannot report a file whose path is not valid UTF-8: %@",
           ShowBytes(LastPathComponent(path)));
    return;
  }
  {
    std::lock_guard lock(notifiedPathsLock_);
    if (!notifiedPaths_.insert(path).second) {
      AppLog("[startFileWatcher] Duplicate notification suppressed: %@", LastPathComponent(path));
      return;
    }
  }
  // Queued also from the main thread: replies reach the page in sending order.
  platform_.mainQueue->async([webView = webView(), script = NewPrintedFileScript(path)] {
    evaluateNewPrintedFileScript(webView, script);
  });
}

void StartFileWatcherHandler::clearNotifiedPath(const std::string& path) {
  std::lock_guard lock(notifiedPathsLock_);
  notifiedPaths_.erase(path);
}

void PrintedFilesEventCallback(StartFileWatcherHandler& handler, const std::vector<FileEvent>& batch) {
  for (const auto& event : batch) {
    if (!(event.flags & FileEventFlag::ItemIsFile)) continue;
    if (event.flags & FileEventFlag::ItemRemoved) {
      // A removal only forgets, whatever else the event says.
      if (IsPDFName(event.path)) handler.clearNotifiedPath(event.path);
      continue;
    }
    // The ".tmp" name of a rename into place fails the PDF test; the new name passes.
    if ((event.flags & FileEventFlag::ItemRenamed) && IsPDFName(event.path) && RegularFileAt(event.path)) {
      if (IsValidUTF8(event.path)) AppLog("[startFileWatcher] New file detected: %@", LastPathComponent(event.path));
      handler.notifyFile(event.path);
    }
  }
}

std::string NewPrintedFileScript(const std::string& path) {
  return "window.kolvane && typeof window.kolvane._onNewPrintedFile === 'function' && "
         "window.kolvane._onNewPrintedFile('" +
         EscapeForSingleQuotedJS(path) + "')";
}

void evaluateNewPrintedFileScript(const std::weak_ptr<WebView>& webView, const std::string& script) {
  // A reply that finds no web view is dropped; the path stays reported.
  if (auto view = webView.lock()) view->evaluateJavaScript(script);
}

}  // namespace kp
