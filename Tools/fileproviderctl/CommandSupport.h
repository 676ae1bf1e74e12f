// What fileproviderctl's commands share: the parsed command line, the item
// as JSON, identifiers and usage errors.  Each command lives in a file of
// its own and is listed in fileproviderctl.cpp's command table.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/FileProvider/Framework/Domain.h"
#include "Platform/FileProvider/Framework/Item.h"
#include "Platform/FileProvider/Framework/ItemIdentifier.h"
#include "Platform/Foundation/Error.h"

namespace fileproviderctl {

// Fields print in the order they are set.
using Json = nlohmann::ordered_json;

struct Options {
    std::optional<std::string> domain;
    std::optional<std::filesystem::path> extension;
    std::string command;
    // Everything after the command: its arguments, then the options of a
    // command that takes some.
    std::vector<std::string> arguments;
};

// NSPOSIXErrorDomain 22 (EINVAL) with `text` as its description.
foundation::Error usageError(const std::string& text);

// "@root", "@trash" and "@working-set" name the system's containers; any
// other text is an identifier as the extension spells it.
fileprovider::ItemIdentifier parseIdentifier(const std::string& text);

// The plug-in to load: --extension, else the one beside the tool, else the
// one the build made.
std::filesystem::path extensionPathOf(const Options& options);
fileprovider::Domain domainOf(const Options& options);

// The item as `item` prints it: identifier, parentIdentifier, filename,
// contentType, capabilities, documentSize, contentModificationDate,
// contentVersion, metadataVersion, decorations, userInfo.
Json itemJSON(const fileprovider::Item& item);
// The same as one line of text (itemJSON's dump and a newline), written
// straight from the item, without building the JSON value.
void appendItemJSON(std::string& out, const fileprovider::Item& item);
// One line on standard output, flushed; throws the POSIX error when it
// cannot be written.
void printJSON(const Json& json);
// Lines of text as they stand on standard output, flushed; throws as
// printJSON does.
void printText(const std::string& lines);

}  // namespace fileproviderctl
