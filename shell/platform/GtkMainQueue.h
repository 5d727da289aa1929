// The main queue on the GTK main thread.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>

#include "MainQueue.h"

namespace kp {

// One FIFO drained by a single GLib source on the default main context.
// Each dispatch runs one closure. The source does not recurse: while a
// closure runs a nested loop (a modal dialog), the loop serves other events
// but no further closure of this queue, so the queue stays held until the
// closure returns. async() may be called from any thread and never runs the
// closure inline. Create and destroy on the main thread.
class GtkMainQueue final : public MainQueue {
 public:
  GtkMainQueue();
  ~GtkMainQueue() override;

  void async(std::function<void()> work) override;

 private:
  struct Source;
  static gboolean prepare(GSource* source, gint* timeout);
  static gboolean check(GSource* source);
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer);

  bool hasWork();
  bool runOne();

  std::mutex mu_;
  std::deque<std::function<void()>> pending_;
  GSource* source_ = nullptr;
  GMainContext* context_ = nullptr;
};

}  // namespace kp
