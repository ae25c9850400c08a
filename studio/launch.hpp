#pragma once
// Opening the studio's address in the user's browser, where there is one.

#include <string>

namespace cb::studio {

// Starts $BROWSER (its first entry; "%s" in it stands for the address) or,
// on a desktop, xdg-open, with the address as its argument: never through a
// shell, so that nothing in the address or the variable is run as a
// command. False when there is no browser to start.
bool open_browser(const std::string& address);

}  // namespace cb::studio
