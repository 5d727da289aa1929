// The main queue: a FIFO drained by one non-recursive GLib source.
#include "GtkMainQueue.h"

namespace kp {

struct GtkMainQueue::Source {
  GSource base;
  GtkMainQueue* queue;
};

namespace {
GSourceFuncs gFuncs;
}  // namespace

GtkMainQueue::GtkMainQueue() {
  gFuncs.prepare = &GtkMainQueue::prepare;
  gFuncs.check = &GtkMainQueue::check;
  gFuncs.dispatch = &GtkMainQueue::dispatch;
  context_ = g_main_context_ref(g_main_context_default());
  source_ = g_source_new(&gFuncs, sizeof(Source));
  reinterpret_cast<Source*>(source_)->queue = this;
  g_source_set_name(source_, "kp-main-queue");
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  // Not G_SOURCE_CAN_RECURSE: a nested loop inside a closure leaves the
  // queue alone.
  g_source_set_can_recurse(source_, FALSE);
  g_source_attach(source_, context_);
}

GtkMainQueue::~GtkMainQueue() {
  g_source_destroy(source_);
  g_source_unref(source_);
  g_main_context_unref(context_);
}

void GtkMainQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(work));
  }
  // The context may sleep in poll(); from another thread it must be woken.
  g_main_context_wakeup(context_);
}

bool GtkMainQueue::hasWork() {
  std::lock_guard lock(mu_);
  return !pending_.empty();
}

bool GtkMainQueue::runOne() {
  std::function<void()> next;
  {
    std::lock_guard lock(mu_);
    if (pending_.empty()) return false;
    next = std::move(pending_.front());
    pending_.pop_front();
  }
  if (next) next();
  return true;
}

gboolean GtkMainQueue::prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return reinterpret_cast<Source*>(source)->queue->hasWork();
}

gboolean GtkMainQueue::check(GSource* source) {
  return reinterpret_cast<Source*>(source)->queue->hasWork();
}

gboolean GtkMainQueue::dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<Source*>(source)->queue->runOne();
  return G_SOURCE_CONTINUE;
}

}  // namespace kp
