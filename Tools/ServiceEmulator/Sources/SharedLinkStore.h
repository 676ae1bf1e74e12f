#pragma once
// The emulated service's shared links: draft links and the files uploaded
// into them, the finished links with their access keys, the recipients and
// the notification flag as the client set them (nothing is ever sent), and
// the default password of new links.
//
// Shared links live for the run: they are not written to the state file,
// and a reset forgets them. Uploaded parts and files are streamed into a
// folder of their own below the service's store and never held in memory.
//
// Failures are thrown as ServiceError with an HTTP status and a code.
// THREAD-SAFETY: every member may be called from any thread; one mutex
// guards the links, and no lock is held while bytes are copied.

#include "Common/Records/SharedLink.h"
#include "Tools/ServiceEmulator/Sources/ServiceState.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvane::emulator {

struct StoredLinkFile {
    std::string name;
    std::int64_t size = 0;
    std::string md5;             // lower-case hex
    std::filesystem::path path;  // the assembled file
};

struct StoredSharedLink {
    std::int64_t id = 0;
    std::string owner;           // the login that made it
    bool draft = true;
    bool withDownload = true;
    bool withPreview = true;
    std::optional<std::string> title;
    SharedLink::AuthenticationMethod method = SharedLink::AuthenticationMethod::none;
    std::optional<std::vector<std::string>> itemIds;
    std::vector<StoredLinkFile> files;
    std::vector<std::string> recipients;
    bool hasPassword = false;    // the password itself is not kept
    std::optional<std::string> startedAt;
    std::optional<std::string> expiredAt;
    std::int64_t downloadLimit = 0;
    bool notify = false;
    std::optional<std::string> downloadAccessKey;
    std::optional<std::string> previewAccessKey;
};

class SharedLinkStore {
public:
    // Highest part number of an upload into a link; most links in a run.
    static constexpr std::uint64_t maxPartNumber = 10000;
    static constexpr std::size_t maxLinks = 10000;

    // Keeps its files in `folder` (made when needed).
    explicit SharedLinkStore(std::filesystem::path folder);
    ~SharedLinkStore();
    SharedLinkStore(const SharedLinkStore&) = delete;
    SharedLinkStore& operator=(const SharedLinkStore&) = delete;

    // Forgets every link, upload and file.
    void reset();

    SharedLink createDraft(const std::string& owner, bool withDownload, bool withPreview);
    // Fills a draft and finishes it. `itemExists` tells whether the owner
    // may name an item (throws the service's refusal when not).
    SharedLink updateDraft(const std::string& owner, std::int64_t id, const SharedLinkRequest& request,
                           const std::function<void(const std::string&)>& checkItem);
    void deleteDraft(const std::string& owner, std::int64_t id);

    std::string createUpload(const std::string& owner, std::int64_t linkId, const std::string& name,
                             std::int64_t size);
    // Checks that an upload of this key is open (for a part's address).
    void checkUpload(const std::string& key, std::optional<std::int64_t> linkId = std::nullopt,
                     const std::string& owner = {}) const;
    // A new path for streaming a part into.
    std::filesystem::path incomingPath() const;
    // Stores a part from `incoming` (taken over), replacing one of that number.
    std::string storePart(const std::string& key, std::uint64_t number, const std::filesystem::path& incoming,
                          std::uint64_t size, const std::string& md5Hex);
    PostedItem completeUpload(const std::string& owner, std::int64_t linkId, const std::string& key,
                              const std::vector<std::string>& etags);
    void abortUpload(const std::string& owner, std::int64_t linkId, const std::string& key);

    // The default password of new links made of these characters.
    std::string defaultPassword(bool letters, bool digits);

    // Every link, oldest first, as the admin API answers it.
    nlohmann::json adminListing() const;
    std::vector<StoredSharedLink> links() const;

private:
    struct Part {
        std::uint64_t size = 0;
        std::string etag;
        std::filesystem::path path;
    };
    struct Upload {
        std::string key;
        std::int64_t linkId = 0;
        std::string name;
        std::int64_t size = 0;
        std::map<std::uint64_t, Part> parts;
    };

    StoredSharedLink& draftOf(const std::string& owner, std::int64_t id);  // throws 404 / 409
    SharedLink record(const StoredSharedLink& link) const;
    void removeFiles(const Upload& upload) const;

    std::filesystem::path folder_;
    mutable std::mutex mutex_;
    std::map<std::int64_t, StoredSharedLink> links_;
    std::map<std::string, Upload> uploads_;
    std::map<std::string, std::string> defaultPasswords_;
    std::int64_t nextId_ = 5000;
};

} // namespace orvane::emulator
