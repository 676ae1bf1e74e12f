/*
 * Keeps shared links, the open multipart uploads into them and the default passwords in memory
 * under one mutex, with the file bytes in one folder on disk. A link begins as a draft, receives
 * files through createUpload, storePart and completeUpload, and is finished by updateDraft, after
 * which draftOf refuses it. Assembling and hashing run without the lock, so a method that let go
 * of it looks the link up again before writing. Nothing outlives the store: its destructor removes
 * the folder.
 */
#include "Tools/ServiceEmulator/Sources/SharedLinkStore.h"

#include "Tools/ServiceEmulator/Sources/Digest.h"
#include "Tools/ServiceEmulator/Sources/IsoDate.h"

#include "Platform/Foundation/Digest.h"

#include <nlohmann/json.hpp>

#include <fstream>

namespace orvane::emulator {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Copying and hashing go through a buffer of 1 MiB, so memory use does not grow with the file.
constexpr std::size_t copyChunk = 1 << 20;

// The limit counts bytes, not characters: 100 characters of three UTF-8 bytes each make 300 and
// are refused. The name is only recorded and listed; on disk the bytes lie under random names.
bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.size() <= 255;
}

// Strips one surrounding pair, so "\"ab\"" becomes "ab". A lone quote is shorter than two
// characters and stays as it is.
std::string unquoted(const std::string& etag) {
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag.substr(1, etag.size() - 2);
    return etag;
}

// The error_code overload does not throw for a file that is missing or cannot be removed, so
// cleanup never hides the ServiceError about to be thrown.
void removeQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

} // namespace

SharedLinkStore::SharedLinkStore(fs::path folder) : folder_(std::move(folder)) {}

// Removes the folder with everything in it, so it must hold nothing but this store's files.
SharedLinkStore::~SharedLinkStore() {
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

// nextId_ is left running, so an identifier from before the reset finds no link instead of a newer
// one. The folder goes as well; incomingPath() creates it again when next needed.
void SharedLinkStore::reset() {
    std::lock_guard lock(mutex_);
    links_.clear();
    uploads_.clear();
    defaultPasswords_.clear();
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

// Creates the folder on each call because reset() may have removed it. A failure is ignored here
// and surfaces when the caller opens the file. No lock is taken, so it may be called with or
// without mutex_ held.
fs::path SharedLinkStore::incomingPath() const {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    return folder_ / randomHex(16);
}

// Builds the answer a client sees; the link's files and owner are not copied into it. It does not
// lock, so a link that lives in links_ must be passed with mutex_ held.
SharedLink SharedLinkStore::record(const StoredSharedLink& link) const {
    SharedLink r;
    r.identifier = link.id;
    r.isDraft = link.draft;
    r.title = link.title;
    r.authenticationMethod = link.method;
    r.downloadAccessKey = link.downloadAccessKey;
    r.previewAccessKey = link.previewAccessKey;
    // Recipients are stored as bare addresses and numbered from 1 by position each time.
    std::int64_t n = 1;
    for (const auto& mail : link.recipients) r.recipients.push_back({n++, mail});
    r.itemIDs = link.itemIds;
    r.startedAt = link.startedAt;
    r.expiredAt = link.expiredAt;
    r.notification = link.notify;
    return r;
}

SharedLink SharedLinkStore::createDraft(const std::string& owner, bool withDownload, bool withPreview) {
    std::lock_guard lock(mutex_);
    // Finished links count too, as they stay in links_; only deleteDraft and reset() make room.
    if (links_.size() >= maxLinks)
        throw ServiceError(409, "too_many_links", "this run holds " + std::to_string(maxLinks) + " links already");
    StoredSharedLink link;
    link.id = nextId_++;
    link.owner = owner;
    // The two flags are only noted here. The access keys they ask for are made when updateDraft
    // finishes the link.
    link.withDownload = withDownload;
    link.withPreview = withPreview;
    links_[link.id] = link;
    return record(link);
}

// The caller must hold mutex_ for as long as it uses the returned reference. A link of another
// owner gives the same 404 as one that does not exist, and this is tested before the draft state,
// so a stranger never gets the 409.
StoredSharedLink& SharedLinkStore::draftOf(const std::string& owner, std::int64_t id) {
    auto it = links_.find(id);
    if (it == links_.end() || it->second.owner != owner)
        throw ServiceError(404, "not_found", "no shared link " + std::to_string(id));
    if (!it->second.draft) throw ServiceError(409, "not_a_draft", "the shared link is finished already");
    return it->second;
}

// Finishes a draft in three steps: look it up, check the request without the lock, then look it up
// again and write.
SharedLink SharedLinkStore::updateDraft(const std::string& owner, std::int64_t id, const SharedLinkRequest& request,
                                        const std::function<void(const std::string&)>& checkItem) {
    {
        std::lock_guard lock(mutex_);
        // The result is dropped; the call makes a missing or finished link the first error
        // reported, ahead of faults in the request.
        draftOf(owner, id);
    }
    auto method = authenticationMethodFromWireName(request.authenticationMethod);
    if (!method)
        throw ServiceError(400, "invalid_authentication_method",
                           "authenticationMethod: must be \"email\", \"password\" or \"none\"");
    if (request.title.empty()) throw ServiceError(400, "invalid_title", "title: must not be empty");
    // Filled only for the e-mail method. With another method any addresses sent are ignored and
    // the link ends up with no recipients.
    std::vector<std::string> recipients;
    if (*method == SharedLink::AuthenticationMethod::email) {
        if (!request.mails || request.mails->empty())
            throw ServiceError(400, "invalid_mails", "mails: a link by e-mail needs at least one recipient");
        for (const auto& mail : *request.mails) {
            if (mail.mail.empty()) throw ServiceError(400, "invalid_mails", "mails: an address is empty");
            recipients.push_back(mail.mail);
        }
    }
    if (*method == SharedLink::AuthenticationMethod::password && request.password.value_or("").empty())
        throw ServiceError(400, "invalid_password", "password: a link by password needs one");
    std::optional<std::int64_t> start, end;
    // The test is on the optional, not the number in it, so a date that parses to 0 still counts
    // as valid. An absent date leaves `start` empty and skips the period check.
    if (request.startedAt && !(start = parseIsoDate(*request.startedAt)))
        throw ServiceError(400, "invalid_date", "startedAt: must be an ISO 8601 date with a zone");
    if (request.expiredAt && !(end = parseIsoDate(*request.expiredAt)))
        throw ServiceError(400, "invalid_date", "expiredAt: must be an ISO 8601 date with a zone");
    // Compares instants, not texts: a start of 10:00+02:00 and an end of 09:00Z on one day are
    // 08:00 and 09:00 UTC and pass. Equal instants are refused.
    if (start && end && *end <= *start)
        throw ServiceError(400, "invalid_period", "expiredAt: must be later than startedAt");
    if (request.downloadLimit < 0) throw ServiceError(400, "invalid_body", "downloadLimit: must not be negative");
    if (request.itemIDs)
        for (const auto& itemId : *request.itemIDs) checkItem(itemId);

    std::lock_guard lock(mutex_);
    // Looked up again because the draft may have been finished or deleted while the lock was free.
    // Every check lies before the first write, so a refused request leaves the draft unchanged and
    // can be repeated.
    StoredSharedLink& link = draftOf(owner, id);
    link.draft = false;
    link.title = request.title;
    link.method = *method;
    link.itemIds = request.itemIDs;
    link.recipients = std::move(recipients);
    // Only the fact that there is a password is recorded, not its text.
    link.hasPassword = *method == SharedLink::AuthenticationMethod::password;
    link.startedAt = request.startedAt;
    link.expiredAt = request.expiredAt;
    link.downloadLimit = request.downloadLimit;
    link.notify = request.notification;
    // Made once per link, as draftOf refuses a second update.
    if (link.withDownload) link.downloadAccessKey = randomHex(16);
    if (link.withPreview) link.previewAccessKey = randomHex(16);
    return record(link);
}

void SharedLinkStore::removeFiles(const Upload& upload) const {
    for (const auto& [number, part] : upload.parts) removeQuietly(part.path);
}

// Entries go under the lock and files after it, so slow disk work does not hold up other requests.
// The link's open uploads go with it; a part still arriving for one then finds no key, and
// storePart removes its file.
void SharedLinkStore::deleteDraft(const std::string& owner, std::int64_t id) {
    std::vector<fs::path> doomed;
    {
        std::lock_guard lock(mutex_);
        StoredSharedLink& link = draftOf(owner, id);
        for (const auto& file : link.files) doomed.push_back(file.path);
        for (auto it = uploads_.begin(); it != uploads_.end();) {
            if (it->second.linkId == id) {
                for (const auto& [number, part] : it->second.parts) doomed.push_back(part.path);
                // erase() invalidates the iterator and returns the next one, hence no increment in
                // the loop header.
                it = uploads_.erase(it);
            } else {
                ++it;
            }
        }
        links_.erase(id);
    }
    for (const auto& path : doomed) removeQuietly(path);
}

std::string SharedLinkStore::createUpload(const std::string& owner, std::int64_t linkId, const std::string& name,
                                          std::int64_t size) {
    if (!plainName(name)) throw ServiceError(400, "invalid_name", "name: must be a plain file name");
    if (size < 0) throw ServiceError(400, "invalid_body", "size: must not be negative");
    // Part count times 5 GiB; with 10000 parts that is 53,687,091,200,000 bytes, well within 64
    // bits. The negative check has to come first, as the cast would turn -1 into a huge number and
    // answer 413 instead of 400.
    if (static_cast<std::uint64_t>(size) > maxPartNumber * (std::uint64_t{5} << 30))
        throw ServiceError(413, "too_large", "size: over the largest upload");
    std::lock_guard lock(mutex_);
    draftOf(owner, linkId);
    // The limit counts the open uploads of all links and owners together.
    if (uploads_.size() >= maxLinks) throw ServiceError(409, "too_many_uploads", "too many open uploads");
    Upload upload;
    upload.key = randomHex(16);
    upload.linkId = linkId;
    upload.name = name;
    upload.size = size;
    uploads_[upload.key] = upload;
    return upload.key;
}

// With a link id, the upload must belong to that link and the link to `owner`. Without one only
// the key is checked and `owner` is ignored, which is how the PUT of a part calls it. The draft
// state is not tested here; completeUpload does that.
void SharedLinkStore::checkUpload(const std::string& key, std::optional<std::int64_t> linkId,
                                  const std::string& owner) const {
    std::lock_guard lock(mutex_);
    auto it = uploads_.find(key);
    if (it == uploads_.end() || (linkId && it->second.linkId != *linkId))
        throw ServiceError(404, "no_such_upload", "no open upload of this key for this link");
    if (linkId) {
        auto link = links_.find(*linkId);
        if (link == links_.end() || link->second.owner != owner)
            throw ServiceError(404, "no_such_upload", "no open upload of this key for this link");
    }
}

// Takes over `incoming` in every case: it is recorded where it lies, or removed if the upload is
// gone. The part number is not checked, so the caller must have done that.
std::string SharedLinkStore::storePart(const std::string& key, std::uint64_t number, const fs::path& incoming,
                                       std::uint64_t size, const std::string& md5Hex) {
    fs::path replaced;
    {
        std::lock_guard lock(mutex_);
        auto it = uploads_.find(key);
        if (it == uploads_.end()) {
            removeQuietly(incoming);
            throw ServiceError(404, "no_such_upload", "no open upload of this key");
        }
        // operator[] adds an empty part for a new number, which leaves `replaced` empty. If part 2
        // is sent twice, `replaced` holds the first file, deleted once the entry points to the
        // second.
        auto& part = it->second.parts[number];
        replaced = part.path;
        part = Part{size, md5Hex, incoming};
    }
    if (!replaced.empty()) removeQuietly(replaced);
    return md5Hex;
}

// Checks and detaches the upload under the lock, assembles and hashes it without, then locks again
// to attach the file. Once detached, a second complete or an abort gets 404 and no late part can
// change the files being read. A later failure does not bring the upload back, so the client has
// to start a new one.
PostedItem SharedLinkStore::completeUpload(const std::string& owner, std::int64_t linkId, const std::string& key,
                                           const std::vector<std::string>& etags) {
    Upload upload;
    {
        std::lock_guard lock(mutex_);
        draftOf(owner, linkId);
        auto it = uploads_.find(key);
        if (it == uploads_.end() || it->second.linkId != linkId)
            throw ServiceError(404, "no_such_upload", "no open upload of this key for this link");
        const Upload& open = it->second;
        if (etags.size() != open.parts.size())
            throw ServiceError(400, "invalid_part", "eTags: must name every stored part, in part order");
        std::uint64_t total = 0;
        std::uint64_t number = 1;
        // Parts must run from 1 without a gap: with parts 1 and 3 and two ETags, the second round
        // compares 3 with 2 and refuses. Equal counts keep the index within `etags`. An upload of
        // size 0 without parts skips the loop and yields an empty file.
        for (const auto& [n, part] : open.parts) {
            if (n != number || unquoted(etags[number - 1]) != part.etag)
                throw ServiceError(400, "invalid_part", "eTags: must name every stored part, in part order");
            total += part.size;
            ++number;
        }
        if (total != static_cast<std::uint64_t>(open.size))
            throw ServiceError(400, "size_mismatch", "the parts do not add up to the size of the upload");
        // Copied before the erase, because `open` refers into the entry that goes.
        upload = open;
        uploads_.erase(it);
    }
    // Assembled without the lock: parts in order, digest on the way.
    const fs::path assembled = incomingPath();
    {
        std::ofstream out(assembled, std::ios::binary | std::ios::trunc);
        std::vector<char> buffer(copyChunk);
        bool ok = static_cast<bool>(out);
        for (const auto& [n, part] : upload.parts) {
            std::ifstream in(part.path, std::ios::binary);
            ok = ok && static_cast<bool>(in);
            while (ok && in) {
                in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                // The last read of a part is usually short and fails the stream, but gcount()
                // still tells how much arrived. A part of 2.5 MiB is written as 1, 1 and 0.5 MiB.
                out.write(buffer.data(), in.gcount());
                ok = static_cast<bool>(out);
            }
        }
        // close() flushes the rest, and a failure there shows only in the stream's state, so `out`
        // is tested afterwards.
        out.close();
        removeFiles(upload);
        if (!ok || !out) {
            removeQuietly(assembled);
            throw ServiceError(500, "storage_error", "the file cannot be stored");
        }
    }
    // A second pass over the assembled file gives the MD5 of the whole contents, not a combination
    // of the part ETags.
    foundation::MD5 digest;
    {
        std::ifstream in(assembled, std::ios::binary);
        std::vector<char> buffer(copyChunk);
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
        }
    }
    StoredLinkFile file{upload.name, upload.size, toHex(digest.finalize()), assembled};
    std::lock_guard lock(mutex_);
    // The draft may have been deleted or finished during the copying. The id alone is enough to
    // find it again, since ids are not reused.
    auto link = links_.find(linkId);
    if (link == links_.end() || !link->second.draft) {
        removeQuietly(assembled);
        throw ServiceError(404, "not_found", "the draft link is gone");
    }
    // A file of the same name is replaced.
    auto& files = link->second.files;
    // Names are unique within a link because every addition passes here, so one match is all there
    // can be. The break is also needed because erase() invalidates the iterator.
    for (auto it = files.begin(); it != files.end(); ++it) {
        if (it->name == file.name) {
            removeQuietly(it->path);
            files.erase(it);
            break;
        }
    }
    files.push_back(file);
    return PostedItem{file.name, file.size, file.md5};
}

// Does not ask for a draft, so an upload left open can still be dropped after its link was
// finished.
void SharedLinkStore::abortUpload(const std::string& owner, std::int64_t linkId, const std::string& key) {
    Upload upload;
    {
        std::lock_guard lock(mutex_);
        auto it = uploads_.find(key);
        auto link = links_.find(linkId);
        if (it == uploads_.end() || it->second.linkId != linkId || link == links_.end() ||
            link->second.owner != owner)
            throw ServiceError(404, "no_such_upload", "no open upload of this key for this link");
        upload = it->second;
        uploads_.erase(it);
    }
    removeFiles(upload);
}

// Makes one password per combination of flags ("l", "d" or "ld") and repeats it until reset(),
// whoever asks. Refusing two false flags also keeps the alphabet from being empty, which would
// make the modulo below divide by zero.
std::string SharedLinkStore::defaultPassword(bool letters, bool digits) {
    if (!letters && !digits) throw ServiceError(400, "invalid_query", "letters, digits: at least one must be true");
    static constexpr std::string_view letterSet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
    static constexpr std::string_view digitSet = "23456789";
    const std::string alphabet = std::string(letters ? letterSet : "") + std::string(digits ? digitSet : "");
    const std::string which = std::string(letters ? "l" : "") + (digits ? "d" : "");
    std::lock_guard lock(mutex_);
    auto& password = defaultPasswords_[which];
    if (password.empty()) {
        const std::string random = randomHex(12);
        for (std::size_t i = 0; i < 12; ++i) {
            // Two hex digits make one character. With digits only, "1f" is 31, and 31 % 8 = 7
            // picks '9'.
            const int value = std::stoi(random.substr(2 * i, 2), nullptr, 16);
            password.push_back(alphabet[static_cast<std::size_t>(value) % alphabet.size()]);
        }
    }
    return password;
}

// Returns copies, so adminListing can build its JSON without holding the lock.
std::vector<StoredSharedLink> SharedLinkStore::links() const {
    std::lock_guard lock(mutex_);
    std::vector<StoredSharedLink> out;
    for (const auto& [id, link] : links_) out.push_back(link);
    return out;
}

// Shows tests what record() leaves out, such as owner and files. An absent title or item list
// appears as an empty value, while absent dates and access keys appear as null.
json SharedLinkStore::adminListing() const {
    json all = json::array();
    for (const auto& link : links()) {
        json files = json::array();
        for (const auto& file : link.files) files.push_back({{"name", file.name}, {"size", file.size}, {"md5", file.md5}});
        json j = {{"id", link.id},
                  {"draft", link.draft},
                  {"title", link.title.value_or("")},
                  {"itemIds", link.itemIds.value_or(std::vector<std::string>{})},
                  {"files", files},
                  {"recipients", link.recipients},
                  {"hasPassword", link.hasPassword},
                  {"notify", link.notify},
                  {"owner", link.owner},
                  {"authenticationMethod", wireName(link.method)},
                  {"startedAt", link.startedAt ? json(*link.startedAt) : json()},
                  {"expiredAt", link.expiredAt ? json(*link.expiredAt) : json()},
                  {"downloadAccessKey", link.downloadAccessKey ? json(*link.downloadAccessKey) : json()},
                  {"previewAccessKey", link.previewAccessKey ? json(*link.previewAccessKey) : json()}};
        all.push_back(std::move(j));
    }
    return all;
}

} // namespace orvane::emulator
