// The principal object of the file provider extension: the system creates
// one for the domain the host added, and calls its entry points from
// threads of its own, several at a time.
//
// It holds what every operation shares (the web connection, the signed-in
// user, the backend, the domain, its manager, the temporary directory and
// the shared defaults), keeps the sync anchor in the shared defaults, makes
// the enumerators, and answers each item operation through the scaffolding
// of `OnceOnlyCompletion`: a progress returned at once, the work in a task,
// one answer to the system, cancellation through the progress.
//
// START-UP. The constructor needs, in this order: a signed-in user in the
// shared defaults, a manager for the domain, its temporary directory, and a
// domain identifier equal to the host of one backend, and no credential
// issued by another host.  When one is missing it logs the fault once and
// the extension refuses service: every item operation and enumerator fails
// with notAuthenticated (-1000) when there is no signed-in user or the
// credential belongs to another host, with serverUnreachable (-1004)
// otherwise.  The
// system may create the extension again at any time, so it never ends the
// process.
//
// VOLUME CACHE. The extension owns the volume cache of its domain and
// signed-in user (`volumeCache()`, OrvaneVolumeCache.h) and hands it to its
// enumerators; item operations reach it through the extension.
//
// DOWNLOADS. The connection's URL session writes downloads into the
// temporary directory, so that a finished download is renamed, never
// copied, to the file handed to the system (ExtensionContentDownload.cpp).
//
// ENDING. `invalidate()` cancels nothing, but returns only once the start-up
// token refresh and any refresh under way have ended (answered or timed
// out), as does the destructor: the process may end right after, and a
// refresh cut off there would lose the tokens the service just issued.
//
// THREAD-SAFETY: after construction every member is constant; the sync
// anchor lives in the shared defaults behind `anchorLock_`.  Operation tasks
// hold the extension until they end; the content download holds it weakly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "Common/AppLog.h"
#include "Common/Date.h"
#include "Common/OrvaneBackend.h"
#include "Common/Records/VQMItem.h"
#include "Common/Records/VQMUser.h"
#include "Common/Records/VolumeRole.h"
#include "Common/WebConnection.h"
#include "OrvaneFileProvider/Enumerator/OrvaneVolumeCache.h"
#include "OrvaneFileProvider/SyncAnchorHolder.h"
#include "Platform/FileProvider/Framework/Domain.h"
#include "Platform/FileProvider/Framework/Manager.h"
#include "Platform/FileProvider/Framework/ReplicatedExtension.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/URL.h"
#include "Platform/Foundation/URLSessionTask.h"

namespace orvane {

class OrvaneItem;
class MultiPartUploadParameter;

class Extension final : public fileprovider::ReplicatedExtension,
                        public fileprovider::SearchingExtension,
                        public fileprovider::CustomActionExtension,
                        public fileprovider::ThumbnailingExtension,
                        public SyncAnchorHolder,
                        public std::enable_shared_from_this<Extension> {
public:
    explicit Extension(const fileprovider::Domain& domain);
    ~Extension() override;
    Extension(const Extension&) = delete;
    Extension& operator=(const Extension&) = delete;

    AppLog& logger() const { return logger_; }
    const fileprovider::Domain& domain() const { return domain_; }
    // The error every operation answers with while the extension refuses
    // service; none once it has started.
    const std::optional<foundation::Error>& refusal() const { return refusal_; }
    // Valid only when there is no refusal.
    WebConnection& connection() const { return *connection_; }
    const VQMUser& user() const { return *user_; }
    const OrvaneBackend& backend() const { return *backend_; }
    const std::shared_ptr<fileprovider::Manager>& manager() const { return manager_; }
    const std::filesystem::path& tempDir() const { return tempDir_; }
    // Valid only when there is no refusal.
    const std::shared_ptr<OrvaneVolumeCache>& volumeCache() const { return volumeCache_; }

    // SyncAnchorHolder.
    std::optional<Date> currentAnchor() override;
    void update(Date anchor) override;

    // ReplicatedExtension.
    void invalidate() override;
    std::shared_ptr<foundation::Progress> item(const fileprovider::ItemIdentifier& identifier,
                                               const fileprovider::Request& request,
                                               fileprovider::ItemCompletion completion) override;
    std::shared_ptr<foundation::Progress> fetchContents(const fileprovider::ItemIdentifier& identifier,
                                                        const std::optional<fileprovider::ItemVersion>& version,
                                                        const fileprovider::Request& request,
                                                        fileprovider::FetchContentsCompletion completion) override;
    std::shared_ptr<foundation::Progress> createItem(fileprovider::ItemPointer itemTemplate,
                                                     fileprovider::ItemFields fields,
                                                     std::optional<std::filesystem::path> contents,
                                                     fileprovider::CreateItemOptions options,
                                                     const fileprovider::Request& request,
                                                     fileprovider::ItemChangeCompletion completion) override;
    std::shared_ptr<foundation::Progress> modifyItem(fileprovider::ItemPointer item,
                                                     const fileprovider::ItemVersion& baseVersion,
                                                     fileprovider::ItemFields changedFields,
                                                     std::optional<std::filesystem::path> newContents,
                                                     fileprovider::ModifyItemOptions options,
                                                     const fileprovider::Request& request,
                                                     fileprovider::ItemChangeCompletion completion) override;
    std::shared_ptr<foundation::Progress> deleteItem(const fileprovider::ItemIdentifier& identifier,
                                                     const fileprovider::ItemVersion& baseVersion,
                                                     fileprovider::DeleteItemOptions options,
                                                     const fileprovider::Request& request,
                                                     fileprovider::DeleteItemCompletion completion) override;
    // The download of a content request: a plain GET of `url` on the
    // connection's session, answered with the file renamed into the
    // temporary directory and `item`, or an error.  Started before it is
    // returned; the caller adds its progress to the request's.
    std::shared_ptr<foundation::URLSessionTask> downloadFile(const foundation::URL& url,
                                                             std::shared_ptr<const OrvaneItem> item,
                                                             const fileprovider::ItemIdentifier& identifier,
                                                             fileprovider::FetchContentsCompletion completion);

    std::shared_ptr<fileprovider::Enumerator> enumerator(const fileprovider::ItemIdentifier& container,
                                                         const fileprovider::Request& request) override;
    void importDidFinish(std::function<void()> completion) override;
    fileprovider::SearchingExtension* searching() override { return this; }
    fileprovider::CustomActionExtension* customActions() override { return this; }
    fileprovider::ThumbnailingExtension* thumbnailing() override { return this; }

    // SearchingExtension (ExtensionSearch.cpp): a `SearchEnumerator` over the
    // connection; refused while the extension refuses service.
    std::shared_ptr<fileprovider::SearchEnumerator> searchEnumerator(
        const fileprovider::SearchRequest& request) override;

    // CustomActionExtension (ExtensionCustomActions.cpp): the two actions of
    // CustomActions.h.
    std::shared_ptr<foundation::Progress> performAction(const std::string& actionIdentifier,
                                                        const std::vector<fileprovider::ItemIdentifier>& items,
                                                        std::function<void(fileprovider::OptionalError)> completion)
        override;

    // ThumbnailingExtension (ExtensionThumbnails.cpp).
    std::shared_ptr<foundation::Progress> fetchThumbnails(
        const std::vector<fileprovider::ItemIdentifier>& items, Size requestedSize,
        std::function<void(const fileprovider::ItemIdentifier&, std::optional<fileprovider::Bytes>,
                           fileprovider::OptionalError)>
            perThumbnail,
        std::function<void(fileprovider::OptionalError)> completion) override;

    // What a create or modify call hands back to the system: the item (none,
    // or the system's own item where nothing was sent), the fields still to
    // be applied, and whether the system should fetch the contents anew.
    struct ItemChange {
        fileprovider::ItemPointer item;
        fileprovider::ItemFields pendingFields;
        bool shouldFetchContent = false;
    };

    // The work of createItem and modifyItem, run in the operation's task and
    // sharing its progress; throws what the entry points turn into the
    // system's error.
    ItemChange createItemInternal(const fileprovider::ItemPointer& itemTemplate, fileprovider::ItemFields fields,
                                  const std::optional<std::filesystem::path>& contents,
                                  fileprovider::CreateItemOptions options, const fileprovider::Request& request,
                                  const std::shared_ptr<foundation::Progress>& progress);
    ItemChange modifyItemInternal(const fileprovider::ItemPointer& item, const fileprovider::ItemVersion& baseVersion,
                                  fileprovider::ItemFields changedFields,
                                  const std::optional<std::filesystem::path>& contents,
                                  fileprovider::ModifyItemOptions options, const fileprovider::Request& request,
                                  const std::shared_ptr<foundation::Progress>& progress);

    // The caller's role in the volume that holds the item: from the volume
    // cache when it holds the item's volume folder, else from the item's own
    // record.  Throws `EntryError` when neither names a role, and any error
    // of the lookups unchanged.
    VolumeRole volumeRole(const std::string& identifier);

    // --- Multipart upload (Uploading/) ---
    //
    // Uploads the file at `of` as one multipart upload and answers the
    // service's record of it.  `to` is the identifier the parameter's
    // requests carry (the parent folder for a new file, the file itself for
    // new contents); `name` and `mtime` go with the completion.  Parts are
    // sent four at a time, with retries; a failure after the upload was
    // created aborts it on the service, exactly once.  Cancelling `progress`
    // stops every transfer and aborts the upload; its cancellation handler is
    // the caller's again when the call ends.  For a non-empty file the
    // progress counts bytes (total: the file's size); for an empty one it
    // counts 1.  Throws the failing step's error.  Blocks; call it from the
    // operation's task.
    VQMItem uploadFile(const std::filesystem::path& of, const std::string& to, const std::string& name,
                       const std::optional<Date>& mtime, const MultiPartUploadParameter& parameter,
                       const std::shared_ptr<foundation::Progress>& progress);
    // The part length for a file of `fileSize` bytes: 300 MiB up to 10,000
    // such parts, else 5 GiB up to 10,000 such parts; above that the file is
    // refused with ZurizivoError's local-failure kind.
    static std::uint64_t resolvedPartSize(std::int64_t fileSize, const AppLog& logger);
    std::string createMultiPartUpload(const std::string& itemIdentifier, const MultiPartUploadParameter& parameter,
                                      std::int64_t fileSize);
    VQMItem completeMultiPartUpload(const std::string& itemIdentifier, const MultiPartUploadParameter& parameter,
                                    const std::string& s3Key, const std::vector<std::string>& eTags,
                                    const std::string& name, const std::optional<Date>& mtime);
    // Never throws: a failed abort is logged.
    void abortMultiPartUpload(const MultiPartUploadParameter& parameter, const std::string& itemIdentifier,
                              const std::string& s3Key) noexcept;
    // The single empty part of an empty file.
    std::vector<std::string> uploadZeroBytePart(const std::string& to, const MultiPartUploadParameter& parameter,
                                                const std::string& s3Key,
                                                const std::shared_ptr<foundation::Progress>& progress);
    // Every part of a non-empty file, at most four in flight; the ETags in
    // part order.
    std::vector<std::string> uploadParts(const std::filesystem::path& of, const std::string& to,
                                         const MultiPartUploadParameter& parameter, const std::string& s3Key,
                                         std::int64_t fileSize, std::uint64_t partSize,
                                         const std::shared_ptr<foundation::Progress>& progress);

private:
    // The scaffolding shared by createItem and modifyItem: a progress of 100
    // units returned at once, `work` in a task, one answer to the system.
    // A thrown error is answered as `mapFailure` makes it.
    std::shared_ptr<foundation::Progress> runItemChange(
        const std::string& identifier, fileprovider::ItemChangeCompletion completion,
        std::function<ItemChange(const std::shared_ptr<foundation::Progress>&)> work,
        std::function<foundation::Error(std::exception_ptr)> mapFailure, std::source_location where);
    // A folder the service refused to create because the name is taken: the
    // existing folder when it is in `parent`; otherwise `failure` is thrown.
    fileprovider::ItemPointer resolveDuplicateFolder(std::exception_ptr failure, const std::string& parent);
    // The volume cache's item of a volume folder (or the own folder); none
    // when the cache does not hold it.
    std::shared_ptr<const OrvaneItem> cachedVolume(const std::string& volumeFolder);
    // Drops the first cached volume of this name and persists the cache.
    void forgetCachedVolume(const std::string& filename);
    // The uploads of creation and modification: a new file into `parent`,
    // new contents of `item`; each answers the item as the service has it
    // afterwards, with the parent and the role given.
    fileprovider::ItemPointer uploadNewFile(const std::filesystem::path& contents, const std::string& parent,
                                            const std::string& name, std::optional<fileprovider::Date> mtime,
                                            const std::shared_ptr<foundation::Progress>& progress);
    fileprovider::ItemPointer uploadNewContents(const fileprovider::Item& item, const std::filesystem::path& contents,
                                                const std::string& name,
                                                const std::shared_ptr<foundation::Progress>& progress);
    // The deletion task: fetch, rights check, trash.
    void trashItem(const fileprovider::ItemIdentifier& identifier,
                   const std::function<bool(fileprovider::OptionalError)>& complete);

    // Logs `fault` and makes the extension refuse service with `refusal`.
    void refuse(const std::string& fault, foundation::Error refusal);
    // Returns once the start-up token refresh and any refresh under way
    // have ended (invalidation and destruction wait for them).
    void waitForRefreshes();

    mutable AppLog logger_;
    const fileprovider::Domain domain_;
    std::mutex anchorLock_;  // serialises currentAnchor() and update(anchor:)
    std::optional<foundation::Error> refusal_;
    // Set once start-up has passed the precondition that needs them.
    std::optional<VQMUser> user_;
    std::shared_ptr<fileprovider::Manager> manager_;
    std::filesystem::path tempDir_;
    std::optional<OrvaneBackend> backend_;
    std::shared_ptr<WebConnection> connection_;
    std::shared_ptr<OrvaneVolumeCache> volumeCache_;
    foundation::Task initialRefresh_;
    // Aborts the uploads a run that ended left open (their records in the
    // temporary directory); started by the constructor, not awaited.
    void abortUploadsLeftOpen();
    foundation::Task leftUploads_;
};

// Seconds since `start`, for the elapsed-time log lines.
double secondsSince(std::chrono::steady_clock::time_point start);

// The name of a downloaded file in the temporary directory: the service's
// file name, "-" and `uuid`.  A name that could leave the directory (empty,
// "." or "..", holding "/" or NUL) becomes "download"; a long name is cut
// (at a character boundary) so that the whole fits in 255 bytes.
std::string temporaryDownloadName(const std::string& filename, const std::string& uuid);


}  // namespace orvane
