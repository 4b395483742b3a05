// Showing a web page in the person's browser.
#pragma once

#include <string>

namespace korvel {

// Asks the system to open the URL in the default web browser and returns
// without waiting for it. Nothing is reported: the caller always has
// another way to show the URL. macOS: the default browser, else Safari.
// Elsewhere: $BROWSER when set (one program, run without a shell), else
// xdg-open.
void open_in_browser(const std::string& url);

}  // namespace korvel
