/*
 * Lists one container as JSON, one line per item, then a last line with the page count. The
 * options are parsed before the extension host is built, so a bad option ends the command without
 * starting one. The container is located next where needed, and its pages are then enumerated
 * through a callback that prints.
 */
#include "Platform/FileProvider/Tools/BrowseCommands.h"

#include <charconv>

#include "Platform/FileProvider/System/ExtensionHost.h"

namespace fileproviderctl {
namespace {

using fileprovider::ItemIdentifier;

// The options after ID: only --page-size N.
std::optional<std::int64_t> pageSizeOf(const Options& options) {
    std::optional<std::int64_t> pageSize;
    for (std::size_t index = 1; index < options.arguments.size(); ++index) {
        const std::string& option = options.arguments[index];
        if (option != "--page-size") throw usageError("list takes ID [--page-size N], not " + option);
        if (index + 1 >= options.arguments.size()) throw usageError("--page-size needs a value");
        const std::string& text = options.arguments[++index];
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars stops at the first character it cannot use, so "10x" gives 10 with no error;
        // comparing the end pointer is what rejects it.
        if (error != std::errc() || end != text.data() + text.size()) {
            throw usageError("--page-size takes a whole number, not \"" + text + "\"");
        }
        // A repeated option overwrites the earlier value: --page-size 5 --page-size 9 gives 9.
        pageSize = value;
    }
    return pageSize;
}

}  // namespace

void runList(const Options& options) {
    const auto pageSize = pageSizeOf(options);
    fileprovider::ExtensionHost host(domainOf(options), extensionPathOf(options));
    const ItemIdentifier container = parseIdentifier(options.arguments.at(0));
    // The system lists only folders whose place it knows.
    if (container != ItemIdentifier::rootContainer() && container != ItemIdentifier::workingSet() &&
        container != ItemIdentifier::trashContainer()) {
        host.locate(container);
    }
    // If this throws, the closing pages line is not printed, so that line marks a listing that ran
    // to its end.
    const std::int64_t pages = host.enumerateItems(container, pageSize, [](const auto& items) {
        for (const auto& item : items) printJSON(itemJSON(*item));
    });
    printJSON(Json{{"pages", pages}});
}

}  // namespace fileproviderctl
