// Adding, removing, disconnecting and reconnecting domains; the dirty
// contents a removal keeps.
#include <unistd.h>

#include <iostream>

#include "Platform/FileProvider/System/ServiceRuntime.h"
#include "Platform/Foundation/Unicode.h"

namespace fileprovider {

using namespace service;

void FileProviderService::addDomain(const Domain& domain, const std::string& extensionPath) {
    if (!domain.identifier().empty() && domain.identifier().front() == '.') {
        throw foundation::Error(foundation::NSPOSIXErrorDomain, EINVAL,
                                foundation::localizedUserInfo("A domain identifier cannot begin with a dot."));
    }
    try {
        foundation::normalizedNFC(domain.identifier());
    } catch (const foundation::UnicodeError&) {
        throw foundation::Error(foundation::NSPOSIXErrorDomain, EILSEQ,
                                foundation::localizedUserInfo("A domain identifier must be UTF-8 text."));
    }
    DomainStorage storage(domain);  // refuses identifiers that cannot name a folder
    {
        std::lock_guard lock(mutex_);
        if (stopped_) throw fileProviderError(kErrorProviderNotFound);
        if (runtimes_.count(domain.identifier())) return;
    }
    DomainRecord record;
    record.identifier = domain.identifier();
    record.displayName = domain.displayName();
    record.extensionPath = extensionPath;
    // Its folders first (a name too long for the file system fails here),
    // so that a domain that cannot be added leaves no record behind.
    const bool existed = std::filesystem::exists(storage.directory());
    try {
        storage.userVisibleRoot();
        storage.temporaryDirectory();
    } catch (...) {
        std::error_code ignored;
        if (!existed) std::filesystem::remove_all(storage.directory(), ignored);
        throw;
    }
    if (!store_->addDomain(record)) return;
    auto runtime = std::make_shared<Runtime>(record);
    {
        std::lock_guard lock(mutex_);
        runtimes_[record.identifier] = runtime;
    }
    try {
        connect(runtime);
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            runtimes_.erase(record.identifier);
        }
        letGo(runtime);
        store_->removeDomain(record.identifier);
        std::error_code ignored;
        std::filesystem::remove_all(storage.directory(), ignored);
        throw;
    }
}

std::optional<std::filesystem::path> FileProviderService::preserveDirtyItems(Runtime& runtime) {
    const std::string& domain = runtime.domain.identifier();
    std::vector<std::pair<std::filesystem::path, std::string>> files;
    // What is being written (or was written and never handed over) is newer
    // than the item's kept contents, and is kept instead of them.
    std::set<std::string> written;
    std::vector<FolderFrontEnd::PendingWrite> writes;
    if (auto frontEnd = frontEnd_.lock()) writes = frontEnd->pendingWrites(domain, runtime.storage.userVisibleRoot());
    for (const auto& write : writes) {
        const auto record = store_->resolvedItem(domain, write.identifier);
        const auto identifier = record ? record->identifier : store_->resolve(domain, write.identifier);
        if (record && record->deletedLocally) continue;
        if (!written.insert(identifier).second) continue;
        files.emplace_back(record ? placeForPreserving(domain, *record)
                                  : write.place.empty() ? std::filesystem::path("item") : write.place,
                           write.contents.string());
    }
    for (const auto& item : store_->dirtyItems(domain)) {
        if (item.contentsPath && !written.count(item.identifier)) {
            files.emplace_back(placeForPreserving(domain, item), *item.contentsPath);
        }
    }
    return preserveContents(domain, files);
}

std::filesystem::path FileProviderService::placeForPreserving(const std::string& domain, const ItemRecord& record) {
    std::filesystem::path relative;
    try {
        relative = relativePlace(domain, record.identifier);
    } catch (...) {
        relative = isPlaceableName(record.filename) ? std::filesystem::path(record.filename)
                                                    : std::filesystem::path(record.identifier).filename();
    }
    if (relative.empty()) relative = "item";
    return relative;
}

std::optional<std::filesystem::path> FileProviderService::preserveContents(
    const std::string& domain, const std::vector<std::pair<std::filesystem::path, std::string>>& files) {
    std::optional<std::filesystem::path> folder;
    for (const auto& [relative, contents] : files) {
        std::error_code error;
        if (!std::filesystem::exists(contents, error)) continue;
        if (!folder) {
            folder = DomainStorage::storageRoot() / ".Preserved" / (domain + " " + nowStamp());
            for (int n = 2; std::filesystem::exists(*folder, error); ++n) {
                folder = DomainStorage::storageRoot() / ".Preserved" / (domain + " " + nowStamp() + " " + std::to_string(n));
            }
            std::filesystem::create_directories(*folder, error);
            if (error) throw posixError(error.value(), "Cannot make " + folder->string());
        }
        auto target = *folder / relative;
        std::filesystem::create_directories(target.parent_path(), error);
        for (int n = 2; std::filesystem::exists(target, error); ++n) {
            target = target.parent_path() / (relative.stem().string() + " " + std::to_string(n) +
                                             relative.extension().string());
        }
        // A link first, so the contents are in both places until the domain
        // is gone; a copy where links cannot be made.
        if (::link(contents.c_str(), target.c_str()) != 0) {
            std::filesystem::copy_file(contents, target, error);
            if (error) throw posixError(error.value(), "Cannot keep " + target.string());
        }
    }
    return folder;
}

std::optional<std::filesystem::path> FileProviderService::removeDomain(const Domain& domain, DomainRemovalMode mode) {
    std::shared_ptr<Runtime> runtime;
    {
        std::lock_guard lock(mutex_);
        auto found = runtimes_.find(domain.identifier());
        if (found != runtimes_.end()) {
            runtime = found->second;
            runtimes_.erase(found);
        }
    }
    if (!runtime) {
        // A record without a runtime (its start failed, say): it goes.
        if (!store_->domain(domain.identifier())) throw unknownDomain(domain.identifier());
        store_->removeDomain(domain.identifier());
        std::error_code ignored;
        try {
            std::filesystem::remove_all(DomainStorage(domain).directory(), ignored);
        } catch (...) {
        }
        return std::nullopt;
    }
    letGo(runtime);
    std::optional<std::filesystem::path> preserved;
    try {
        if (mode == DomainRemovalMode::preserveDirtyUserData) preserved = preserveDirtyItems(*runtime);
    } catch (...) {
        // Nothing is removed when the dirty contents cannot be kept: the
        // domain goes on as it was.
        if (auto record = store_->domain(domain.identifier())) {
            auto restored = std::make_shared<Runtime>(*record);
            {
                std::lock_guard lock(mutex_);
                runtimes_[domain.identifier()] = restored;
            }
            if (!record->disconnected) {
                try {
                    connect(restored);
                } catch (...) {
                }
            }
        }
        throw;
    }
    store_->removeDomain(domain.identifier());
    if (auto frontEnd = frontEnd_.lock()) frontEnd->domainRemoved(domain.identifier());
    std::error_code ignored;
    std::filesystem::remove_all(runtime->storage.directory(), ignored);
    return preserved;
}

std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> FileProviderService::removeAllDomains() {
    // Every domain that can be removed is; the failures are reported at the end.
    std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> removed;
    std::string failures;
    for (const auto& record : store_->domains()) {
        try {
            removed.emplace_back(record.identifier, removeDomain(Domain(record.identifier, record.displayName),
                                                                 DomainRemovalMode::preserveDirtyUserData));
        } catch (...) {
            failures += (failures.empty() ? "" : "; ") + record.identifier + ": " +
                        describe(foundation::toError(std::current_exception()));
        }
    }
    if (!failures.empty()) {
        throw foundation::Error(foundation::NSFileProviderErrorDomain, kErrorCannotSynchronize,
                                foundation::localizedUserInfo("Not every domain could be removed (" + failures + ")."));
    }
    return removed;
}

std::vector<Domain> FileProviderService::domains() {
    std::vector<Domain> domains;
    for (const auto& record : store_->domains()) {
        Domain domain(record.identifier, record.displayName);
        domain.setDisconnected(record.disconnected);
        domains.push_back(std::move(domain));
    }
    return domains;
}

nlohmann::json FileProviderService::domainRecords() {
    nlohmann::json records = nlohmann::json::array();
    for (const auto& record : store_->domains()) {
        std::string root;
        try {
            root = DomainStorage(Domain(record.identifier, record.displayName)).userVisibleRoot().string();
        } catch (...) {
        }
        records.push_back({{"identifier", record.identifier},
                           {"displayName", record.displayName},
                           {"disconnected", record.disconnected},
                           {"reason", record.disconnectReason},
                           {"temporary", record.temporary},
                           {"userVisibleRoot", root}});
    }
    return records;
}

void FileProviderService::disconnect(const Domain& domain, const std::string& reason,
                                     DomainDisconnectionOptions options) {
    auto runtime = requireRuntime(domain.identifier());
    if (auto frontEnd = frontEnd_.lock()) frontEnd->domainStopped(domain.identifier());
    const bool temporary = options.contains(DomainDisconnectionOption::temporary);
    store_->setConnection(domain.identifier(), true, reason, temporary);
    std::shared_ptr<ReplicatedExtension> extension;
    std::unique_ptr<foundation::DispatchTimer> retry;
    {
        std::lock_guard lock(runtime->mutex);
        runtime->record.disconnected = true;
        runtime->record.disconnectReason = reason;
        runtime->record.temporary = temporary;
        extension = std::move(runtime->extension);
        retry = std::move(runtime->retry);
    }
    if (retry) retry->cancel();
    if (extension) extension->invalidate();
    // Work under way ends before the answer, so nothing is called afterwards.
    quiesce(*runtime);
}

void FileProviderService::reconnect(const Domain& domain) {
    auto runtime = requireRuntime(domain.identifier());
    {
        std::lock_guard lock(runtime->mutex);
        if (!runtime->record.disconnected && runtime->extension) return;
    }
    store_->setConnection(domain.identifier(), false, "", false);
    {
        std::lock_guard lock(runtime->mutex);
        runtime->record.disconnected = false;
        runtime->record.disconnectReason.clear();
        runtime->record.temporary = false;
    }
    connect(runtime);
}
}  // namespace fileprovider
