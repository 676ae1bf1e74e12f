#include "Tools/fileproviderctl/ServiceCommands.h"

#include "Tools/fileproviderctl/ActionUICommand.h"

#include <algorithm>
#include <cerrno>
#include <map>

#include "Common/Date.h"
#include "Common/OrvaneBackend.h"
#include "Common/OrvaneBackendError.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/FileProvider/Framework/ServiceConnection.h"
#include "Platform/Foundation/Error.h"

namespace fileproviderctl {
namespace {

using Json = nlohmann::ordered_json;
using Print = std::function<void(const Json&)>;
using fileprovider::ItemIdentifier;

foundation::Error usage(const std::string& text) {
    return foundation::Error(foundation::NSPOSIXErrorDomain, EINVAL, foundation::localizedUserInfo(text));
}

// The command's positional arguments (exactly `minimum` to `maximum`) and
// its flags: those in `valued` take the next argument, the others none.
struct Parsed {
    std::vector<std::string> positional;
    std::map<std::string, std::string> flags;
};

Parsed parse(const std::vector<std::string>& arguments, std::size_t minimum, std::size_t maximum,
             const std::vector<std::string>& valued, const std::vector<std::string>& bare, const std::string& form) {
    Parsed parsed;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.starts_with("--")) {
            if (std::find(valued.begin(), valued.end(), argument) != valued.end()) {
                if (i + 1 >= arguments.size()) throw usage(argument + " needs a value; usage: " + form);
                parsed.flags[argument] = arguments[++i];
            } else if (std::find(bare.begin(), bare.end(), argument) != bare.end()) {
                parsed.flags[argument] = "";
            } else {
                throw usage("unknown option " + argument + "; usage: " + form);
            }
        } else {
            parsed.positional.push_back(argument);
        }
    }
    if (parsed.positional.size() < minimum || parsed.positional.size() > maximum) throw usage("usage: " + form);
    return parsed;
}

ItemIdentifier identifier(const std::string& text) {
    if (text == "@root") return ItemIdentifier::rootContainer();
    if (text == "@trash") return ItemIdentifier::trashContainer();
    if (text == "@working-set") return ItemIdentifier::workingSet();
    return ItemIdentifier(text);
}

fileprovider::ServiceConnection& service() {
    static const auto connection = fileprovider::ServiceConnection::make();
    return *connection;
}

fileprovider::Domain domain(const std::string& host) { return fileprovider::Domain(host, host); }

Json recordOf(const std::string& host) {
    for (const auto& record : service().domainRecords()) {
        if (record.value("identifier", std::string()) == host) return Json::parse(record.dump());
    }
    throw foundation::Error(foundation::NSFileProviderErrorDomain, -2001,
                            foundation::localizedUserInfo("No domain " + host + " is added."));
}

Json pathOrNull(const std::optional<std::filesystem::path>& path) { return path ? Json(path->string()) : Json(nullptr); }

void runDomain(const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& extension,
               const Print& print) {
    const std::string form =
        "domain add HOST [--name NAME] | remove HOST [--preserve-dirty] | remove-all | list | "
        "disconnect HOST [--reason TEXT] [--temporary] | reconnect HOST";
    if (arguments.empty()) throw usage("usage: " + form);
    const std::string sub = arguments.front();
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (sub == "add") {
        auto parsed = parse(rest, 1, 1, {"--name"}, {}, "domain add HOST [--name NAME]");
        const std::string host = parsed.positional[0];
        const std::string name = parsed.flags.count("--name") ? parsed.flags["--name"] : host;
        std::string plugin;
        if (extension) {
            plugin = std::filesystem::absolute(*extension).lexically_normal().string();
        } else {
            // This client's extension serves the configured environments only.
            try {
                orvane::OrvaneBackend::forDomain(host);
            } catch (const orvane::OrvaneBackendError& error) {
                throw foundation::Error(
                    foundation::NSPOSIXErrorDomain, EINVAL,
                    foundation::localizedUserInfo(
                        error.kind() == orvane::OrvaneBackendError::Kind::noMatchingBackend
                            ? host + " is not one of the configured environments (" +
                                  orvane::OrvaneBackend::settingsFilePath() + ")"
                            : error.localizedDescription()));
            }
        }
        service().addDomain(fileprovider::Domain(host, name), plugin);
        print(recordOf(host));
    } else if (sub == "remove") {
        auto parsed = parse(rest, 1, 1, {}, {"--preserve-dirty"}, "domain remove HOST [--preserve-dirty]");
        const std::string host = parsed.positional[0];
        const auto mode = parsed.flags.count("--preserve-dirty") ? fileprovider::DomainRemovalMode::preserveDirtyUserData
                                                                 : fileprovider::DomainRemovalMode::removeAll;
        const auto preserved = service().removeDomain(domain(host), mode);
        print(Json{{"identifier", host}, {"removed", true}, {"preserved", pathOrNull(preserved)}});
    } else if (sub == "remove-all") {
        parse(rest, 0, 0, {}, {}, "domain remove-all");
        // Every domain that can be removed is, each printed; the failures
        // are reported at the end.
        std::string failures;
        for (const auto& record : service().domainRecords()) {
            const std::string host = record.value("identifier", std::string());
            try {
                const auto preserved =
                    service().removeDomain(domain(host), fileprovider::DomainRemovalMode::preserveDirtyUserData);
                print(Json{{"identifier", host}, {"removed", true}, {"preserved", pathOrNull(preserved)}});
            } catch (...) {
                failures += (failures.empty() ? "" : "; ") + host + ": " +
                            foundation::toError(std::current_exception()).localizedDescription();
            }
        }
        if (!failures.empty()) {
            throw foundation::Error(foundation::NSFileProviderErrorDomain, -2005,
                                    foundation::localizedUserInfo("Not every domain was removed (" + failures + ")"));
        }
    } else if (sub == "list") {
        parse(rest, 0, 0, {}, {}, "domain list");
        for (const auto& record : service().domainRecords()) print(Json::parse(record.dump()));
    } else if (sub == "disconnect") {
        auto parsed = parse(rest, 1, 1, {"--reason"}, {"--temporary"},
                            "domain disconnect HOST [--reason TEXT] [--temporary]");
        const std::string host = parsed.positional[0];
        fileprovider::DomainDisconnectionOptions options;
        if (parsed.flags.count("--temporary")) options.insert(fileprovider::DomainDisconnectionOption::temporary);
        service().disconnect(domain(host), parsed.flags.count("--reason") ? parsed.flags["--reason"] : "", options);
        print(recordOf(host));
    } else if (sub == "reconnect") {
        auto parsed = parse(rest, 1, 1, {}, {}, "domain reconnect HOST");
        service().reconnect(domain(parsed.positional[0]));
        print(recordOf(parsed.positional[0]));
    } else {
        throw usage("unknown domain command " + sub + "; usage: " + form);
    }
}

void runSignal(const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>&,
               const Print& print) {
    auto parsed = parse(arguments, 1, 2, {}, {}, "signal HOST [ID]");
    const std::string id = parsed.positional.size() > 1 ? parsed.positional[1] : "@working-set";
    // A pass that failed is a signal that did not do what was asked.
    if (const auto failure = service().signalEnumeratorReportingPass(domain(parsed.positional[0]), identifier(id))) {
        throw foundation::Error(failure->domain(), failure->code(),
                                foundation::localizedUserInfo("The pass the signal asked for failed: " +
                                                              fileprovider::describe(*failure)));
    }
    print(Json{{"domain", parsed.positional[0]}, {"signalled", identifier(id).rawValue()}});
}

void runEvict(const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>&,
              const Print& print) {
    auto parsed = parse(arguments, 2, 2, {}, {}, "evict HOST ID");
    service().evictItem(domain(parsed.positional[0]), identifier(parsed.positional[1]));
    print(Json{{"domain", parsed.positional[0]}, {"evicted", identifier(parsed.positional[1]).rawValue()}});
}

void runReimport(const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>&,
                 const Print& print) {
    auto parsed = parse(arguments, 1, 2, {}, {}, "reimport HOST [ID]");
    const auto id = identifier(parsed.positional.size() > 1 ? parsed.positional[1] : "@root");
    service().reimportItems(domain(parsed.positional[0]), id);
    print(Json{{"domain", parsed.positional[0]}, {"reimported", id.rawValue()}});
}

void runVisibleURL(const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>&,
                   const Print& print) {
    auto parsed = parse(arguments, 2, 2, {}, {}, "visible-url HOST ID");
    const auto id = identifier(parsed.positional[1]);
    const auto path = service().userVisibleURL(domain(parsed.positional[0]), id);
    print(Json{{"domain", parsed.positional[0]}, {"identifier", id.rawValue()}, {"path", path.string()}});
}

void runIdentifierFor(const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>&,
                      const Print& print) {
    auto parsed = parse(arguments, 1, 1, {}, {}, "identifier-for PATH");
    const auto path = std::filesystem::absolute(parsed.positional[0]);
    const auto [id, host] = service().identifierForUserVisibleFile(path);
    print(Json{{"path", path.string()}, {"identifier", id.rawValue()}, {"domain", host}});
}

void runItems(const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>&,
              const Print& print) {
    auto parsed = parse(arguments, 1, 1, {}, {}, "items HOST");
    for (const auto& item : service().items(parsed.positional[0])) {
        Json json = Json::parse(item.dump());
        // The service keeps dates in seconds; they print as `item` prints them.
        if (json.contains("contentModificationDate") && json["contentModificationDate"].is_number()) {
            json["contentModificationDate"] =
                orvane::ISO8601String(orvane::dateFromSecondsSince1970(json["contentModificationDate"].get<double>()));
        }
        print(json);
    }
}

}  // namespace

const std::vector<ServiceCommand>& serviceCommands() {
    static const std::vector<ServiceCommand> table = {
        {"domain", "add|remove|remove-all|list|disconnect|reconnect ...", runDomain},
        {"signal", "HOST [ID]", runSignal},
        {"evict", "HOST ID", runEvict},
        {"reimport", "HOST [ID]", runReimport},
        {"visible-url", "HOST ID", runVisibleURL},
        {"identifier-for", "PATH", runIdentifierFor},
        {"items", "HOST", runItems},
        // Shown by the tool itself, as the service shows it.
        {"action-ui", "HOST [--error-domain DOMAIN] [--error-code CODE]", runActionUI},
    };
    return table;
}

}  // namespace fileproviderctl
