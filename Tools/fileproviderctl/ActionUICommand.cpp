/*
 * Reads a host and an optional error from the arguments, runs the sheet program with the action
 * plugin for them, and prints the outcome as one JSON line. Arguments are checked in full before
 * anything is started. Bad arguments and a sheet that could not be shown are thrown as errors, so
 * nothing is printed for them; a cancelled or dismissed sheet is an ordinary result.
 */
#include "Tools/fileproviderctl/ActionUICommand.h"

#include <cerrno>
#include <charconv>

#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/FileProvider/System/ActionUserInterface.h"
#include "Platform/FileProvider/System/PluginLoader.h"

namespace fileproviderctl {
namespace {

foundation::Error usage(const std::string& text) {
    return foundation::Error(foundation::NSPOSIXErrorDomain, EINVAL, foundation::localizedUserInfo(text));
}

}  // namespace

void runActionUI(const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>&,
                 const std::function<void(const nlohmann::ordered_json&)>& print) {
    const std::string form = "usage: action-ui HOST [--error-domain DOMAIN] [--error-code CODE]";
    std::optional<std::string> host;
    std::string errorDomain(foundation::NSFileProviderErrorDomain);
    std::int64_t errorCode = fileprovider::kErrorNotAuthenticated;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // The next argument is taken as the value whatever it looks like, even if it starts with
        // "--". When an option is repeated, the last value wins.
        if (argument == "--error-domain" || argument == "--error-code") {
            if (i + 1 >= arguments.size()) throw usage(argument + " needs a value; " + form);
            const std::string& value = arguments[++i];
            if (argument == "--error-domain") {
                if (value.empty()) throw usage("--error-domain needs a domain; " + form);
                errorDomain = value;
            } else {
                const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), errorCode);
                // Both checks are needed: "12x" parses as 12 without an error but stops before the
                // end, while an empty or too large value sets the error. "-5" is accepted, "+5" is
                // not.
                if (error != std::errc() || end != value.data() + value.size()) {
                    throw usage("--error-code needs a whole number; " + form);
                }
            }
        } else if (argument.starts_with("--") || host) {
            // Also catches a second HOST, since only one is taken.
            throw usage(form);
        } else {
            host = argument;
        }
    }
    if (!host || host->empty()) throw usage(form);

    const auto program =
        fileprovider::PluginLoader::besideProgram("orvane-fileprovider-ui", ORVANE_BUILT_ACTION_UI_PATH);
    const auto plugin =
        fileprovider::PluginLoader::besideProgram("libOrvaneFileProviderAction.so", ORVANE_BUILT_ACTION_EXTENSION_PATH);
    const auto outcome =
        fileprovider::ActionUserInterface::run(program, plugin, *host, foundation::Error(errorDomain, errorCode));
    nlohmann::ordered_json line{{"domain", *host}};
    switch (outcome.kind) {
        case fileprovider::ActionOutcome::Kind::completed: line["outcome"] = "completed"; break;
        case fileprovider::ActionOutcome::Kind::dismissed: line["outcome"] = "dismissed"; break;
        case fileprovider::ActionOutcome::Kind::cancelled:
            line["outcome"] = "cancelled";
            // A cancelled request may come without an error; the "error" key is then left out, not
            // set to null.
            if (outcome.error) line["error"] = {{"domain", outcome.error->domain()}, {"code", outcome.error->code()}};
            break;
        case fileprovider::ActionOutcome::Kind::failed:
            // Throwing here skips the print below, so a line on the output means that the sheet
            // was shown.
            throw foundation::Error(foundation::NSFileProviderErrorDomain, fileprovider::kErrorProviderNotFound,
                                    foundation::localizedUserInfo("The sheet of " + *host +
                                                                  " is not shown: " + outcome.reason));
    }
    print(line);
}

}  // namespace fileproviderctl
