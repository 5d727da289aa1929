// Placeholder; filled in by its own change.
#include "InboundLinks.h"

namespace kp {

std::optional<std::string> InboundLinkScript(const std::string&) { return std::nullopt; }

}  // namespace kp
