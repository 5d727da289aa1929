// File-event streams on inotify: a folder tree watched, events handed over in batches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "FileEventStream.h"

namespace kp {

// Set, with ItemIsDir, on the event for the root folder that comes first in a
// batch after the kernel's event queue overflowed (events were lost). The
// stream then walks the tree again, watches every folder in it and reports
// every non-folder item found as ItemIsFile | ItemCreated | ItemRenamed, so
// that an item that arrived unseen is still heard of. Same bit as the
// "must scan sub-folders" flag of the platform the flags come from.
inline constexpr uint32_t kFileEventMustScanSubDirs = 0x1;

// Streams stand on one inotify instance each, watching the folder and every
// folder below it; folders created or moved in later are watched as their
// events arrive. Once a newly created folder's watch is in place, what is
// already in it is reported as having arrived (folders ItemCreated, other
// items ItemCreated | ItemRenamed), so that an item made or moved in before
// the watch existed is not missed; an item the kernel reports too, because
// it arrived between the watch and the walk, is reported once, not twice.
// Links are never followed below the root.
//
// Each inotify event becomes one FileEvent, in order:
//   IN_CREATE -> ItemCreated, IN_DELETE -> ItemRemoved,
//   IN_MOVED_FROM / IN_MOVED_TO -> ItemRenamed (old path, then new path),
//   IN_MODIFY / IN_CLOSE_WRITE -> ItemModified,
// with ItemIsDir for folders and ItemIsFile for every other kind. Paths are
// the folder as given joined with the path below it.
//
// The stream watches a path: when the folder itself is removed (ItemRemoved)
// or moved away (ItemRenamed), it looks for the path again each second, and a
// folder that is back there is watched anew, its entries reported as created.
//
// Threads: each started stream has one thread of its own that reads the
// kernel's events, gathers them for the latency after the first one and
// calls the callback there, one batch at a time. stop() waits for a running
// callback (unless called from inside it) and no callback starts after it.
// start() fails when the folder cannot be watched (missing, not a folder, no
// permission, watch limit) or after invalidate().
class InotifyFileEventStreamFactory final : public FileEventStreamFactory {
 public:
  // Nothing when no inotify instance can be had (descriptor limit).
  std::unique_ptr<FileEventStream> create(const std::string& folder, double latencySeconds,
                                          FileEventStream::Callback callback) override;
};

}  // namespace kp
