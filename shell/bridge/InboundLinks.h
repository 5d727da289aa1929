// Inbound links of the application's own URL scheme, handed to the page.
#pragma once

#include <optional>
#include <string>

namespace kp {

// The script that hands `url` to window.kolvane.handleCallback, or nothing
// when the link's scheme is not exactly "kolvaneprinter".
std::optional<std::string> InboundLinkScript(const std::string& url);

}  // namespace kp
