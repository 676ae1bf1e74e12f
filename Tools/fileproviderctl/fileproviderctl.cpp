// fileproviderctl: the file-provider system on the command line.
//
// It loads the extension plug-in for one domain, creates the extension the
// way the system does, calls one entry point per command and prints what
// came back as JSON.  See Platform/FileProvider/README.md for the commands.
//
//   fileproviderctl --domain HOST [--extension PATH] COMMAND [ARGUMENTS]
//   fileproviderctl [--extension PATH] SERVICE-COMMAND [ARGUMENTS]
//
// The second form is answered by the running file-provider service
// (ServiceCommands.h), which is started when none answers.
//
// Every failure prints "error: DOMAIN CODE: DESCRIPTION" on standard error
// and exits with status 1.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Orvane/Authentication/Authenticator.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/FileProvider/System/ExtensionHost.h"
#include "Tools/fileproviderctl/BrowseCommands.h"
#include "Tools/fileproviderctl/ChangeCommands.h"
#include "Tools/fileproviderctl/CommandSupport.h"
#include "Tools/fileproviderctl/ItemChanges.h"
#include "Tools/fileproviderctl/RoleCommands.h"
#include "Tools/fileproviderctl/ServiceCommands.h"
#include "Tools/fileproviderctl/SignIn.h"

namespace {

using namespace fileproviderctl;

void runItem(const Options& options) {
    fileprovider::ExtensionHost host(domainOf(options), extensionPathOf(options));
    printJSON(itemJSON(*host.item(parseIdentifier(options.arguments.at(0)))));
}

void runLogin(const Options& options) {
    SignInRequest request{*options.domain, options.arguments.at(0), {}, {}, {}};
    for (std::size_t i = 1; i < options.arguments.size(); i += 2) {
        const std::string& option = options.arguments[i];
        if (option != "--team" && option != "--token") throw usageError("login has no option " + option);
        if (i + 1 >= options.arguments.size()) throw usageError(option + " needs a value");
        (option == "--team" ? request.team : request.token) = options.arguments[i + 1];
    }
    if (!std::getline(std::cin, request.password) && request.password.empty()) {
        throw usageError("login reads the password from standard input, and there was none");
    }
    if (!request.password.empty() && request.password.back() == '\r') request.password.pop_back();
    try {
        const auto user = fileproviderctl::signIn(request);
        printJSON(Json{{"domain", request.domain}, {"account", request.account}, {"login", user.login}});
    } catch (...) {
        // The state the host's sign-in would be in now: what to do next.
        printJSON(Json{{"state", orvane::caseName(orvane::stateForFailure(std::current_exception()).value)}});
        throw;
    }
}

// What a create or modify call answered.
void printChange(const fileproviderctl::ItemChange& change) {
    Json json = Json::object();
    json["item"] = change.item ? itemJSON(*change.item) : Json(nullptr);
    json["pendingFields"] = fileproviderctl::fieldNames(change.pendingFields);
    json["shouldFetchContent"] = change.shouldFetchContent;
    printJSON(json);
}

// A creation that ends without an item created nothing: its answer is
// printed, and it fails with the reason.  With --may-already-exist that
// ending is the extension's answer that the item may be there already.
void runCreateFolder(const Options& options) {
    fileprovider::ExtensionHost host(domainOf(options), extensionPathOf(options));
    const auto parent = parseIdentifier(options.arguments.at(0));
    const auto change = fileproviderctl::createFolder(host, parent, options.arguments.at(1));
    printChange(change);
    if (!change.item) throw fileproviderctl::noItemCreated(host, parent, fileprovider::ContentType::folder());
}

void runUpload(const Options& options) {
    fileprovider::ExtensionHost host(domainOf(options), extensionPathOf(options));
    const auto parent = parseIdentifier(options.arguments.at(0));
    const std::vector<std::string> arguments(options.arguments.begin() + 1, options.arguments.end());
    const auto change = fileproviderctl::upload(host, parent, arguments);
    printChange(change);
    const bool mayExist = std::find(arguments.begin(), arguments.end(), "--may-already-exist") != arguments.end();
    if (!change.item && !mayExist) {
        std::error_code error;
        const bool link = std::filesystem::is_symlink(arguments.at(0), error);
        throw fileproviderctl::noItemCreated(
            host, parent, link ? fileprovider::ContentType::symbolicLink() : fileprovider::ContentType::data());
    }
}

void runModify(const Options& options) {
    fileprovider::ExtensionHost host(domainOf(options), extensionPathOf(options));
    printChange(fileproviderctl::modify(host, parseIdentifier(options.arguments.at(0)),
                                        {options.arguments.begin() + 1, options.arguments.end()}, parseIdentifier));
}

void runDelete(const Options& options) {
    fileprovider::ExtensionHost host(domainOf(options), extensionPathOf(options));
    fileproviderctl::deleteItem(host, parseIdentifier(options.arguments.at(0)));
    printJSON(Json{{"deleted", options.arguments.at(0)}});
}

void runSearch(const Options& options) {
    fileproviderctl::runSearchCommand(domainOf(options), extensionPathOf(options),
                                      options.arguments);
}

void runThumbnail(const Options& options) {
    fileproviderctl::runThumbnailCommand(domainOf(options), extensionPathOf(options),
                                         options.arguments);
}

void runAction(const Options& options) {
    fileproviderctl::runActionCommand(domainOf(options), extensionPathOf(options),
                                      options.arguments);
}

struct Command {
    const char* name;
    const char* arguments;  // for the usage text
    std::size_t argumentCount;
    std::function<void(const Options&)> run;
    // The command reads options of its own after its arguments:
    // `argumentCount` is then the least number of arguments.
    bool takesOptions = false;
};

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"login", "ACCOUNT [--team ACCOUNT] [--token TOKEN]", 1, runLogin, true},
        {"item", "ID", 1, runItem},
        {"create-folder", "PARENT NAME", 2, runCreateFolder},
        {"upload", "PARENT FILE [--name NAME] [--may-already-exist]", 2, runUpload, true},
        {"modify", "ID [--name NAME] [--parent ID] [--contents FILE]", 1, runModify, true},
        {"delete", "ID", 1, runDelete},
        {"search", "QUERY", 1, runSearch},
        {"thumbnail", "ID... --size N --out DIR [--cancel-after K]", 1, runThumbnail, true},
        {"action", "ACTION_ID ID... [--dry-run]", 1, runAction, true},
        {"anchor", "[--container ID]", 0, runAnchor, true},
        {"changes", "[--from ANCHOR] [--container ID]", 0, runChanges, true},
        {"list", "ID [--page-size N]", 1, runList, true},
        {"fetch", "ID DEST", 2, runFetch},
    };
    return table;
}

std::string usage() {
    std::string text = "usage: fileproviderctl --domain HOST [--extension PATH] COMMAND; commands:";
    for (const auto& command : commands()) text += std::string(" ") + command.name + " " + command.arguments + ";";
    text += " or: fileproviderctl [--extension PATH] COMMAND; commands:";
    for (const auto& command : fileproviderctl::serviceCommands()) {
        text += std::string(" ") + command.name + " " + command.arguments + ";";
    }
    text.pop_back();
    return text;
}

Options parse(int argc, char** argv) {
    Options options;
    int index = 1;
    for (; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "--domain" || argument == "--extension") {
            if (index + 1 >= argc) throw usageError(argument + " needs a value; " + usage());
            const std::string value = argv[++index];
            if (argument == "--domain") {
                options.domain = value;
            } else {
                options.extension = value;
            }
        } else if (argument.starts_with("--")) {
            throw usageError("unknown option " + argument + "; " + usage());
        } else {
            break;
        }
    }
    if (index >= argc) throw usageError(usage());
    options.command = argv[index++];
    for (; index < argc; ++index) options.arguments.emplace_back(argv[index]);
    return options;
}

int run(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        for (const auto& command : fileproviderctl::serviceCommands()) {
            if (options.command != command.name) continue;
            command.run(options.arguments, options.extension, printJSON);
            return 0;
        }
        for (const auto& command : commands()) {
            if (options.command != command.name) continue;
            if (!options.domain) throw usageError("--domain is required; " + usage());
            const std::size_t count = options.arguments.size();
            if (command.takesOptions ? count < command.argumentCount : count != command.argumentCount) {
                throw usageError(std::string(command.name) + " takes " + command.arguments + "; " + usage());
            }
            command.run(options);
            return 0;
        }
        throw usageError("unknown command " + options.command + "; " + usage());
    } catch (...) {
        const foundation::Error error = foundation::toError(std::current_exception());
        std::cerr << "error: " << error.domain() << ' ' << error.code() << ": " << fileprovider::describe(error)
                  << '\n';
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A descriptor of the standard three that is closed would be taken by
    // the next file opened, and the answer written into it: standard input
    // and error are given /dev/null, and a closed standard output is an
    // error before anything is done.
    for (const int fd : {0, 2}) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd) {
                ::dup2(null, fd);
                ::close(null);
            }
        }
    }
    if (::fcntl(1, F_GETFD) < 0 && errno == EBADF) {
        std::cerr << "error: NSPOSIXErrorDomain " << EBADF
                  << ": Cannot write the answer to standard output: it is closed.\n";
        return 1;
    }
    // A closed pipe is an error with its reason, not a silent end.
    std::signal(SIGPIPE, SIG_IGN);
    int status = run(argc, argv);
    std::cout.flush();
    if (!std::cout && status == 0) {
        std::cerr << "error: NSPOSIXErrorDomain " << EIO << ": Cannot write the answer to standard output.\n";
        status = 1;
    }
    std::cerr.flush();
    // The extension may still run work of its own (its start-up token
    // refresh); the answer is out, so leave without tearing down under it.
    std::_Exit(status);
}
