// The custom actions the extension offers on its items: copy an item's web
// link (its address in the service's web interface) to the general
// pasteboard, or copy it and open it in the default browser.
//
// The web link of an item is https://DOMAIN/f/ID, where DOMAIN is the
// identifier of the extension's domain (the service's host name, with its
// port where it has one) and ID the item identifier, percent-encoded as one
// path segment; the user's own folder ("01") is "0" there.
//
// THREAD-SAFETY: free functions over their arguments; the pasteboard and
// the workspace take calls from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/FileProvider/Framework/Domain.h"
#include "Platform/FileProvider/Framework/ItemIdentifier.h"
#include "Platform/Foundation/URL.h"

namespace orvane {

inline constexpr std::string_view kCopyURLActionIdentifier =
    "com.halvendor.orvane.macos.fileprovider.action.copy.url";
inline constexpr std::string_view kCopyAndOpenURLActionIdentifier =
    "com.halvendor.orvane.macos.fileprovider.action.copyandopen.url";

// The item's web link, or none when the domain identifier and the item make
// no address whose host (and port) is that identifier.
std::optional<foundation::URL> webLink(const fileprovider::ItemIdentifier& identifier,
                                       const std::string& domainIdentifier);

// Puts the item's web link, as plain text, on the general pasteboard in place
// of its contents, and answers it.  Throws NSCocoaErrorDomain 3328 (feature
// unsupported) when there is no link, leaving the pasteboard untouched, and
// the pasteboard's error when it cannot be written.
foundation::URL copyWebLink(const fileprovider::ItemIdentifier& identifier, const fileprovider::Domain& domain);

}  // namespace orvane
