// ApplicationBinding: the GTK application's events delivered to the
// application delegate. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "KolvanePrintAppDelegate.h"

namespace kp {

// Makes `delegate` the delegate of `application`: the primary instance's
// start-up runs the launch; a later start without arguments is a reopen,
// with arguments a list of links; quitting (Ctrl+Q, SIGTERM, SIGINT, the end
// of the session) runs applicationWillTerminate.
void SetApplicationDelegate(GtkApplication* application,
                            std::shared_ptr<KolvanePrintAppDelegate> delegate);

}  // namespace kp
