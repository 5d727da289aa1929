// The "uploadPrintedFile" message: a printed file posted to the fax service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Platform.h"
#include "ScriptMessageHandler.h"
#include "WebView.h"

namespace kp {

// Posts a file of the output folder as multipart form data to the page's
// endpoint with the page's bearer token, and answers every message that is
// JSON text with exactly one window.kolvane._onUploadResult('<result>'),
// from the message itself or later from the request's completion.
class UploadPrintedFileHandler final : public ScriptMessageHandler {
 public:
  explicit UploadPrintedFileHandler(const Platform& platform);
  void didReceiveScriptMessage(const ScriptValue& body) override;
  void setWebView(std::weak_ptr<WebView> webView) { webView_ = std::move(webView); }
  std::weak_ptr<WebView> webView() const { return webView_; }

 private:
  Platform platform_;
  std::weak_ptr<WebView> webView_;
};

// Files longer than this are removed instead of uploaded: 150 MiB.
inline constexpr std::uint64_t kMaxUploadBytes = 157286400;

// "Boundary-" and a new random (version 4) UUID in upper case; 45 characters.
std::string NewMultipartBoundary();

// The reply script for an upload result given as compact JSON text. Pure.
std::string UploadResultScript(std::string_view resultJSON);

// The informative text of the alert for a file that is too large. Pure.
std::string FileTooLargeAlertText(std::string_view fileName, std::uint64_t length);

}  // namespace kp
