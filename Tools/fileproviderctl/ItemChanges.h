// fileproviderctl's item changes: what the system hands to the extension
// when an item is created, changed or deleted in the replicated folder,
// made from the command line.
//
//   create-folder PARENT NAME
//   upload PARENT FILE [--name NAME] [--may-already-exist]
//   modify ID [--name NAME] [--parent ID] [--contents FILE]
//   delete ID
//
// Each looks up the items it names first (and the folders above them), as
// the system knows the items it keeps.  Bad arguments are usage errors
// (NSPOSIXErrorDomain 22); a FILE that cannot be read is the POSIX error of
// the failure, and one whose size stat does not give (a FIFO, a device, a
// file of /proc) is refused (22).  A move into the trash that leaves the item
// where it was fails (NSFileProviderErrorDomain -2005).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/Framework/ContentType.h"
#include "Platform/FileProvider/System/ExtensionHost.h"

namespace fileproviderctl {

using ParseIdentifier = std::function<fileprovider::ItemIdentifier(const std::string&)>;
using ItemChange = fileprovider::ExtensionHost::ItemChange;

ItemChange createFolder(fileprovider::ExtensionHost& host, const fileprovider::ItemIdentifier& parent,
                        const std::string& name);
// `arguments`: FILE and the options, after PARENT.
ItemChange upload(fileprovider::ExtensionHost& host, const fileprovider::ItemIdentifier& parent,
                  const std::vector<std::string>& arguments);
// `arguments`: the options, after ID.
ItemChange modify(fileprovider::ExtensionHost& host, const fileprovider::ItemIdentifier& identifier,
                  const std::vector<std::string>& arguments, const ParseIdentifier& parseIdentifier);
void deleteItem(fileprovider::ExtensionHost& host, const fileprovider::ItemIdentifier& identifier);
// Why a creation in `parent` of an item of `type` ended without an item and
// without an error: a symbolic link, a folder that takes no new items, or
// (when neither) the extension's silence.
foundation::Error noItemCreated(fileprovider::ExtensionHost& host, const fileprovider::ItemIdentifier& parent,
                                const std::optional<fileprovider::ContentType>& type);

// The names of the fields in bit order: "contents", "filename",
// "parentItemIdentifier", ...; unknown bits are left out.
std::vector<std::string> fieldNames(fileprovider::ItemFields fields);

}  // namespace fileproviderctl
