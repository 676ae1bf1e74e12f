// The custom actions: copy an item's web link, or copy and open it.  They
// run on the system's thread and have answered before the progress is
// returned.
#include "Common/WebService/APIParameter.h"
#include "OrvaneFileProvider/CustomActions.h"
#include "OrvaneFileProvider/Extension.h"
#include "OrvaneFileProvider/OrvaneItemIdentifier.h"
#include "Platform/Desktop/Pasteboard.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/Foundation/Progress.h"

namespace orvane {
namespace {

foundation::Error featureUnsupported() {
    return foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSFeatureUnsupportedError);
}

// ["a", "b"]: the identifiers as a printed list of quoted strings.
std::string quotedList(const std::vector<fileprovider::ItemIdentifier>& items) {
    std::string text = "[";
    for (const auto& item : items) {
        if (text.size() > 1) text += ", ";
        text += '"';
        for (const char c : item.rawValue()) {
            if (c == '"' || c == '\\') text += '\\';
            text += c;
        }
        text += '"';
    }
    return text + "]";
}

// The authority a URL names: its host (bracketed when it is an IPv6
// literal) and its port.
std::string authority(const foundation::URL& url) {
    std::string text = url.host().find(':') != std::string::npos ? "[" + url.host() + "]" : url.host();
    if (url.port()) text += ":" + std::to_string(*url.port());
    return text;
}

}  // namespace

std::optional<foundation::URL> webLink(const fileprovider::ItemIdentifier& identifier,
                                       const std::string& domainIdentifier) {
    const std::string segment = OrvaneItemIdentifier(identifier) == OrvaneItemIdentifier::myFolder
                                    ? std::string("0")
                                    : percentEncodePathSegment(identifier.rawValue());
    const std::string path = "/f/" + segment;
    auto url = foundation::URL::parse("https://" + domainIdentifier + path);
    // The domain identifier must be the whole authority: one holding a
    // path, a query or user information would send the link elsewhere.
    if (!url || url->user() || url->query() || url->fragment() || url->path() != path ||
        authority(*url) != domainIdentifier) {
        return std::nullopt;
    }
    return url;
}

foundation::URL copyWebLink(const fileprovider::ItemIdentifier& identifier, const fileprovider::Domain& domain) {
    auto url = webLink(identifier, domain.identifier());
    if (!url) throw featureUnsupported();
    auto& pasteboard = desktop::Pasteboard::general();
    pasteboard.clearContents();
    pasteboard.setString(url->absoluteString());
    return *url;
}

std::shared_ptr<foundation::Progress> Extension::performAction(
    const std::string& actionIdentifier, const std::vector<fileprovider::ItemIdentifier>& items,
    std::function<void(fileprovider::OptionalError)> completion) {
    logger_.info("actionIdentifier: " + actionIdentifier + " onItemsWithIdentifiers: " + quotedList(items));
    auto progress = foundation::Progress::create();
    const bool copy = actionIdentifier == kCopyURLActionIdentifier;
    const bool open = actionIdentifier == kCopyAndOpenURLActionIdentifier;
    if ((!copy && !open) || items.empty()) {
        completion(featureUnsupported());
        return progress;
    }
    // Only the first selected item is used.
    fileprovider::OptionalError outcome;
    try {
        const foundation::URL url = copyWebLink(items.front(), domain_);
        if (open) desktop::Workspace::shared().open(url);
    } catch (...) {
        outcome = foundation::toError(std::current_exception());
        logger_.error("actionIdentifier: " + actionIdentifier + " failed: " + outcome->localizedDescription());
    }
    completion(std::move(outcome));
    return progress;
}

}  // namespace orvane
