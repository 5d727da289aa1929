// The "uploadPrintedFile" message: a printed file posted to the fax service.
#include "UploadPrintedFileHandler.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>

#include <nlohmann/json.hpp>

#include "AppLog.h"
#include "AppVersion.h"
#include "JsonText.h"
#include "PageReply.h"
#include "PrintedFiles.h"
#include "Utf8.h"

namespace kp {

namespace {

using Result = nlohmann::ordered_json;

// What a reply needs after the message has returned: the handler's queue and
// its web view (set once at launch, before the first message).
struct ReplyTarget {
  std::shared_ptr<MainQueue> mainQueue;
  std::weak_ptr<WebView> webView;
};

void FireCallback(const ReplyTarget& target, const Result& result) {
  std::string script =
      UploadResultScript(result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  QueuePageReply(*target.mainQueue, target.webView, std::move(script));
}

void CallbackPathStoragePath(const ReplyTarget& target, const std::string& path, const nlohmann::json& storagePath) {
  Result result;
  result["path"] = path;
  result["storagePath"] = storagePath;
  FireCallback(target, result);
}

void CallbackPathError(const ReplyTarget& target, const std::string& path, const std::string& error) {
  Result result;
  result["path"] = path;
  result["error"] = error.empty() ? std::string("unknown") : error;
  FireCallback(target, result);
}

// The token as it goes into the header: a text as it is, any other JSON value
// by its description (a number by its digits).
std::string TokenText(const nlohmann::json& token) {
  if (token.is_string()) return token.get<std::string>();
  if (token.is_number_float()) return ScriptValue::number(token.get<double>()).description();
  return token.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A value for a log line; "(null)" when there is none.
std::string LogText(const std::optional<nlohmann::json>& value) {
  if (!value) return "(null)";
  if (value->is_string()) return value->get<std::string>();
  return value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void HandleUploadResponse(const ReplyTarget& target, const std::string& path, const URLResponse& response) {
  if (response.error) {
    AppLog("[uploadPrintedFile] Network error: %@", *response.error);
    CallbackPathError(target, path, *response.error);
    return;
  }
  if (response.statusCode < 200 || response.statusCode > 299) {
    AppLog("[uploadPrintedFile] HTTP %ld: %@", response.statusCode,
           IsValidUTF8(response.body) ? response.body : std::string("(null)"));
    CallbackPathError(target, path, "HTTP " + std::to_string(response.statusCode));
    return;
  }
  std::optional<nlohmann::json> storagePath;
  const auto answer = ParseBoundedJSON(response.body);
  if (answer.is_object()) {
    if (const auto it = answer.find("path"); it != answer.end()) storagePath = *it;
  }
  AppLog("[uploadPrintedFile] OK -> %@", LogText(storagePath));
  CallbackPathStoragePath(target, path, storagePath ? *storagePath : nlohmann::json(""));
}

// An open file of the output folder, checked after opening: what is read is
// what was checked, even if a folder on the way was swapped meanwhile.
struct OpenedFile {
  int fd = -1;
  std::string resolvedPath;
  std::uint64_t length = 0;  // from fstat, before anything is read
  ~OpenedFile() {
    if (fd >= 0) close(fd);
  }
};

bool OpenInsideOutputFolder(const std::string& path, OpenedFile& file) {
  std::string error;
  const auto resolved = ResolvePathInsideOutputFolder(path, &error);
  if (!resolved) return false;
  // Non-blocking, so that a FIFO cannot hold the main thread in open().
  file.fd = open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (file.fd < 0) return false;
  struct stat st {};
  if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;

  // Where the opened file really is.
  char where[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(file.fd);
  const ssize_t n = readlink(link.c_str(), where, sizeof where - 1);
  if (n > 0) {
    file.resolvedPath.assign(where, static_cast<size_t>(n));
  } else {
    // Without /proc: the path must still name the very file opened.
    struct stat again {};
    if (lstat(resolved->c_str(), &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino) return false;
    file.resolvedPath = *resolved;
  }
  const auto folder = ResolvedPrintedFilesDirectory(&error);
  if (!folder || file.resolvedPath == *folder || !IsSameOrBelowFolder(file.resolvedPath, *folder)) return false;
  file.length = static_cast<std::uint64_t>(st.st_size);
  return true;
}

// Asks for huge pages under a large buffer that is about to be filled: the
// fill then takes one page fault per 2 MiB instead of one per 4 KiB, which
// is most of the cost of reading a large file whole. Only a hint.
void AdviseHugePages(const std::string& buffer) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + buffer.capacity()) & ~(kHuge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Appends the file to `out` (whose capacity is reserved already): the
// `expected` bytes that fstat gave and, if the file grew since, the rest, but
// never more than `limit` + 1 bytes in all. Read through a small buffer so
// the body's memory is written once, not cleared first.
bool ReadAppending(int fd, std::string& out, std::uint64_t limit, std::uint64_t& count) {
  constexpr size_t kChunk = 1u << 20;
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  count = 0;
  while (count <= limit) {
    const ssize_t n = read(fd, chunk.get(), static_cast<size_t>(std::min<std::uint64_t>(kChunk, limit + 1 - count)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(chunk.get(), static_cast<size_t>(n));
    count += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Removes the opened file by its checked path, only while that path still
// names the very file that was opened.
void RemoveOpenedFile(const OpenedFile& file) {
  struct stat st {}, now {};
  if (fstat(file.fd, &st) != 0 || lstat(file.resolvedPath.c_str(), &now) != 0) return;
  if (st.st_dev != now.st_dev || st.st_ino != now.st_ino) return;
  std::string ignored;
  RemovePrintedFile(file.resolvedPath, &ignored);
}

}  // namespace

std::string NewMultipartBoundary() {
  unsigned char b[16];
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    std::random_device rd;
    for (auto& byte : b) byte = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "Boundary-";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

std::string UploadResultScript(std::string_view resultJSON) {
  return "window.kolvane && typeof window.kolvane._onUploadResult === 'function' && "
         "window.kolvane._onUploadResult('" +
         EscapeForSingleQuotedJS(resultJSON) + "')";
}

std::string FileTooLargeAlertText(std::string_view fileName, std::uint64_t length) {
  char megabytes[64];
  std::snprintf(megabytes, sizeof megabytes, "%.0f", static_cast<double>(length) / 1048576.0);
  return "The file \"" + std::string(fileName) + "\" is too large to fax (" + megabytes + " MB). The limit is " +
         std::to_string(kMaxUploadBytes / 1048576) + " MB.";
}

UploadPrintedFileHandler::UploadPrintedFileHandler(const Platform& platform) : platform_(platform) {}

void UploadPrintedFileHandler::didReceiveScriptMessage(const ScriptValue& body) {
  const auto text = body.text();
  if (!text) return;
  const ReplyTarget target{platform_.mainQueue, webView_};

  // 1. The message: "path" and "endpoint" texts, "token" any value.
  const auto message = ParseBoundedJSON(*text);
  const nlohmann::json* pathValue = nullptr;
  const nlohmann::json* tokenValue = nullptr;
  const nlohmann::json* endpointValue = nullptr;
  if (message.is_object()) {
    if (auto it = message.find("path"); it != message.end()) pathValue = &*it;
    if (auto it = message.find("token"); it != message.end()) tokenValue = &*it;
    if (auto it = message.find("endpoint"); it != message.end()) endpointValue = &*it;
  }
  const std::string path = pathValue && pathValue->is_string() ? pathValue->get<std::string>() : std::string();
  if (!pathValue || !tokenValue || !endpointValue || !pathValue->is_string() || !endpointValue->is_string()) {
    AppLog("[uploadPrintedFile] Invalid message -- missing path, token, or endpoint");
    CallbackPathError(target, path, "Missing path, token, or endpoint");
    return;
  }
  const std::string endpoint = endpointValue->get<std::string>();
  const std::string fileName = LastPathComponent(path);

  // 2. Only a regular file inside the output folder is opened; its length is
  // known before a byte of it is read.
  OpenedFile file;
  if (!OpenInsideOutputFolder(path, file)) {
    AppLog("[uploadPrintedFile] Cannot read file: %@", WithVisibleNul(path));
    CallbackPathError(target, path, "Cannot read file");
    return;
  }

  const auto refuseTooLarge = [&](std::uint64_t length) {
    AppLog("[uploadPrintedFile] File too large: %lu bytes - deleting and alerting user.", length);
    RemoveOpenedFile(file);
    CallbackPathError(target, path, "native_handled");
    // Queued after the reply, so the page hears of it first.
    platform_.mainQueue->async([alerts = platform_.alerts, text = FileTooLargeAlertText(fileName, length)] {
      if (alerts) alerts->runModal("File cannot be faxed", text);
    });
  };
  if (file.length > kMaxUploadBytes) {
    refuseTooLarge(file.length);
    return;
  }

  // 3. The body, assembled whole; the file is read once, into its place in it.
  const std::string boundary = NewMultipartBoundary();
  auto multipart = std::make_shared<std::string>();
  const std::string head = "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"" +
                           fileName + "\"\r\n" + "Content-Type: application/pdf\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  multipart->reserve(head.size() + static_cast<size_t>(file.length) + tail.size());
  AdviseHugePages(*multipart);
  multipart->append(head);
  std::uint64_t length = 0;
  if (!ReadAppending(file.fd, *multipart, kMaxUploadBytes, length)) {
    AppLog("[uploadPrintedFile] Cannot read file: %@", path);
    CallbackPathError(target, path, "Cannot read file");
    return;
  }
  if (length > kMaxUploadBytes) {  // grew since it was measured
    multipart.reset();
    struct stat st {};
    refuseTooLarge(fstat(file.fd, &st) == 0 ? std::max<std::uint64_t>(length, static_cast<std::uint64_t>(st.st_size))
                                            : length);
    return;
  }
  multipart->append(tail);

  URLRequest request;
  request.url = endpoint;
  request.method = "POST";
  request.headers = {
      {"Content-Type", "multipart/form-data; boundary=" + boundary},
      {"Authorization", "Bearer " + TokenText(*tokenValue)},
      {"X-Yorrel-App", "platform=printer;appname=kolvane;appver=" + AppVersionString()},
      {"X-Yorrel-App-Version", "web"},
      {"X-Yorrel-Client-Id", "fax-printer-client"},
  };
  request.body = std::move(multipart);

  AppLog("[uploadPrintedFile] Uploading %@ (%lu KB)", fileName, length / 1024);
  // An endpoint that is no http(s) URL fails in the session, as a transport error.
  platform_.urlSession->dataTask(std::move(request),
                                 [target, path](URLResponse response) { HandleUploadResponse(target, path, response); });
}

}  // namespace kp
