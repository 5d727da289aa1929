// The output folder as the shell sees it, and the rules for names and paths in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kp {

// The output folder: KOLVANE_OUTPUT_DIR when it is set and not empty, as it
// stands (not resolved, not expanded, a trailing "/" kept); otherwise the
// home folder (HOME when set and not empty, else the user database) joined
// with "Library/Application Support/KolvanePrint". Worked out afresh at each
// call; nothing is cached, resolved or created.
//
// Empty when there is no usable folder: KOLVANE_OUTPUT_DIR is not valid
// UTF-8, or no home folder is known. Every operation below treats an empty
// folder as unusable and touches nothing. Any thread.
std::string PrintedFilesDirectory();

// Why PrintedFilesDirectory() came back empty, for log lines.
inline constexpr std::string_view kNoOutputFolderError =
    "No usable output folder (KOLVANE_OUTPUT_DIR is not valid UTF-8, or the home folder is unknown)";

// The last path component, trailing "/" ignored ("/a/b.pdf/" -> "b.pdf");
// "/" for a path made only of separators; "" for "".
std::string LastPathComponent(std::string_view path);

// The part of the last path component after its last dot; "" without a dot.
std::string PathExtension(std::string_view path);

// The PDF test: the extension, in lower case, is "pdf". "A.PDF" passes,
// "a.pdf.tmp" fails.
bool IsPDFName(std::string_view nameOrPath);

// `folder` and `name` joined by exactly one "/" (trailing separators of the
// folder dropped, "/" itself kept).
std::string AppendPathComponent(std::string_view folder, std::string_view name);

// The names of a folder's entries, one level deep, every kind, without "."
// and "..", in the file system's order. On failure, nothing and `*error`
// holds the reason (strerror text, kNoOutputFolderError for "",
// kNulInPathError for a folder holding NUL).
std::optional<std::vector<std::string>> ListDirectory(const std::string& folder, std::string* error);

// --- Paths that the page sends -------------------------------------------
//
// A path from the page is used only when it leads into the output folder or a
// folder below it once made absolute with every symbolic link and every "."
// and ".." resolved. Uploads resolve the whole path; removals resolve the
// folder that holds the item and never follow the item itself.

// `path` made absolute with every link and dot component resolved
// (realpath); nothing and `*error` when that fails (e.g. a missing item, a
// NUL byte in the path).
std::optional<std::string> ResolvePath(const std::string& path, std::string* error);

// Pure: whether `resolvedPath` is `resolvedFolder` or lies below it, judged on
// whole components ("/out" holds "/out/a" but not "/outside"). Both must be
// resolved already (see ResolvePath).
bool IsSameOrBelowFolder(std::string_view resolvedPath, std::string_view resolvedFolder);

// The output folder (PrintedFilesDirectory) resolved; nothing and `*error`
// when it is unusable or cannot be resolved (e.g. it does not exist).
std::optional<std::string> ResolvedPrintedFilesDirectory(std::string* error);

// The error text of a path refused by the rules above.
inline constexpr std::string_view kOutsideOutputFolderError = "The path is not a file inside the output folder";

// The error text of a path that holds a NUL byte: the system would read it
// cut at the NUL, so it names no file at all and every rule below refuses it.
inline constexpr std::string_view kNulInPathError = "The path holds a NUL byte";

// `text` with every NUL byte written as "\0", for log lines.
std::string WithVisibleNul(std::string_view text);

// For reading (the upload): the whole path resolved, when it is the output
// folder or lies below it; otherwise nothing and `*error` (the resolution's
// reason, or kOutsideOutputFolderError). The caller should read the returned
// path, not the one it was given. The item's kind is not tested.
std::optional<std::string> ResolvePathInsideOutputFolder(const std::string& path, std::string* error);

// For removal: true when the folder that holds the item, resolved, is the
// output folder or lies below it, and the item itself (not followed) is not a
// folder. A symbolic link passes as itself, whatever it points to.
bool IsRemovableInsideOutputFolder(const std::string& path, std::string* error);

// Removes the item at `path` when IsRemovableInsideOutputFolder allows it: a
// symbolic link is removed itself, never its target, and a folder never. The
// check and the removal go through one open handle of the holding folder, so
// swapping a folder for a link in between does not lead the removal outside.
// False and `*error` on refusal or failure.
bool RemovePrintedFile(const std::string& path, std::string* error);

// Removes the entry `name` of `folder` (already listed from it): a file or a
// link itself, never a folder ("Is a directory"). False and `*error` on
// failure, also when either holds a NUL byte.
bool RemoveFolderEntry(const std::string& folder, const std::string& name, std::string* error);

}  // namespace kp
