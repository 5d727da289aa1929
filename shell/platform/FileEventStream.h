// Per-file events for a folder tree, in the bit values the watcher tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kp {

namespace FileEventFlag {
inline constexpr uint32_t ItemCreated = 0x100;
inline constexpr uint32_t ItemRemoved = 0x200;
inline constexpr uint32_t ItemRenamed = 0x800;
inline constexpr uint32_t ItemModified = 0x1000;
inline constexpr uint32_t ItemIsFile = 0x10000;
inline constexpr uint32_t ItemIsDir = 0x20000;
inline constexpr uint32_t ItemIsSymlink = 0x40000;
}  // namespace FileEventFlag

struct FileEvent {
  std::string path;  // full path
  uint32_t flags = 0;
};

// A stream on one folder and every folder below it, also those created later.
// Each event carries the kind of its item: ItemIsFile only for a regular file,
// ItemIsDir for a folder, ItemIsSymlink for a symbolic link, none for other
// items (FIFOs, sockets, devices). An item gone before its event is read is
// flagged as a file, so that its removal still reaches the watcher.
// Events are gathered for `latency` seconds and handed over in batches, each
// event in the order it happened, none merged. The callback runs on a worker
// thread, one batch at a time. After stop() returns no callback is running or
// will run.
class FileEventStream {
 public:
  using Callback = std::function<void(const std::vector<FileEvent>& batch)>;

  FileEventStream() = default;
  FileEventStream(const FileEventStream&) = delete;
  FileEventStream& operator=(const FileEventStream&) = delete;
  virtual ~FileEventStream() = default;

  virtual bool start() = 0;
  virtual void stop() = 0;
  virtual void invalidate() = 0;
};

// Makes streams; the real one stands on inotify, tests use fakes.
class FileEventStreamFactory {
 public:
  virtual ~FileEventStreamFactory() = default;
  // Nothing when the platform refuses to create the stream.
  virtual std::unique_ptr<FileEventStream> create(const std::string& folder, double latencySeconds,
                                                  FileEventStream::Callback callback) = 0;
};

}  // namespace kp
