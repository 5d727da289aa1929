// Placeholder; filled in by its own change.
#include "GioWorkspace.h"

namespace kp {

void GioWorkspace::openURL(const std::string&, OpenCompletion completion) {
  if (completion) completion(std::string("not available"));
}
bool GioWorkspace::openURL(const std::string&) { return false; }

}  // namespace kp
