// The web API of Common/API.md. Requests are matched against Common's own
// route table and bodies and answers are coded with Common's records, so the
// client and the emulator cannot drift apart.

#include "Tools/ServiceEmulator/Sources/Digest.h"
#include "Tools/ServiceEmulator/Sources/HttpSupport.h"
#include "Tools/ServiceEmulator/Sources/IsoDate.h"
#include "Tools/ServiceEmulator/Sources/ServiceEmulator.h"
#include "Tools/ServiceEmulator/Sources/Thumbnail.h"

#include "Common/Date.h"
#include "Common/Records/WebServiceError.h"
#include "Common/WebService/WebService.h"

#include <httplib.h>

#include <charconv>

namespace orvane::emulator {

using nlohmann::json;
namespace Routes = orvane::WebService::Routes;

namespace {

// Hits per search page: the service chooses the page size.
constexpr std::uint64_t searchPageSize = 50;
// Thumbnail edge when the request names none.
constexpr int defaultThumbnailEdge = 64;

Date dateOf(std::int64_t ms) { return Date(std::chrono::milliseconds(ms)); }

// The inverse of dateOf(); anything finer than a millisecond is cut off.
std::int64_t millisecondsOf(Date date) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
}

// Parses the body and converts it to the record T. A missing field or a wrong type surfaces as a
// JSON exception and becomes a 400, so handlers can use the record without checking its shape
// again.
template <typename T>
T decodeBody(const httplib::Request& req) {
    try {
        return parseJsonBody(req).get<T>();
    } catch (const json::exception& e) {
        throw ServiceError(400, "invalid_body", std::string("the body cannot be read: ") + e.what());
    }
}

// Only absence is refused. A parameter sent with an empty value passes, so a caller that needs
// text must check for it, as the search handler does.
std::string requiredQuery(const httplib::Request& req, const char* name) {
    if (!req.has_param(name)) throw ServiceError(400, "invalid_query", std::string(name) + ": is missing");
    return req.get_param_value(name);
}

// Reads a whole number from the query. An absent parameter gives the fallback, which is not
// compared with the minimum, or a 400 when there is no fallback. As the callers here use a minimum
// of 0 or 1, their later casts to unsigned types cannot wrap a negative number.
std::int64_t numberQuery(const httplib::Request& req, const char* name, std::optional<std::int64_t> fallback,
                         std::int64_t minimum = 0) {
    if (!req.has_param(name)) {
        if (fallback) return *fallback;
        throw ServiceError(400, "invalid_query", std::string(name) + ": is missing");
    }
    std::string text = req.get_param_value(name);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits the parser accepts: "12x" stops before the end, "+5" does not
    // parse, a number too large for 64 bits sets the error code, and "-1" parses but falls below
    // the minimum. An empty value is refused too and does not use the fallback.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < minimum)
        throw ServiceError(400, "invalid_query",
                           std::string(name) + ": must be a whole number of at least " + std::to_string(minimum));
    return value;
}

// A kind not listed here maps to unknown instead of failing, so one odd event does not spoil the
// whole answer.
VQMEvent::Kind eventKind(const std::string& kind) {
    if (kind == "create") return VQMEvent::Kind::create;
    if (kind == "modify") return VQMEvent::Kind::modify;
    if (kind == "rename") return VQMEvent::Kind::rename;
    if (kind == "move") return VQMEvent::Kind::move;
    if (kind == "trash") return VQMEvent::Kind::trash;
    if (kind == "copy") return VQMEvent::Kind::copy;
    if (kind == "restore") return VQMEvent::Kind::restore;
    return VQMEvent::Kind::unknown;
}

// Sends an empty JSON object, not an empty body, so the client can still parse the answer as JSON.
void sendEmpty(httplib::Response& res) { sendJson(res, json::object()); }

} // namespace

// Collects pairs of route and handler in a table, then registers one dispatcher per HTTP method
// that searches it. The small lambdas at the start are shared by the handlers, which capture them
// by value because they run long after this function has returned. Handlers report failures by
// throwing ServiceError.
void ServiceEmulator::addWebAPIRoutes() {
    using Captures = std::map<std::string, std::string, std::less<>>;
    // The handler of a route gets the path's captures and the signed-in
    // user (none for the credential request).
    using RouteHandler =
        std::function<void(const httplib::Request&, httplib::Response&, const Captures&, const SeedUser*)>;
    // Shared ownership keeps the table alive for the dispatcher copies after this function ends.
    // It stores pointers to the route objects, so those must outlive the server's handlers.
    // Entries are tried in the order they are added, which matters if two patterns match the same
    // path.
    auto table = std::make_shared<std::vector<std::pair<const orvane::Route*, RouteHandler>>>();
    auto on = [table](const orvane::Route& route, RouteHandler handler) { table->emplace_back(&route, handler); };

    // Returns a pointer to the entry in the seed's own user list, not to a copy; the
    // authenticated-user handler computes a position from it. A token whose login is not in the
    // seed is answered with 401.
    auto userFor = [this](const std::string& login) -> const SeedUser* {
        for (const auto& user : state_->seed().users)
            if (user.login == login) return &user;
        throw ServiceError(401, "tokenExpired", "the token's user is gone");
    };
    // Makes a visitor's request for the own folder look like a request for an item that does not
    // exist. Call it before reading the state, so the refusal does not depend on what is stored.
    auto visible = [](const SeedUser* user, const std::string& id) {
        if (user && user->visitor && id == myFolderIdentifier)
            throw ServiceError(404, "not_found", "visitors have no own folder");
    };
    auto record = [this](const StoredItem& item) {
        VQMItem r;
        r.identifier = item.id;
        r.parentIdentifier = item.parentId;
        r.name = item.name;
        r.isFolder = item.isFolder();
        r.isVolume = item.kind == ItemKind::volume;
        r.isMyFolder = item.kind == ItemKind::myFolder ? 1 : 0;
        // A folder's size is left unset rather than sent as 0, which would read as a real size.
        if (!item.isFolder()) r.size = item.size;
        r.modificationDate = dateOf(item.mtime);
        r.volumeRole = volumeRoleFromWireName(state_->roleOf(item.id));
        return r;
    };
    auto sendItem = [record](httplib::Response& res, const StoredItem& item) {
        sendJson(res, json(record(item)));
    };
    auto credentialOf = [this](const StoredToken& token, const SeedUser& user) {
        Credential c;
        c.accessToken = token.accessToken;
        c.refreshToken = token.refreshToken;
        // The token's expiry is already in milliseconds, unlike the one downloadAddress() gives,
        // so it needs no scaling.
        c.expiration = dateOf(token.expires);
        c.login = user.login;
        c.email = user.email;
        return c;
    };

    // Serves both ways to get tokens. The client's identifier and secret are checked first, so an
    // unknown client learns nothing about the grant type or the account.
    on(Routes::credential, [this, userFor, credentialOf](const httplib::Request& req, httplib::Response& res,
                                                         const Captures&, const SeedUser*) {
        auto body = decodeBody<WebService::CredentialRequestBody>(req);
        const Seed& seed = state_->seed();
        if (!constantTimeEqual(body.clientID, seed.clientId) || !constantTimeEqual(body.clientSecret, seed.clientSecret))
            throw ServiceError(401, "authenticationRejected", "the client is not known");
        if (body.grantType == "password") {
            // A refused sign-in throws here, so a token is issued only after the password, team
            // account and two-step checks have passed.
            const std::string login = accounts_.signIn(body);
            sendJson(res, json(credentialOf(state_->issueToken(login), *userFor(login))));
            return;
        }
        if (body.grantType == "refresh_token") {
            // The refreshed token carries its login, which is how the user is found. The sign-in
            // settings are not consulted again, so a changed password or two-step mode has no say
            // here.
            StoredToken token = state_->refreshToken(body.refreshToken.value_or(""));
            sendJson(res, json(credentialOf(token, *userFor(token.login))));
            return;
        }
        throw ServiceError(400, "unsupported_grant_type", "grantType: must be password or refresh_token");
    });

    on(Routes::authenticatedUser, [this](const httplib::Request&, httplib::Response& res, const Captures&,
                                         const SeedUser* user) {
        const auto& users = state_->seed().users;
        VQMUser u;
        // The identifier is the user's 1-based position in the seed: the third user gets "u3". The
        // subtraction is valid only because userFor() returns a pointer into this same list.
        u.identifier = "u" + std::to_string(user - users.data() + 1);
        u.login = user->login;
        u.email = user->email;
        u.name = user->login;
        u.isVisitor = user->visitor;
        sendJson(res, json(u));
    });
    // Keeps an absent header apart from one sent empty: the first gives no value, the second an
    // empty text.
    auto header = [](const httplib::Request& req, const char* name) -> std::optional<std::string> {
        if (!req.has_header(name)) return std::nullopt;
        return req.get_header_value(name);
    };
    on(Routes::createDevice, [this](const httplib::Request& req, httplib::Response& res, const Captures&,
                                    const SeedUser* user) {
        // The body is handed on as plain JSON instead of being decoded into a record here, so
        // checking its fields is left to the device registry.
        const DeviceRegistration r = devices_.create(user->login, parseJsonBody(req));
        // The record is filled by position, so the order of these values must follow the order of
        // its fields. A new device is answered with 201.
        sendJson(res, json(VQMUserDevice{r.id, r.digest, r.description, r.detail, r.os, r.version, r.uuid, r.state}),
                 201);
    });
    on(Routes::deviceAuthentication, [this, header](const httplib::Request& req, httplib::Response& res,
                                                    const Captures&, const SeedUser* user) {
        // The answer is an address on this server that ends in the identifier returned for the
        // device, so the client's next step comes back to the emulator.
        const std::string id = devices_.authenticate(user->login, header(req, APIHeader::deviceDigest),
                                                     header(req, APIHeader::deviceUUID));
        sendJson(res, json(DeviceAuthentication{baseURL() + "/devices/authentication/" + id}));
    });
    on(Routes::currentEnterprise, [this, header](const httplib::Request& req, httplib::Response& res, const Captures&,
                                                 const SeedUser* user) {
        // The result is not used: a device that may not go on has to be refused by an exception,
        // which keeps the enterprise from being sent.
        devices_.checkDevice(user->login, header(req, APIHeader::deviceDigest), header(req, APIHeader::deviceUUID));
        sendJson(res, json(VQMEnterprise{"e1", state_->seed().enterpriseName, state_->seed().storageType, std::nullopt}));
    });

    on(Routes::item, [this, visible, sendItem](const httplib::Request&, httplib::Response& res, const Captures& c,
                                               const SeedUser* user) {
        // Own-folder access is checked before the lookup, because the general item path can name
        // that folder as well as the dedicated one.
        visible(user, c.at("id"));
        sendItem(res, state_->item(c.at("id")));
    });
    on(Routes::myFolder, [this, visible, sendItem](const httplib::Request&, httplib::Response& res, const Captures&,
                                                   const SeedUser* user) {
        visible(user, myFolderIdentifier);
        sendItem(res, state_->item(myFolderIdentifier));
    });
    // The signed-in user is not looked at, so the list of volumes is the same for all of them.
    on(Routes::myVolumes, [this](const httplib::Request&, httplib::Response& res, const Captures&, const SeedUser*) {
        std::vector<VQMVolume> volumes;
        for (const auto& v : state_->volumes())
            volumes.push_back(VQMVolume{v.id, v.name, volumeRoleFromWireName(v.role), dateOf(v.mtime)});
        sendJson(res, json(volumes));
    });
    on(Routes::listing, [this, visible](const httplib::Request& req, httplib::Response& res, const Captures& c,
                                        const SeedUser* user) {
        visible(user, c.at("id"));
        auto offset = static_cast<std::uint64_t>(numberQuery(req, "offset", 0));
        // The limit has no fallback, so a listing without one is a 400, while a missing offset
        // starts at the first child. Both casts rely on numberQuery() refusing negatives; -1 would
        // otherwise turn into a huge unsigned number.
        auto limit = static_cast<std::uint64_t>(numberQuery(req, "limit", std::nullopt));
        Listing listing = state_->children(c.at("id"), offset, limit);
        LSResult result;
        // The total comes from the state and not from the number of items in this page, so the
        // client can tell whether to ask for more.
        result.totalCount = listing.totalCount;
        for (const auto& child : listing.items) {
            LSItem item;
            item.identifier = child.id;
            item.name = child.name;
            item.isFolder = child.isFolder();
            if (!child.isFolder()) item.size = child.size;
            item.modificationDate = dateOf(child.mtime);
            result.items.push_back(item);
        }
        sendJson(res, json(result));
    });
    on(Routes::download, [this](const httplib::Request&, httplib::Response& res, const Captures& c,
                                const SeedUser*) {
        StoredItem file = state_->item(c.at("id"));
        if (file.isFolder()) throw ServiceError(400, "not_a_file", "a folder has no contents to download");
        std::int64_t expiresAt = 0;
        DownloadURL answer;
        answer.url = downloadAddress(file.id, expiresAt);
        // downloadAddress() sets the expiry through its reference parameter, in seconds, so it
        // must run first and the value is scaled: 1700000000 becomes 1700000000000 milliseconds.
        answer.expiresAt = dateOf(expiresAt * 1000);
        sendJson(res, json(answer));
    });
    on(Routes::thumbnail, [this](const httplib::Request& req, httplib::Response& res, const Captures& c,
                                 const SeedUser*) {
        StoredItem file = state_->item(c.at("id"));
        // The name alone decides whether there is a thumbnail; the contents are not opened.
        // Folders and other files get 404, so the client can treat this as "none" rather than as a
        // bad request.
        if (file.isFolder() || !isImageFileName(file.name))
            throw ServiceError(404, "no_thumbnail", "this item has no thumbnail");
        auto width = numberQuery(req, "max_width", defaultThumbnailEdge, 1);
        auto height = numberQuery(req, "max_height", defaultThumbnailEdge, 1);
        auto ratio = numberQuery(req, "pixel_ratio", 1, 1);
        auto edge = [ratio](std::int64_t v) { return static_cast<int>(std::min<std::int64_t>(v * ratio, 1024)); };
        res.status = 200;
        // The seed joins the identifier and the MD5, so the picture's colour can change when a
        // file gets new contents, and two files with equal contents have different seeds.
        res.set_content(makeThumbnailPNG(edge(width), edge(height), file.id + file.md5), "image/png");
    });
    on(Routes::search, [this, record](const httplib::Request& req, httplib::Response& res, const Captures&,
                                      const SeedUser* user) {
        std::string keyword = requiredQuery(req, "keyword");
        if (keyword.empty()) throw ServiceError(400, "invalid_query", "keyword: must not be empty");
        // The page size is not read from the request, so a client moves on by raising the offset:
        // 0, 50, 100 and so on.
        auto offset = static_cast<std::uint64_t>(numberQuery(req, "offset", 0));
        // A visitor has no own folder: its hits are neither shown nor counted.
        Listing hits = state_->search(keyword, offset, searchPageSize, !user->visitor);
        SearchResult result;
        result.totalCount = static_cast<std::int64_t>(hits.totalCount);
        for (const auto& hit : hits.items) result.items.push_back(record(hit));
        sendJson(res, json(result));
    });
    on(Routes::events, [this](const httplib::Request& req, httplib::Response& res, const Captures&,
                              const SeedUser*) {
        std::vector<StoredEvent> events;
        if (req.has_param("since")) {
            // A date that cannot be read is refused instead of being ignored, as ignoring it would
            // answer with the events of the whole run.
            auto since = dateFromISO8601(req.get_param_value("since"));
            if (!since) throw ServiceError(400, "invalid_query", "since: must be an ISO 8601 date");
            events = state_->events(millisecondsOf(*since));
        } else {
            events = state_->allEvents();
            // Without "since" only the tail of the list is kept: with ten events over the cap, the
            // first ten are dropped. The size check is needed because counting back from the end
            // of a shorter list would step before its beginning.
            if (events.size() > ServiceState::maxEventsPerAnswer)
                events.erase(events.begin(), events.end() - ServiceState::maxEventsPerAnswer);
        }
        std::vector<VQMEvent> answer;
        for (const auto& e : events) {
            VQMEvent event;
            event.kind = eventKind(e.kind);
            event.date = dateOf(e.date);
            event.id = e.id;
            event.inode = e.inode;
            event.path = e.path;
            // The second item is set only for events that have one; for the others it stays absent
            // in the answer.
            if (e.toItem) event.toItem = VQMEventItem{e.toItem->inode, e.toItem->path};
            answer.push_back(event);
        }
        sendJson(res, json(answer));
    });

    on(Routes::createFolder, [this, sendItem](const httplib::Request& req, httplib::Response& res, const Captures&,
                                              const SeedUser*) {
        auto body = decodeBody<WebService::CreateFolderBody>(req);
        sendItem(res, state_->createFolder(body.parentIdentifier, body.name, true));
    });
    // Files and folders share the state's rename and trash calls, so this check is what holds each
    // path to its kind. A file's identifier sent to the folder path gives 400 not_a_folder.
    auto checkKind = [this](const std::string& id, bool folder) {
        if (state_->item(id).isFolder() != folder)
            throw ServiceError(400, folder ? "not_a_folder" : "not_a_file",
                               folder ? "this path takes folders" : "this path takes files");
    };
    for (const auto* route : {&Routes::renameFolder, &Routes::renameFile}) {
        // The route's address tells which of the two is being added. The result is captured by
        // value, since the loop variable is gone by the time a request arrives.
        bool folder = route == &Routes::renameFolder;
        on(*route, [this, sendItem, checkKind, folder](const httplib::Request& req, httplib::Response& res,
                                                      const Captures& c, const SeedUser*) {
            // Decoding comes first, so a bad body is answered before the item is looked up.
            auto body = decodeBody<WebService::RenameBody>(req);
            checkKind(c.at("id"), folder);
            sendItem(res, state_->rename(c.at("id"), body.name, true));
        });
    }
    for (const auto* route : {&Routes::trashFolder, &Routes::trashFile}) {
        bool folder = route == &Routes::trashFolder;
        on(*route, [this, checkKind, folder](const httplib::Request&, httplib::Response& res, const Captures& c,
                                             const SeedUser*) {
            // The check must come before the call that trashes the item; afterwards a refusal
            // would be too late.
            checkKind(c.at("id"), folder);
            state_->trash(c.at("id"), true);
            sendEmpty(res);
        });
    }
    on(Routes::move, [this](const httplib::Request& req, httplib::Response& res, const Captures&, const SeedUser*) {
        // Both identifiers come from the body, and one route serves files and folders alike, so
        // there is no check of the kind.
        auto body = decodeBody<WebService::MoveBody>(req);
        state_->move(body.identifier, body.parentIdentifier, std::nullopt, true);
        sendEmpty(res);
    });
    on(Routes::knock, [this](const httplib::Request& req, httplib::Response& res, const Captures& c,
                             const SeedUser*) {
        // Name and size are both required, and a size of 0 is accepted. The client gets an empty
        // object unless something here throws.
        state_->knock(c.at("id"), requiredQuery(req, "name"), numberQuery(req, "size", std::nullopt));
        sendEmpty(res);
    });

    // Multipart uploads, in the two families: a new file in a folder
    // ("parentId") and new contents of a file ("fileId").
    on(Routes::createUpload, [this](const httplib::Request& req, httplib::Response& res, const Captures&,
                                    const SeedUser*) {
        auto body = decodeBody<WebService::CreateMultiPartUploadBody>(req);
        sendJson(res, json(MultiPartUpload{state_->createUpload(false, body.parentIdentifier, body.size).key}));
    });
    on(Routes::createModificationUpload, [this](const httplib::Request& req, httplib::Response& res,
                                                const Captures&, const SeedUser*) {
        auto body = decodeBody<WebService::CreateMultiPartUploadForModificationBody>(req);
        // The flag marks the upload as new contents for an existing file. The part, completion and
        // abort handlers pass or compare the same flag, so a key has to stay within its family.
        sendJson(res, json(MultiPartUpload{state_->createUpload(true, body.fileID, body.size).key}));
    });
    for (const auto* route : {&Routes::uploadPartURL, &Routes::modificationPartURL}) {
        bool modification = route == &Routes::modificationPartURL;
        on(*route, [this, modification](const httplib::Request& req, httplib::Response& res, const Captures&,
                                        const SeedUser*) {
            std::string itemId = requiredQuery(req, modification ? "fileId" : "parentId");
            StoredUpload upload = state_->uploadWithoutParts(requiredQuery(req, "key"));
            // The key alone is not enough: the family and the item must match as well. A key made
            // for a new file in a folder gets 404 on the modification path, the same answer as for
            // another item.
            if (upload.forModification != modification || upload.itemId != itemId)
                throw ServiceError(404, "no_such_upload", "no open upload of this key for this item");
            auto number = numberQuery(req, "partNumber", std::nullopt, 1);
            // numberQuery() has already refused anything below 1. With the upper limit checked
            // here, the later cast to 32 bits cannot lose digits.
            if (number > static_cast<std::int64_t>(ServiceState::maxPartNumber))
                throw ServiceError(400, "invalid_part_number", "part numbers run from 1 to 10000");
            PresignedURL answer;
            answer.url = partAddress(upload.key, static_cast<std::uint64_t>(number));
            answer.partNumber = static_cast<std::uint32_t>(number);
            // Dividing first drops the milliseconds, so the expiry falls on a whole second: at
            // 1700000000999 with a lifetime of 300 seconds it is 1700000300000.
            answer.expiresAt = dateOf((nowMilliseconds() / 1000 + state_->seed().addressLifetimeSeconds) * 1000);
            sendJson(res, json(answer));
        });
    }
    // An absent date stays absent instead of becoming 0, which would be a real time in 1970.
    auto mtimeOf = [](const std::optional<Date>& date) -> std::optional<std::int64_t> {
        if (!date) return std::nullopt;
        return millisecondsOf(*date);
    };
    on(Routes::completeUpload, [this, sendItem, mtimeOf](const httplib::Request& req, httplib::Response& res,
                                                         const Captures&, const SeedUser*) {
        auto body = decodeBody<WebService::CompleteMultiPartUploadBody>(req);
        // The parent folder is passed along with the key, and the family flag is false, so the
        // state has what it needs to match them against the open upload. The answer is the record
        // of the resulting item.
        sendItem(res, state_->completeUpload(body.key, false, body.parentIdentifier, body.eTags, body.name,
                                             mtimeOf(body.mtime)));
    });
    on(Routes::completeModificationUpload, [this, sendItem, mtimeOf](const httplib::Request& req,
                                                                     httplib::Response& res, const Captures&,
                                                                     const SeedUser*) {
        auto body = decodeBody<WebService::CompleteMultiPartUploadForModificationBody>(req);
        // No name is passed, as this request is about contents; renaming has its own routes.
        sendItem(res, state_->completeUpload(body.key, true, body.fileID, body.eTags, std::nullopt,
                                             mtimeOf(body.mtime)));
    });
    for (const auto* route : {&Routes::abortUpload, &Routes::abortModificationUpload}) {
        bool modification = route == &Routes::abortModificationUpload;
        on(*route, [this, modification](const httplib::Request& req, httplib::Response& res, const Captures&,
                                        const SeedUser*) {
            // The query parameter that names the item depends on the family, just as it does for
            // part addresses. Both it and the key are required, and leaving one out gives 400.
            state_->abortUpload(requiredQuery(req, "key"), modification,
                                requiredQuery(req, modification ? "fileId" : "parentId"));
            sendEmpty(res);
        });
    }

    // One entry point per method: the request goes to the first route of
    // Common's table that matches its method and path. The path is matched
    // as sent: the route table decodes each identifier itself, and the
    // server's decoded path would decode it twice and split an identifier
    // holding "/".
    auto dispatch = [this, table, userFor](const httplib::Request& req, httplib::Response& res) {
        std::string_view sentPath = req.target;
        // The target still holds the query, which no route pattern should see. Without a "?" the
        // search gives npos and the whole target is kept.
        sentPath = sentPath.substr(0, sentPath.find('?'));
        for (const auto& [route, handler] : *table) {
            // A method that does not fit only skips this entry, since the same path may appear
            // again with another method.
            if (methodName(route->method) != req.method) continue;
            auto captures = matchRoute(route->pattern, sentPath);
            if (!captures) continue;
            // The token is checked only after a route has matched, so an unknown address gives 404
            // even without one. Handlers that use the user without a null check depend on their
            // route being marked as authorized; for other routes the pointer is null.
            const SeedUser* user = route->authorized ? userFor(authorize(req)) : nullptr;
            handler(req, res, *captures, user);
            return;
        }
        // Reached when no entry fits, so a known path with the wrong method is also answered with
        // 404 and not with 405.
        throw ServiceError(404, "not_found", "no such request: " + req.method + " " + req.path);
    };
    // The server's pattern only narrows requests to the API prefix; choosing the route is left to
    // the table. A method missing from this list would never reach the dispatcher, even if a route
    // in the table used it.
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) route(method, "/api/.*", dispatch);
}

} // namespace orvane::emulator
