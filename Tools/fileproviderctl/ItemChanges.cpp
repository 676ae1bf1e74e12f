/*
 * Carries out the item changes by playing the system's part towards the extension. Each change
 * checks its arguments first, then has the host locate the items it names, and last hands over a
 * ProposedItem with the set of fields that count as new. That order keeps a mistyped option from
 * reaching the extension. A file's contents are passed as a path and are not read into memory
 * here. After a move into the trash, modify asks for the item again to see that it really left its
 * place.
 */
#include "Tools/fileproviderctl/ItemChanges.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>

#include "Platform/FileProvider/Framework/ContentType.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/UUID.h"

namespace fileproviderctl {
namespace {

using fileprovider::ContentType;
using fileprovider::ItemField;
using fileprovider::ItemIdentifier;

// Changes take longer than lookups: a file's contents are uploaded.
constexpr auto kChangeTimeout = std::chrono::hours(1);

// Private to these commands. CommandSupport.h declares a function with the same name and
// parameters in the enclosing namespace, so including it here would make the call in upload
// ambiguous.
foundation::Error usageError(const std::string& text) {
    return foundation::Error(foundation::NSPOSIXErrorDomain, EINVAL, foundation::localizedUserInfo(text));
}

// An item as the system describes a new or changed one.
class ProposedItem final : public fileprovider::Item {
public:
    // Both identifiers are placeholders until newItem or modify sets them; neither may reach the
    // host before that.
    ItemIdentifier identifier{""};
    ItemIdentifier parent{""};
    std::string name;
    std::optional<ContentType> type;
    std::optional<fileprovider::Date> modified;
    std::optional<fileprovider::ItemVersion> version;

    ItemIdentifier itemIdentifier() const override { return identifier; }
    ItemIdentifier parentItemIdentifier() const override { return parent; }
    std::string filename() const override { return name; }
    std::optional<ContentType> contentType() const override { return type; }
    // One date serves as both creation and modification date: the present time for a new folder,
    // the file's own time for an upload.
    std::optional<fileprovider::Date> creationDate() const override { return modified; }
    std::optional<fileprovider::Date> contentModificationDate() const override { return modified; }
    std::optional<fileprovider::ItemVersion> itemVersion() const override { return version; }
};

// A file given on the command line, as the system would see it: its type
// (a symbolic link is not followed) and its modification time.
struct LocalFile {
    std::filesystem::path path;
    ContentType type;
    fileprovider::Date modified;
};

// Checks the file without reading its contents, apart from one probing byte for a file that claims
// to be empty. Folders are tested before the other kinds so that they get EISDIR and not the
// general EINVAL.
LocalFile localFile(const std::string& text) {
    struct stat status {};
    if (::lstat(text.c_str(), &status) != 0) {
        // Kept at once, because building the message may change errno.
        const int error = errno;
        throw foundation::Error(foundation::NSPOSIXErrorDomain, error,
                                foundation::localizedUserInfo(text + ": " + std::generic_category().message(error)));
    }
    if (S_ISDIR(status.st_mode)) {
        throw foundation::Error(foundation::NSPOSIXErrorDomain, EISDIR,
                                foundation::localizedUserInfo(text + " is a folder, not a file"));
    }
    // Only a file whose size stat gives can be handed over whole: not a
    // FIFO, a device or a socket, nor a file of /proc that reads more than
    // the nothing it says it holds.
    if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) {
        throw foundation::Error(foundation::NSPOSIXErrorDomain, EINVAL,
                                foundation::localizedUserInfo(text + " is not a regular file (a FIFO, a device or a "
                                                                     "socket has no size to upload)"));
    }
    if (S_ISREG(status.st_mode) && status.st_size == 0) {
        // Tells a truly empty file from one that merely reports size 0: the first reads 0 bytes
        // and is accepted, the second yields a byte and is refused. O_NONBLOCK and O_NOFOLLOW
        // cover a path that has become a FIFO or a link since the lstat. A file that cannot be
        // opened passes this test, as only a byte actually read counts.
        const int fd = ::open(text.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        char byte = 0;
        const bool holdsMore = fd >= 0 && ::read(fd, &byte, 1) > 0;
        if (fd >= 0) ::close(fd);
        if (holdsMore) {
            throw foundation::Error(foundation::NSPOSIXErrorDomain, EINVAL,
                                    foundation::localizedUserInfo(text + " has no size that stat gives (a file of a "
                                                                         "system file system such as /proc)"));
        }
    }
    // Joins both parts before the cast so that the fraction survives as far as Date can hold it:
    // 10 s and 500000000 ns make 10.5 s.
    const auto since = std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec);
    // noItemCreated looks for this symbolic link type when a creation yields no item.
    return LocalFile{text, S_ISLNK(status.st_mode) ? ContentType::symbolicLink() : ContentType::data(),
                     fileprovider::Date(std::chrono::duration_cast<fileprovider::Date::duration>(since))};
}

// Options of the form "--flag" or "--option VALUE", each at most once.
class OptionReader {
public:
    // The vector is held by reference and must outlive the reader. `first` skips what the caller
    // has already read: 1 in upload, after FILE, and 0 in modify.
    OptionReader(std::string command, const std::vector<std::string>& arguments, std::size_t first)
        : command_(std::move(command)), arguments_(arguments), index_(first) {}

    // The next option's name, or none at the end.
    std::optional<std::string> next() {
        if (index_ >= arguments_.size()) return std::nullopt;
        const std::string& option = arguments_[index_++];
        if (!option.starts_with("--")) throw usageError(command_ + ": unexpected argument " + option);
        // Only option names are recorded, so "--name a --name b" is refused while two different
        // options may have equal values.
        if (seen_.contains(option)) throw usageError(command_ + ": " + option + " is given twice");
        seen_.insert(option);
        return option;
    }
    // Must be called straight after next() returned the option, since it takes whatever argument
    // follows. That holds for text with dashes too: "--name --x" gives the name "--x".
    std::string value(const std::string& option) {
        if (index_ >= arguments_.size()) throw usageError(command_ + ": " + option + " needs a value");
        return arguments_[index_++];
    }
    [[noreturn]] void unknown(const std::string& option) const {
        throw usageError(command_ + ": unknown option " + option);
    }

private:
    std::string command_;
    const std::vector<std::string>& arguments_;
    std::size_t index_;
    std::set<std::string> seen_;
};

// Leaves the type and the date for the caller to fill in. The version stays absent, as a new item
// has none yet.
std::shared_ptr<ProposedItem> newItem(const ItemIdentifier& parent, std::string name) {
    auto item = std::make_shared<ProposedItem>();
    // The system names a new item itself until the extension hands it back.
    item->identifier = ItemIdentifier("fileproviderctl." + foundation::UUID::random().uuidString());
    item->parent = parent;
    item->name = std::move(name);
    return item;
}

// Makes the parent's place known (the extension asks where it is); the
// system's containers need no lookup.
void locateParent(fileprovider::ExtensionHost& host, const ItemIdentifier& parent) {
    if (parent != ItemIdentifier::rootContainer() && parent != ItemIdentifier::trashContainer()) host.locate(parent);
}

// An item without a version is given one made of two empty byte strings, because modifyItem takes
// a version and not an optional.
fileprovider::ItemVersion versionOf(const fileprovider::Item& item) {
    return item.itemVersion().value_or(fileprovider::ItemVersion(fileprovider::Bytes{}, fileprovider::Bytes{}));
}

}  // namespace

// Looks up the parent first, so an error from that lookup ends the command before anything is
// created. No contents path is passed, and the field set accordingly leaves out
// ItemField::contents.
ItemChange createFolder(fileprovider::ExtensionHost& host, const ItemIdentifier& parent, const std::string& name) {
    locateParent(host, parent);
    auto folder = newItem(parent, name);
    folder->type = ContentType::folder();
    folder->modified = std::chrono::time_point_cast<fileprovider::Date::duration>(std::chrono::system_clock::now());
    return host.createItem(folder,
                           {ItemField::filename, ItemField::parentItemIdentifier, ItemField::creationDate,
                            ItemField::contentModificationDate},
                           std::nullopt, {}, kChangeTimeout);
}

ItemChange upload(fileprovider::ExtensionHost& host, const ItemIdentifier& parent,
                  const std::vector<std::string>& arguments) {
    // PARENT has already been taken off by the caller, so an empty list means that FILE is
    // missing.
    if (arguments.empty()) throw usageError("upload takes PARENT FILE [--name NAME] [--may-already-exist]");
    const LocalFile file = localFile(arguments[0]);
    std::optional<std::string> name;
    fileprovider::CreateItemOptions options;
    OptionReader reader("upload", arguments, 1);
    // The loop runs to the end before the host is used; a bad option at the very end still stops
    // the upload before it starts.
    while (const auto option = reader.next()) {
        if (*option == "--name") {
            name = reader.value(*option);
        } else if (*option == "--may-already-exist") {
            options.insert(fileprovider::CreateItemOption::mayAlreadyExist);
        } else {
            reader.unknown(*option);
        }
    }
    locateParent(host, parent);
    // Without --name the last part of the path is used: "docs/a.txt" is uploaded as "a.txt".
    auto item = newItem(parent, name.value_or(file.path.filename().string()));
    item->type = file.type;
    item->modified = file.modified;
    return host.createItem(item,
                           {ItemField::contents, ItemField::filename, ItemField::parentItemIdentifier,
                            ItemField::creationDate, ItemField::contentModificationDate},
                           file.path, options, kChangeTimeout);
}

// Starts from a copy of the item as it is, lays the requested changes over it and names just those
// in `changed`. With no options the set is empty, and modifyItem is still called.
ItemChange modify(fileprovider::ExtensionHost& host, const ItemIdentifier& identifier,
                  const std::vector<std::string>& arguments, const ParseIdentifier& parseIdentifier) {
    std::optional<std::string> name;
    std::optional<ItemIdentifier> parent;
    std::optional<LocalFile> contents;
    OptionReader reader("modify", arguments, 0);
    while (const auto option = reader.next()) {
        if (*option == "--name") {
            name = reader.value(*option);
        } else if (*option == "--parent") {
            // Uses the caller's parser, so that --parent accepts the same spellings as the
            // caller's other identifiers.
            parent = parseIdentifier(reader.value(*option));
        } else if (*option == "--contents") {
            contents = localFile(reader.value(*option));
        } else {
            reader.unknown(*option);
        }
    }
    // Fetched before the change and kept: it supplies the unchanged values, the base version, and
    // the old parent for the trash check below.
    const fileprovider::ItemPointer current = host.locate(identifier);
    if (parent) locateParent(host, *parent);

    auto proposed = std::make_shared<ProposedItem>();
    proposed->identifier = current->itemIdentifier();
    proposed->parent = current->parentItemIdentifier();
    proposed->name = current->filename();
    proposed->type = current->contentType();
    proposed->modified = current->contentModificationDate();
    proposed->version = current->itemVersion();
    fileprovider::ItemFields changed;
    if (name) {
        proposed->name = *name;
        changed.insert(ItemField::filename);
    }
    if (parent) {
        proposed->parent = *parent;
        changed.insert(ItemField::parentItemIdentifier);
    }
    // New contents bring the file's modification time with them, so both fields are marked. The
    // item keeps the type it had, whatever the type of the new file.
    if (contents) {
        proposed->modified = contents->modified;
        changed.insert(ItemField::contents);
        changed.insert(ItemField::contentModificationDate);
    }
    // The version is that of the item just looked up, which tells the extension what state the
    // change was based on.
    ItemChange change = host.modifyItem(proposed, versionOf(*current), changed,
                                        contents ? std::optional<std::filesystem::path>(contents->path) : std::nullopt,
                                        {}, kChangeTimeout);
    // A move into the trash is done only when the item is not where it was:
    // an answer that names the trash while the item stayed is no move.
    if (parent && *parent == ItemIdentifier::trashContainer() && current->parentItemIdentifier() != *parent) {
        fileprovider::ItemPointer now;
        try {
            now = host.item(identifier);
        } catch (const foundation::Error& error) {
            // An item that can no longer be found has left its old place, so that counts as moved
            // and `now` stays null. Any other error says nothing about the move and is passed on.
            if (error.domain() != foundation::NSFileProviderErrorDomain || error.code() != fileprovider::kErrorNoSuchItem) {
                throw;
            }
        }
        if (now && now->parentItemIdentifier() != ItemIdentifier::trashContainer()) {
            throw foundation::Error(foundation::NSFileProviderErrorDomain, fileprovider::kErrorCannotSynchronize,
                                    foundation::localizedUserInfo(
                                        "The extension did not move " + identifier.rawValue() +
                                        " to the trash: it is still in " + now->parentItemIdentifier().rawValue() + "."));
        }
    }
    return change;
}

// Returns the error and leaves throwing it to the caller. EIO is the answer unless a more exact
// reason turns up.
foundation::Error noItemCreated(fileprovider::ExtensionHost& host, const ItemIdentifier& parent,
                                const std::optional<ContentType>& type) {
    std::string reason = "the extension ended the creation without an item";
    int code = EIO;
    // An absent type equals neither of these, so it goes on to the check of the folder.
    if (type == ContentType::symbolicLink() || type == ContentType::aliasFile()) {
        reason = "symbolic links are not created on the service";
        code = ENOTSUP;
    } else {
        try {
            const auto folder = host.item(parent);
            const auto capabilities = folder->capabilities();
            // Capabilities that are absent are not read as a refusal; only a set that lacks this
            // one is.
            if (capabilities && !capabilities->contains(fileprovider::ItemCapability::allowsAddingSubItems)) {
                reason = parent.rawValue() + " does not allow adding items (a volume this user may only read)";
                code = EACCES;
            }
        } catch (...) {
        }
    }
    return foundation::Error(foundation::NSPOSIXErrorDomain, code,
                             foundation::localizedUserInfo("Nothing was created: " + reason + "."));
}

void deleteItem(fileprovider::ExtensionHost& host, const ItemIdentifier& identifier) {
    // The base version is only logged by the extension: the deletion is not
    // held against the service's version.
    host.deleteItem(identifier, fileprovider::ItemVersion(fileprovider::Bytes{}, fileprovider::Bytes{}), {},
                    kChangeTimeout);
}

// Walks the list of known fields and not the bits of the set, which fixes the order of the names.
std::vector<std::string> fieldNames(fileprovider::ItemFields fields) {
    std::vector<std::string> names;
    for (const auto field : fileprovider::kAllItemFields) {
        if (fields.contains(field)) names.emplace_back(fileprovider::fieldName(field));
    }
    return names;
}

}  // namespace fileproviderctl
