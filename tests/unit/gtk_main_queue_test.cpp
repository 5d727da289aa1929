// The GTK main queue (order, never inline, held by a modal alert) and the
// real alert presenter, on a real display. Also holds this binary's main.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "GtkMainQueue.h"
#include "GtkPlatform.h"
#include "main_context_wait.h"

namespace kp {
namespace {

using test::RunUntil;

TEST(GtkMainQueue, RunsInQueueOrderAndNeverInline) {
  GtkMainQueue queue;
  std::vector<int> ran;
  for (int i = 0; i < 50; ++i) {
    queue.async([&ran, i] { ran.push_back(i); });
    EXPECT_TRUE(ran.empty()) << "closure " << i << " ran inline";
  }
  ASSERT_TRUE(RunUntil([&] { return ran.size() == 50; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[i], i);
}

TEST(GtkMainQueue, ClosureQueuedFromAClosureRunsAfterIt) {
  GtkMainQueue queue;
  std::vector<std::string> ran;
  queue.async([&] {
    queue.async([&] { ran.push_back("inner"); });
    ran.push_back("outer-end");
  });
  queue.async([&] { ran.push_back("second"); });
  ASSERT_TRUE(RunUntil([&] { return ran.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"outer-end", "second", "inner"}));
}

TEST(GtkMainQueue, OtherThreadsKeepTheirOwnOrderAndRunOnTheMainThread) {
  GtkMainQueue queue;
  const auto mainThread = std::this_thread::get_id();
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::pair<int, int>> ran;  // touched on the main thread only
  std::atomic<int> offMain{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        queue.async([&, t, i] {
          if (std::this_thread::get_id() != mainThread) ++offMain;
          ran.emplace_back(t, i);
        });
      }
    });
  }
  // The main loop sleeps in poll(); queuing must wake it.
  ASSERT_TRUE(RunUntil([&] { return ran.size() == kThreads * kEach; }));
  for (auto& p : producers) p.join();
  EXPECT_EQ(offMain.load(), 0);
  std::vector<int> next(kThreads, 0);
  for (auto [t, i] : ran) {
    EXPECT_EQ(i, next[t]) << "producer " << t;
    next[t] = i + 1;
  }
}

// Finds the one message dialog on screen, if any.
GtkMessageDialog* FindMessageDialog() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkMessageDialog* found = nullptr;
  for (GList* l = toplevels; l; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_MESSAGE_DIALOG(l->data);
  }
  g_list_free(toplevels);
  return found;
}

struct DialogSeen {
  bool seen = false;
  int messageType = -1;
  std::string text, secondary;
  int buttons = 0;
  bool okButton = false;
  bool queuedRanWhileShown = false;
  bool idleRanWhileShown = false;
  const bool* queuedRan = nullptr;
  bool idleRan = false;
};

TEST(GtkMainQueue, ModalAlertHoldsTheQueueButNotTheLoop) {
  GtkMainQueue queue;
  GtkAlertPresenter alerts;
  DialogSeen seen;
  bool secondRan = false;
  bool alertReturned = false;
  seen.queuedRan = &secondRan;

  // Dismisses the dialog once it is up, after noting what it shows and
  // whether anything of the queue ran meanwhile.
  g_timeout_add(20, [](gpointer data) -> gboolean {
    auto* s = static_cast<DialogSeen*>(data);
    GtkMessageDialog* dialog = FindMessageDialog();
    if (!dialog) return G_SOURCE_CONTINUE;
    if (!s->idleRan) return G_SOURCE_CONTINUE;  // let the nested loop serve an idle first
    s->seen = true;
    g_object_get(dialog, "message-type", &s->messageType, nullptr);
    gchar* text = nullptr;
    gchar* secondary = nullptr;
    g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
    s->text = text ? text : "";
    s->secondary = secondary ? secondary : "";
    g_free(text);
    g_free(secondary);
    // The buttons are the widgets that answer with a response.
    for (int response : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL, GTK_RESPONSE_CLOSE, GTK_RESPONSE_YES,
                         GTK_RESPONSE_NO})
      if (gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response)) ++s->buttons;
    s->okButton = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK) != nullptr;
    s->queuedRanWhileShown = *s->queuedRan;
    s->idleRanWhileShown = s->idleRan;
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    return G_SOURCE_REMOVE;
  }, &seen);

  queue.async([&] {
    // Queued before the alert, from inside the holding closure.
    queue.async([&] { secondRan = true; });
    g_idle_add([](gpointer data) -> gboolean {
      static_cast<DialogSeen*>(data)->idleRan = true;
      return G_SOURCE_REMOVE;
    }, &seen);
    alerts.runModal("Upload failed", "The file is too large.");
    alertReturned = true;
    EXPECT_FALSE(secondRan) << "a queued closure ran inside the modal loop";
  });
  ASSERT_TRUE(RunUntil([&] { return alertReturned && secondRan; }));
  EXPECT_TRUE(seen.seen);
  EXPECT_FALSE(seen.queuedRanWhileShown);
  EXPECT_TRUE(seen.idleRanWhileShown);
  EXPECT_EQ(seen.messageType, GTK_MESSAGE_WARNING);
  EXPECT_EQ(seen.text, "Upload failed");
  EXPECT_EQ(seen.secondary, "The file is too large.");
  EXPECT_EQ(seen.buttons, 1);
  EXPECT_TRUE(seen.okButton);
}

}  // namespace
}  // namespace kp

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "no display\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
