// Serving the embedded start page to a web view: the program's own URL scheme, answered from the
// compiled-in assets with the headers a browser needs to apply them.
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;

namespace pk::desktop {

// Registers the asset scheme (config::kAssetScheme) on the context, as a secure origin. The set
// is decoded once, at the first registration, and kept with its headers for the life of the
// process. A request for host "localhost" and a path of the set is answered with the decoded file,
// its Content-Type, "X-Content-Type-Options: nosniff" and, for an HTML page, the
// Content-Security-Policy with the page's hash sources; a path outside the set fails as not found.
void register_asset_scheme(WebKitWebContext* context);

}  // namespace pk::desktop
