// The output folder, the PDF test and the path rules for page paths.
#include "PrintedFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Utf8.h"
#include "home_folder.h"

namespace kp {

namespace {

// Gives the system's message for an errno value; the callers use it as their error text.
std::string ErrnoText(int err) { return std::strerror(err); }

// System calls read a path only up to its first NUL, so a path holding one would name a different
// file; callers refuse such paths.
bool HoldsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // A negative value means the open failed, so there is nothing to close.
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The path of the folder an open descriptor stands for, as the kernel knows
// it; falls back to realpath of `openedAs` checked against the descriptor.
std::optional<std::string> OpenedFolderPath(int fd, const std::string& openedAs, std::string* error) {
  char buf[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink writes no terminator, so the string is built from the `n` bytes it returned. A
  // failure (no /proc) or a result that does not start with '/' falls through to the realpath
  // road.
  ssize_t n = readlink(link.c_str(), buf, PATH_MAX);
  if (n > 0 && buf[0] == '/') return std::string(buf, static_cast<size_t>(n));

  auto resolved = ResolvePath(openedAs, error);
  if (!resolved) return std::nullopt;
  struct stat a {}, b {};
  // The realpath answer counts only when it names the same device and inode as the open
  // descriptor. A folder swapped after the open is refused rather than trusted by its name.
  if (fstat(fd, &a) != 0 || stat(resolved->c_str(), &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    if (error) *error = std::string(kOutsideOutputFolderError);
    return std::nullopt;
  }
  return resolved;
}

// Splits a page path into the folder that holds the item and the item's name.
// Trailing separators are dropped first, so that "x.pdf/" never follows a link.
bool SplitItemPath(const std::string& path, std::string* folder, std::string* name) {
  // Examples: "a/b.pdf//" gives folder "a" and name "b.pdf"; "x.pdf" gives "." and "x.pdf"; "/x"
  // gives "/" and "x"; "///" shrinks to "/" and is refused.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p == "/") return false;
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) {
    *folder = ".";
    *name = p;
  } else {
    *folder = slash == 0 ? "/" : p.substr(0, slash);
    *name = p.substr(slash + 1);
  }
  return !name->empty();
}

// The removal check, and the removal itself when `remove` is set, through one
// handle of the holding folder.
bool CheckOrRemove(const std::string& path, bool remove, std::string* error) {
  std::string ignored;
  // With the local fallback, the steps below can write *error without testing for null.
  if (!error) error = &ignored;
  auto outputFolder = ResolvedPrintedFilesDirectory(error);
  if (!outputFolder) return false;

  if (HoldsNul(path)) {
    *error = std::string(kNulInPathError);
    return false;
  }
  std::string folder, name;
  if (!SplitItemPath(path, &folder, &name)) {
    *error = std::string(kOutsideOutputFolderError);
    return false;
  }
  // The holding folder is opened once, and every later check and the unlink go through this
  // descriptor. The folder that was tested is therefore the one the name is removed from, even if
  // paths change meanwhile.
  Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    *error = ErrnoText(errno);
    return false;
  }
  auto holder = OpenedFolderPath(dir.get(), folder, error);
  if (!holder) return false;
  if (!IsSameOrBelowFolder(*holder, *outputFolder)) {
    *error = std::string(kOutsideOutputFolderError);
    return false;
  }

  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a symbolic link be judged, and later removed, as itself, never as
  // its target.
  if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    *error = ErrnoText(errno);
    return false;
  }
  // Folders are never removed here, and they are reported with the outside-folder error.
  if (S_ISDIR(st.st_mode)) {
    *error = std::string(kOutsideOutputFolderError);
    return false;
  }
  if (!remove) return true;
  if (unlinkat(dir.get(), name.c_str(), 0) != 0) {
    *error = ErrnoText(errno);
    return false;
  }
  return true;
}

}  // namespace

std::string PrintedFilesDirectory() {
  // A non-empty environment value wins over the home folder; an empty one is ignored.
  if (const char* dir = std::getenv("KOLVANE_OUTPUT_DIR"); dir && *dir) {
    // A value that is not text names no folder we could show or compare.
    if (!IsValidUTF8(dir)) return {};
    return dir;
  }
  const std::string home = home_folder();
  // With no home folder known there is no output folder, and the empty result tells callers so.
  if (home.empty()) return {};
  return AppendPathComponent(home, "Library/Application Support/KolvanePrint");
}

std::string LastPathComponent(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // Examples: "a/b/" gives "b", "///" gives "/", and "" gives "".
  if (end == 0) return path.empty() ? std::string() : std::string("/");
  const size_t slash = path.rfind('/', end - 1);
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  return std::string(path.substr(start, end - start));
}

std::string PathExtension(std::string_view path) {
  const std::string name = LastPathComponent(path);
  const size_t dot = name.rfind('.');
  // The extension is the text after the last dot of the last component. So "a.tar.gz" gives "gz",
  // ".pdf" gives "pdf", and "x." gives "".
  if (dot == std::string::npos) return {};
  return name.substr(dot + 1);
}

bool IsPDFName(std::string_view nameOrPath) {
  std::string ext = PathExtension(nameOrPath);
  // Only ASCII letters are folded, so "X.PDF" counts as a PDF name.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "pdf";
}

std::string AppendPathComponent(std::string_view folder, std::string_view name) {
  // Examples: ("/a//", "b") gives "/a/b", ("/", "b") gives "/b", and ("", "b") gives "b".
  if (folder.empty()) return std::string(name);
  size_t end = folder.size();
  while (end > 1 && folder[end - 1] == '/') --end;
  std::string out(folder.substr(0, end));
  if (out != "/") out += '/';
  out += name;
  return out;
}

std::string WithVisibleNul(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each NUL is shown as a backslash and a zero; all other bytes pass unchanged.
    if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out;
}

std::optional<std::vector<std::string>> ListDirectory(const std::string& folder, std::string* error) {
  if (folder.empty()) {
    if (error) *error = std::string(kNoOutputFolderError);
    return std::nullopt;
  }
  if (HoldsNul(folder)) {
    if (error) *error = std::string(kNulInPathError);
    return std::nullopt;
  }
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    if (error) *error = ErrnoText(errno);
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells the two apart, so
    // errno is cleared before each call.
    errno = 0;
    const dirent* entry = readdir(dir);
    if (!entry) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  // Saved first, because closedir may change errno.
  const int err = errno;
  closedir(dir);
  if (err != 0) {
    if (error) *error = ErrnoText(err);
    return std::nullopt;
  }
  return names;
}

std::optional<std::string> ResolvePath(const std::string& path, std::string* error) {
  if (path.empty()) {
    if (error) *error = ErrnoText(ENOENT);
    return std::nullopt;
  }
  if (HoldsNul(path)) {
    if (error) *error = std::string(kNulInPathError);
    return std::nullopt;
  }
  // Given a null buffer, realpath allocates its result, which is copied and then freed.
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) {
    if (error) *error = ErrnoText(errno);
    return std::nullopt;
  }
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool IsSameOrBelowFolder(std::string_view resolvedPath, std::string_view resolvedFolder) {
  if (resolvedFolder.empty() || resolvedPath.empty()) return false;
  // Root holds every absolute path.
  if (resolvedFolder == "/") return resolvedPath.front() == '/';
  if (resolvedPath.size() < resolvedFolder.size()) return false;
  if (resolvedPath.substr(0, resolvedFolder.size()) != resolvedFolder) return false;
  // The byte after the folder's prefix must be a separator, so "/out/x" counts as below "/out"
  // while "/outer" does not. Both arguments must already be resolved.
  return resolvedPath.size() == resolvedFolder.size() || resolvedPath[resolvedFolder.size()] == '/';
}

std::optional<std::string> ResolvedPrintedFilesDirectory(std::string* error) {
  const std::string folder = PrintedFilesDirectory();
  if (folder.empty()) {
    if (error) *error = std::string(kNoOutputFolderError);
    return std::nullopt;
  }
  return ResolvePath(folder, error);
}

std::optional<std::string> ResolvePathInsideOutputFolder(const std::string& path, std::string* error) {
  auto folder = ResolvedPrintedFilesDirectory(error);
  if (!folder) return std::nullopt;
  // The path is resolved first, so a link inside the folder that points outside it is refused.
  auto resolved = ResolvePath(path, error);
  if (!resolved) return std::nullopt;
  if (!IsSameOrBelowFolder(*resolved, *folder)) {
    if (error) *error = std::string(kOutsideOutputFolderError);
    return std::nullopt;
  }
  return resolved;
}

bool IsRemovableInsideOutputFolder(const std::string& path, std::string* error) {
  return CheckOrRemove(path, /*remove=*/false, error);
}

bool RemovePrintedFile(const std::string& path, std::string* error) {
  return CheckOrRemove(path, /*remove=*/true, error);
}

bool RemoveFolderEntry(const std::string& folder, const std::string& name, std::string* error) {
  if (folder.empty()) {
    if (error) *error = std::string(kNoOutputFolderError);
    return false;
  }
  if (HoldsNul(folder) || HoldsNul(name)) {
    if (error) *error = std::string(kNulInPathError);
    return false;
  }
  // The name must be exactly one component; a slash could reach another folder.
  if (name.empty() || name.find('/') != std::string::npos) {
    if (error) *error = ErrnoText(EINVAL);
    return false;
  }
  Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    if (error) *error = ErrnoText(errno);
    return false;
  }
  // unlinkat without AT_REMOVEDIR refuses folders and removes a link itself.
  if (unlinkat(dir.get(), name.c_str(), 0) != 0) {
    if (error) *error = ErrnoText(errno);
    return false;
  }
  return true;
}

}  // namespace kp
