// DraggableTitleView: the window's 28 px title strip.
#pragma once

#include <gtk/gtk.h>

namespace kp {

// Height of the strip across the top of the window.
inline constexpr int kTitleStripHeight = 28;

// The strip draws nothing of its own (the window colour shows through), has
// a minimise and a close button at its right end and no title. A primary
// press elsewhere on it starts a window move drag and goes no further.
class DraggableTitleView {
 public:
  // Builds the strip for `window`; the widget is floating until packed.
  explicit DraggableTitleView(GtkWindow* window);
  GtkWidget* widget() const { return widget_; }

 private:
  GtkWidget* widget_;
};

}  // namespace kp
