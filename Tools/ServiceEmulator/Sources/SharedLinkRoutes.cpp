// The shared-link requests of Common/API.md (draft links, the default
// password, uploads into a draft), the object storage their parts go to,
// and the admin listing of the links.

#include "Tools/ServiceEmulator/Sources/Digest.h"
#include "Tools/ServiceEmulator/Sources/HttpSupport.h"
#include "Tools/ServiceEmulator/Sources/IsoDate.h"
#include "Tools/ServiceEmulator/Sources/ServiceEmulator.h"
#include "Tools/ServiceEmulator/Sources/SharedLinkStore.h"

#include "Common/WebService/SharedLinkParameters.h"
#include "Platform/Foundation/Base64.h"

#include <httplib.h>

#include <charconv>

namespace orvane::emulator {

namespace fs = std::filesystem;
using nlohmann::json;
namespace Routes = orvane::WebService::Routes;

namespace {

// Must match the literal in the PUT route pattern below: addresses are built and signed from this
// prefix, and one that differed would reach no handler.
const std::string partPathPrefix = "/storage/shared-link-uploads/";

// Turns JSON parse and conversion errors into a 400 answer. A ServiceError thrown inside is not a
// json::exception and passes through with its own status.
template <typename T>
T decodeBody(const httplib::Request& req) {
    try {
        return parseJsonBody(req).get<T>();
    } catch (const json::exception& e) {
        throw ServiceError(400, "invalid_body", std::string("the body cannot be read: ") + e.what());
    }
}

// Refuses only an absent parameter. "?key=" passes as an empty string, which the callers turn down
// later: an empty part number fails in numberOf, and an empty key has to be found among the open
// uploads.
std::string requiredQuery(const httplib::Request& req, const char* name) {
    if (!req.has_param(name)) throw ServiceError(400, "invalid_query", std::string(name) + ": is missing");
    return req.get_param_value(name);
}

// An absent flag counts as true, so a client has to send "false" to switch something off. The
// match is exact: "TRUE", "1" and an empty value all give 400.
bool flagQuery(const httplib::Request& req, const char* name) {
    if (!req.has_param(name)) return true;
    const std::string value = req.get_param_value(name);
    if (value == "true") return true;
    if (value == "false") return false;
    throw ServiceError(400, "invalid_query", std::string(name) + ": must be true or false");
}

// The whole text has to be the number. "12" gives 12, while "12x" stops before the end, "+5" and "
// 5" do not parse, and a value too large for N sets ec; each of these gives 400. With an unsigned
// N, "-1" fails too.
template <typename N>
N numberOf(const std::string& text, const char* what) {
    N value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw ServiceError(400, "invalid_query", std::string(what) + ": must be a whole number");
    return value;
}

// Answers 404 where numberOf answers 400, because the number is part of the address: "abc" simply
// names no link. Use it only for routes whose pattern captures "id", since at() throws
// std::out_of_range otherwise.
std::int64_t linkIdOf(const std::map<std::string, std::string, std::less<>>& captures) {
    const std::string& text = captures.at("id");
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw ServiceError(404, "not_found", "no shared link " + text);
    return id;
}

bool loopbackPeer(const httplib::Request& req) {
    return req.remote_addr.rfind("127.", 0) == 0 || req.remote_addr == "::1";
}

} // namespace

// Fills a table of routes and handlers, then registers one dispatcher that searches it. Two
// requests stay outside the table because they do not go by a login: the part upload, which goes
// by its signed address, and the admin listing, which goes by the peer's address.
void ServiceEmulator::addSharedLinkRoutes() {
    using Captures = std::map<std::string, std::string, std::less<>>;
    using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&, const Captures&,
                                            const std::string& login)>;
    // Shared ownership keeps the table alive after this function returns, as the dispatcher holds
    // a copy of the pointer. The Route objects are kept by address and the store by reference, so
    // both must outlive the registered handlers.
    auto table = std::make_shared<std::vector<std::pair<const orvane::Route*, RouteHandler>>>();
    auto on = [table](const orvane::Route& route, RouteHandler handler) { table->emplace_back(&route, handler); };
    SharedLinkStore& links = *sharedLinks_;

    on(Routes::createDraftSharedLink, [&links](const httplib::Request& req, httplib::Response& res, const Captures&,
                                               const std::string& login) {
        // The decoded body is dropped; the call is there to refuse a malformed one with 400 before
        // a draft is created.
        decodeBody<WebService::CreateDraftSharedLinkBody>(req);
        sendJson(res, json(links.createDraft(login, flagQuery(req, "download"), flagQuery(req, "preview"))));
    });
    on(Routes::updateDraftSharedLink, [this, &links](const httplib::Request& req, httplib::Response& res,
                                                     const Captures& captures, const std::string& login) {
        auto request = decodeBody<SharedLinkRequest>(req);
        // A login that is not among the seed's users counts as no visitor.
        const bool visitor = [&] {
            for (const auto& user : state_->seed().users)
                if (user.login == login) return user.visitor;
            return false;
        }();
        // Runs while the link store's mutex is free, so the lock inside state_->item() is not
        // nested in it. A trashed item counts as not found. The error keeps its status and code
        // and gains the name of the offending member.
        auto checkItem = [this, visitor](const std::string& itemId) {
            if (visitor && itemId == "01") throw ServiceError(404, "not_found", "no item " + itemId);
            try {
                state_->item(itemId);
            } catch (const ServiceError& e) {
                throw ServiceError(e.status(), e.code(), "itemIds: " + std::string(e.what()));
            }
        };
        sendJson(res, json(links.updateDraft(login, linkIdOf(captures), request, checkItem)));
    });
    on(Routes::deleteDraftSharedLink, [&links](const httplib::Request&, httplib::Response& res,
                                               const Captures& captures, const std::string& login) {
        links.deleteDraft(login, linkIdOf(captures));
        sendJson(res, json::object());
    });
    on(Routes::defaultSharedLinkPassword, [&links](const httplib::Request& req, httplib::Response& res,
                                                   const Captures&, const std::string&) {
        sendJson(res, json(DefaultPassword{links.defaultPassword(flagQuery(req, "letters"), flagQuery(req, "digits"))}));
    });
    on(Routes::createSharedLinkUpload, [&links](const httplib::Request& req, httplib::Response& res,
                                                const Captures& captures, const std::string& login) {
        auto body = decodeBody<WebService::CreateSharedLinkUploadBody>(req);
        sendJson(res, json(MultiPartUpload{links.createUpload(login, linkIdOf(captures), body.name, body.size)}));
    });
    on(Routes::sharedLinkPartURL, [this, &links](const httplib::Request& req, httplib::Response& res,
                                                 const Captures& captures, const std::string& login) {
        const std::string key = requiredQuery(req, "key");
        const auto number = numberOf<std::uint64_t>(requiredQuery(req, "partNumber"), "partNumber");
        if (number < 1 || number > SharedLinkStore::maxPartNumber)
            throw ServiceError(400, "invalid_part_number", "part numbers run from 1 to 10000");
        // The login is checked here, when the address is handed out, because the PUT that follows
        // carries only the signature.
        links.checkUpload(key, linkIdOf(captures), login);
        const std::string path = partPathPrefix + key + "/" + std::to_string(number);
        // Whole seconds, the unit the PUT handler also checks in. At 5,000,900 ms with a lifetime
        // of 60 the address expires at second 5060.
        const std::int64_t expiresAt = nowMilliseconds() / 1000 + state_->seed().addressLifetimeSeconds;
        PresignedURL answer;
        answer.url = baseURL() + path + "?" + signer_.query("PUT", path, expiresAt);
        // The range check above keeps the number small enough for the narrower type.
        answer.partNumber = static_cast<std::uint32_t>(number);
        answer.expiresAt = Date(std::chrono::seconds(expiresAt));
        sendJson(res, json(answer));
    });
    on(Routes::completeSharedLinkUpload, [&links](const httplib::Request& req, httplib::Response& res,
                                                  const Captures& captures, const std::string& login) {
        auto body = decodeBody<WebService::CompleteSharedLinkUploadBody>(req);
        sendJson(res, json(links.completeUpload(login, linkIdOf(captures), body.key, body.eTags)));
    });
    on(Routes::abortSharedLinkUpload, [&links](const httplib::Request& req, httplib::Response& res,
                                               const Captures& captures, const std::string& login) {
        links.abortUpload(login, linkIdOf(captures), requiredQuery(req, "key"));
        sendJson(res, json::object());
    });

    auto dispatch = [this, table](const httplib::Request& req, httplib::Response& res) {
        // Matching works on the target as sent, with the query cut off, whereas req.path is
        // already percent-decoded. Without a '?', find() gives npos and substr() keeps everything.
        std::string_view sentPath = req.target;
        sentPath = sentPath.substr(0, sentPath.find('?'));
        // The first entry that fits in both method and pattern wins, so order matters if patterns
        // overlap. authorize() runs only after a match and before the handler body, which means an
        // unknown address gives 404 even without a valid token.
        for (const auto& [route, handler] : *table) {
            if (methodName(route->method) != req.method) continue;
            auto captures = matchRoute(route->pattern, sentPath);
            if (!captures) continue;
            handler(req, res, *captures, authorize(req));
            return;
        }
        throw ServiceError(404, "not_found", "no such request: " + req.method + " " + req.path);
    };
    // A table entry is reachable through this dispatcher only if its method is one of these four
    // and its path begins with one of the two prefixes.
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
        route(method, "/api/v1/shared_links/.*", dispatch);
        route(method, "/api/v1/item_mails/.*", dispatch);
    }

    // The object storage of the parts: streamed to disk, digest checked.
    streamingRoute("PUT", R"(/storage/shared-link-uploads/([0-9a-f]+)/([0-9]+))",
                   [this, &links](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
        const std::string key = req.matches[1].str();
        std::uint64_t number = 0;
        // Everything that can be checked without the body is checked first, so a refused part
        // never reaches the disk.
        try {
            switch (signer_.check(req.method, req.path, req.get_param_value("expires"),
                                  req.get_param_value("signature"), nowMilliseconds() / 1000)) {
            case AddressSigner::Verdict::valid: break;
            case AddressSigner::Verdict::expired:
                throw ServiceError(403, "address_expired", "the address has expired");
            case AddressSigner::Verdict::badSignature:
                throw ServiceError(403, "signature_mismatch", "the signature of the address does not match");
            }
            number = numberOf<std::uint64_t>(req.matches[2].str(), "partNumber");
            if (number < 1 || number > SharedLinkStore::maxPartNumber)
                throw ServiceError(400, "invalid_part_number", "part numbers run from 1 to 10000");
            links.checkUpload(key);
        } catch (const ServiceError&) {
            // The body is read off before the refusal goes out; bytes left unread would stand on
            // the connection where the next request is expected.
            drainBody(reader);
            throw;
        }
        std::optional<std::vector<std::uint8_t>> expected;
        if (req.has_header("Content-MD5")) {
            expected = foundation::base64Decoded(req.get_header_value("Content-MD5"));
            // The length check also bounds the std::equal below, which takes its length from
            // `expected` alone while reading body.md5.
            if (!expected || expected->size() != foundation::MD5::digestLength) {
                drainBody(reader);
                throw ServiceError(400, "invalid_digest", "the Content-MD5 header is not a Base64 MD5 digest");
            }
        }
        const fs::path incoming = links.incomingPath();
        ReceivedBody body = receiveBody(reader, incoming);
        if (expected && !std::equal(expected->begin(), expected->end(), body.md5.begin())) {
            std::error_code ec;
            fs::remove(incoming, ec);
            throw ServiceError(400, "bad_digest", "the Content-MD5 header does not match the body received");
        }
        // From here the store owns the incoming file, even when it throws. It looks the key up
        // again, since the upload may have been completed or aborted while the body was arriving.
        const std::string etag = links.storePart(key, number, incoming, body.size, toHex(body.md5));
        res.status = 200;
        // HTTP wants the ETag in quotes. A client may send it back with or without them, as
        // completeUpload strips a surrounding pair.
        res.set_header("ETag", "\"" + etag + "\"");
    });

    route("GET", "/_emulator/shared-links", [&links](const httplib::Request& req, httplib::Response& res) {
        if (!loopbackPeer(req)) throw ServiceError(403, "forbidden", "the admin API answers loopback peers only");
        sendJson(res, links.adminListing());
    });
}

} // namespace orvane::emulator
