/*
 * Implements the two sync anchor commands on top of an extension host. Both parse their arguments
 * first, then open an enumerator for the chosen container and print JSON lines. The changes
 * command feeds the anchor from each round into the next until nothing more is coming, then waits
 * for the extension to store the last one before printing it. Anchors are passed on as plain
 * bytes; reading one as a date serves only the printed date and that wait.
 */
#include "Tools/fileproviderctl/ChangeCommands.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <thread>

#include "Common/Date.h"
#include "Platform/FileProvider/System/ExtensionHost.h"
#include "Platform/Foundation/Base64.h"

namespace fileproviderctl {
namespace {

using fileprovider::ItemIdentifier;
using fileprovider::SyncAnchor;

// At most this many calls for one `changes` command: an extension that
// always says more is coming must not keep the tool forever.
constexpr int maxChangeRounds = 10000;

struct Arguments {
    ItemIdentifier container = ItemIdentifier::workingSet();
    std::optional<SyncAnchor> from;
};

// With takesFrom false, "--from" is refused like any unknown option. A repeated option replaces
// the earlier value.
Arguments parseArguments(const std::string& command, const std::vector<std::string>& arguments, bool takesFrom) {
    const std::string usage = command + (takesFrom ? " takes [--from ANCHOR] [--container ID]" : " takes [--container ID]");
    Arguments parsed;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        const bool known = option == "--container" || (takesFrom && option == "--from");
        if (!known) throw usageError("unknown argument " + option + "; " + usage);
        if (i + 1 >= arguments.size()) throw usageError(option + " needs a value; " + usage);
        const std::string& value = arguments[++i];
        if (option == "--container") {
            parsed.container = parseIdentifier(value);
        } else {
            auto bytes = foundation::base64Decoded(value);
            if (!bytes) throw usageError("--from takes an anchor in Base64; " + usage);
            parsed.from = SyncAnchor(std::move(*bytes));
        }
    }
    return parsed;
}

// The date an anchor of this extension holds: 8 bytes, the little-endian
// double of seconds since 1970.  None for anything else.
std::optional<orvane::Date> dateOf(const SyncAnchor& anchor) {
    if (anchor.data().size() != 8) return std::nullopt;
    std::uint64_t bits = 0;
    // Each byte is widened before the shift, because a shift of up to 56 bits does not fit an int.
    // For example, six zero bytes followed by F0 3F give 0x3FF0000000000000, which is 1.0, one
    // second after the start of 1970.
    for (std::size_t i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(anchor.data()[i]) << (8 * i);
    const double seconds = std::bit_cast<double>(bits);
    // Eight arbitrary bytes can also form a NaN, an infinity or a huge number, which must not
    // reach the date conversion. The limit is about 291 years on either side of 1970.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.2e9) return std::nullopt;
    return orvane::dateFromSecondsSince1970(seconds);
}

Json anchorJSON(const std::optional<SyncAnchor>& anchor) {
    // A missing anchor prints as null, while an empty one prints as "", so the two stay distinct
    // in the output.
    if (!anchor) return nullptr;
    return foundation::base64EncodedString(anchor->data());
}

Json dateJSON(const std::optional<SyncAnchor>& anchor) {
    const auto date = anchor ? dateOf(*anchor) : std::nullopt;
    return date ? Json(orvane::ISO8601String(*date)) : Json(nullptr);
}

// The extension stores the anchor it handed out after it has answered; the
// command ends only once the store has caught up (or after a while), so
// that the next command starts from there.
void waitForStoredAnchor(fileprovider::ExtensionHost& host, fileprovider::Enumerator& enumerator,
                         const SyncAnchor& handedOut) {
    // Without a date there is nothing to compare a stored anchor with, so an anchor of any other
    // form is not waited for.
    const auto target = dateOf(handedOut);
    if (!target) return;
    // Uses the steady clock so that a change of the system time cannot stretch or cut the wait.
    // Running out of time is not an error; the command goes on and prints its result.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto stored = host.currentSyncAnchor(enumerator);
        const auto date = stored ? dateOf(*stored) : std::nullopt;
        // A later date counts too, since the store may already have moved past the anchor handed
        // out here.
        if (date && *date >= *target) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

void runAnchor(const Options& options) {
    const auto parsed = parseArguments("anchor", options.arguments, false);
    fileprovider::ExtensionHost host(domainOf(options), extensionPathOf(options));
    const auto enumerator = host.enumerator(parsed.container);
    const auto anchor = host.currentSyncAnchor(*enumerator);
    printJSON(Json{{"anchor", anchorJSON(anchor)}, {"date", dateJSON(anchor)}});
}

void runChanges(const Options& options) {
    const auto parsed = parseArguments("changes", options.arguments, true);
    fileprovider::ExtensionHost host(domainOf(options), extensionPathOf(options));
    const auto enumerator = host.enumerator(parsed.container);
    // The anchor given wins, then the enumerator's current one, then the empty one. The current
    // anchor is asked for only when "--from" is absent.
    SyncAnchor anchor = parsed.from ? *parsed.from
                                    : host.currentSyncAnchor(*enumerator).value_or(SyncAnchor(fileprovider::Bytes{}));
    bool moreComing = true;
    // If the limit ends the loop, moreComing is still true and is printed that way, so a reader
    // can tell a cut listing from a complete one and go on from the printed anchor.
    for (int round = 0; moreComing && round < maxChangeRounds; ++round) {
        auto changes = host.enumerateChanges(*enumerator, anchor);
        for (const auto& change : changes.reported) {
            if (const auto* item = std::get_if<fileprovider::ItemPointer>(&change)) {
                // A null item pointer is skipped, because itemJSON needs the item itself.
                if (*item) printJSON(Json{{"updated", itemJSON(**item)}});
            } else {
                printJSON(Json{{"deleted", std::get<ItemIdentifier>(change).rawValue()}});
            }
        }
        // Moves on only after the round's changes are printed. If a later round throws, the lines
        // already printed stand, but no closing anchor line follows them.
        anchor = std::move(changes.anchor);
        moreComing = changes.moreComing;
    }
    waitForStoredAnchor(host, *enumerator, anchor);
    printJSON(Json{{"anchor", anchorJSON(anchor)}, {"moreComing", moreComing}, {"date", dateJSON(anchor)}});
}

}  // namespace fileproviderctl
