// Finds a printer in GTK's print dialog and prints one PDF to it through GtkPrintJob.
//
// Usage: kp_gtk_print_dialog NAME-PART PDF TITLE
// Shows a GtkPrintUnixDialog and waits (up to 120 s) until its printer list holds
// one whose name holds NAME-PART and whose details GTK acquired (as for a
// selected printer), then prints PDF to it as TITLE. Exits 0 once
// GTK reports the job sent. Traces what the dialog listed and acquired on standard error.
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

void collect_printers(GtkWidget *widget, std::vector<GtkPrinter *> &found) {
  if (GTK_IS_TREE_VIEW(widget)) {
    GtkTreeModel *model = gtk_tree_view_get_model(GTK_TREE_VIEW(widget));
    GtkTreeIter   iter;
    for (bool ok = model && gtk_tree_model_get_iter_first(model, &iter); ok;
         ok = gtk_tree_model_iter_next(model, &iter)) {
      for (int column = 0; column < gtk_tree_model_get_n_columns(model); column++) {
        if (!g_type_is_a(gtk_tree_model_get_column_type(model, column), G_TYPE_OBJECT))
          continue;
        GObject *object = nullptr;
        gtk_tree_model_get(model, &iter, column, &object, -1);
        if (GTK_IS_PRINTER(object))
          found.push_back(GTK_PRINTER(object));  // a reference of ours
        else if (object)
          g_object_unref(object);
      }
    }
  }
  // Internal children too: the printer list is not a public part of the dialog.
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget *child, gpointer data) {
          collect_printers(child, *static_cast<std::vector<GtkPrinter *> *>(data));
        },
        &found);
}

double seconds_since_start() {
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A printer whose details were asked for: when, and whether GTK reported a failure.
struct Asked {
  GtkPrinter *printer;
  double      at;          // when they were last asked for
  bool        failed = false;
};

// Waits until the dialog lists a printer named like part whose details GTK has
// acquired, asking for them as the dialog does for a selected printer. For a
// printer found through DNS-SD, GTK then makes a queue of the print system for
// it, which replaces the first entry in the list. A request that failed or was
// never answered is made again, as a user would select the printer again: cupsd
// can answer GTK's first request for a new queue's PPD with 404 while it is
// still making that PPD, and GTK then reports nothing.
GtkPrinter *find_printer(const std::string &part) {
  GtkWidget *dialog = gtk_print_unix_dialog_new("Print", nullptr);
  gtk_widget_show_all(dialog);

  GtkPrinter         *match = nullptr;
  std::string         seen;
  std::vector<Asked>  asked;
  const double        deadline = seconds_since_start() + 120;
  while (!match && seconds_since_start() < deadline) {
    while (g_main_context_pending(nullptr))
      g_main_context_iteration(nullptr, FALSE);

    std::vector<GtkPrinter *> printers;
    collect_printers(dialog, printers);
    std::string now_seen;
    for (GtkPrinter *printer : printers)
      now_seen += "'" + std::string(gtk_printer_get_name(printer)) + "' ";
    if (now_seen != seen) {
      seen = now_seen;
      fprintf(stderr, "%6.1f s: the print dialog lists: %s\n", seconds_since_start(), seen.c_str());
    }
    for (GtkPrinter *printer : printers) {
      const std::string name = gtk_printer_get_name(printer);
      if (!match && name.find(part) != std::string::npos && !gtk_printer_is_virtual(printer)) {
        auto entry = std::find_if(asked.begin(), asked.end(),
                                  [printer](const Asked &a) { return a.printer == printer; });
        if (gtk_printer_has_details(printer)) {
          match = GTK_PRINTER(g_object_ref(printer));
        } else if (entry == asked.end() || entry->failed ||
                   seconds_since_start() - entry->at > 20) {
          if (entry == asked.end()) {
            asked.push_back({GTK_PRINTER(g_object_ref(printer)), 0});
            entry = asked.end() - 1;
            g_signal_connect(printer, "details-acquired",
                             G_CALLBACK(+[](GtkPrinter *p, gboolean ok, gpointer data) {
                               auto *all = static_cast<std::vector<Asked> *>(data);
                               fprintf(stderr, "%6.1f s: details of '%s': %s\n", seconds_since_start(),
                                       gtk_printer_get_name(p), ok ? "acquired" : "failed");
                               for (Asked &a : *all)
                                 if (a.printer == p)
                                   a.failed = !ok;
                             }),
                             &asked);
          }
          fprintf(stderr, "%6.1f s: asking for the details of '%s'\n", seconds_since_start(), name.c_str());
          entry->at     = seconds_since_start();
          entry->failed = false;
          gtk_printer_request_details(printer);
        }
      }
      g_object_unref(printer);
    }
    g_usleep(100000);
  }
  for (Asked &a : asked) {
    g_signal_handlers_disconnect_by_data(a.printer, &asked);
    g_object_unref(a.printer);
  }
  gtk_widget_destroy(dialog);
  return match;
}

struct Outcome {
  GMainLoop  *loop;
  std::string error = "timed out";
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s NAME-PART PDF TITLE\n", argv[0]);
    return 2;
  }
  gtk_init(nullptr, nullptr);

  GtkPrinter *printer = find_printer(argv[1]);
  if (!printer) {
    fprintf(stderr, "no printer named like '%s' in the dialog\n", argv[1]);
    return 1;
  }
  fprintf(stderr, "printing to '%s' (accepts PDF: %d)\n", gtk_printer_get_name(printer),
          gtk_printer_accepts_pdf(printer));

  GtkPrintSettings *settings = gtk_print_settings_new();
  GtkPageSetup     *setup    = gtk_page_setup_new();
  GtkPrintJob      *job      = gtk_print_job_new(argv[3], printer, settings, setup);
  GError           *error    = nullptr;
  if (!gtk_print_job_set_source_file(job, argv[2], &error)) {
    fprintf(stderr, "cannot use %s: %s\n", argv[2], error->message);
    return 1;
  }

  Outcome outcome{g_main_loop_new(nullptr, FALSE)};
  gtk_print_job_send(
      job,
      [](GtkPrintJob *, gpointer data, const GError *error) {
        auto *outcome  = static_cast<Outcome *>(data);
        outcome->error = error ? error->message : "";
        g_main_loop_quit(outcome->loop);
      },
      &outcome, nullptr);
  g_timeout_add_seconds(
      60, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop *>(loop)); return G_SOURCE_REMOVE; },
      outcome.loop);
  g_main_loop_run(outcome.loop);

  g_main_loop_unref(outcome.loop);
  g_object_unref(job);
  g_object_unref(setup);
  g_object_unref(settings);
  g_object_unref(printer);
  if (!outcome.error.empty()) {
    fprintf(stderr, "GtkPrintJob failed: %s\n", outcome.error.c_str());
    return 1;
  }
  return 0;
}
