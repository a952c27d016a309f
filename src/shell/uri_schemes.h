#pragma once
// The two URI schemes of the web view: marrowfind://app/<asset> serves the compiled-in page with
// its content security policy; asset://localhost/<percent-encoded absolute path> serves a local
// image that `Handlers::asset_file` allows (an image inside a monitored folder, links resolved),
// read from the descriptor that passed the check.
// Main thread only.

#include <webkit2/webkit2.h>

namespace mf::shell {

// Registers both schemes (as secure) with `context`. Call once, before the page loads.
void register_uri_schemes(WebKitWebContext* context);

}  // namespace mf::shell
