// The admin API under /_emulator/, for tests: change the tree as another
// client would, read what is stored, watch requests, arm faults, reset.
// Only answered to loopback peers.

#include "Tools/ServiceEmulator/Sources/HttpSupport.h"
#include "Tools/ServiceEmulator/Sources/IsoDate.h"
#include "Tools/ServiceEmulator/Sources/ServiceEmulator.h"
#include "Tools/ServiceEmulator/Sources/SharedLinkStore.h"

#include "Platform/Foundation/Base64.h"

#include <httplib.h>

#include <fstream>

namespace orvane::emulator {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Size is given for files only, and md5 only when it is known and the contents are not generated,
// so a reader must allow for either being absent. An empty role is left out as well.
json adminItem(const StoredItem& item, const std::string& path) {
    const char* kind = item.kind == ItemKind::volume     ? "volume"
                       : item.kind == ItemKind::myFolder ? "myFolder"
                       : item.kind == ItemKind::folder   ? "folder"
                                                         : "file";
    json j = {{"id", item.id},
              {"parentId", item.parentId},
              {"name", item.name},
              {"kind", kind},
              {"isFolder", item.isFolder()},
              {"modifiedAt", formatIsoDate(item.mtime)},
              {"path", path}};
    if (!item.isFolder()) {
        j["size"] = item.size;
        if (!item.generated && !item.md5.empty()) j["md5"] = item.md5;
    }
    if (!item.role.empty()) j["role"] = item.role;
    return j;
}

// Starts from the members eventMembers() gives and sets "date" to the ISO form, replacing any
// value already under that key.
json eventJson(const StoredEvent& e) {
    json j = eventMembers(e);
    j["date"] = formatIsoDate(e.date);
    return j;
}

// A missing key and a value of another type get the same 400 answer, while an empty string passes.
// On a body that is not an object, find() returns end(), so an array or a number is refused here
// too.
std::string requiredString(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string())
        throw ServiceError(400, "invalid_body", std::string(key) + ": must be a string");
    return it->get<std::string>();
}

// Absent and null both mean no date. Anything else must be a string that parseIsoDate()
// understands: a number such as 0 is refused rather than read as seconds.
std::optional<std::int64_t> optionalDate(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    auto date = it->is_string() ? parseIsoDate(it->get<std::string>()) : std::nullopt;
    if (!date) throw ServiceError(400, "invalid_body", std::string(key) + ": must be an ISO 8601 date");
    return date;
}

std::optional<std::string> optionalString(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    // The key is present and not null here, so this can fail only on the type.
    return requiredString(body, key);
}

// {"kind", "date"?, "inode"?, "path"?, "toItem"?: {"inode"?, "path"?}}
NewEvent newEvent(const json& body) {
    if (!body.is_object()) throw ServiceError(400, "invalid_body", "an event must be an object");
    // Unknown members are refused, so a misspelt optional key such as "inod" gives a 400 instead
    // of an event that silently lacks its inode.
    for (const auto& [key, value] : body.items()) {
        if (key != "kind" && key != "date" && key != "inode" && key != "path" && key != "toItem")
            throw ServiceError(400, "invalid_body", key + ": is not a member of an event");
    }
    // A braced list is evaluated from left to right, so with several bad members the error names
    // the first in this order: kind, date, inode, path.
    NewEvent event{requiredString(body, "kind"), optionalDate(body, "date"), optionalString(body, "inode"),
                   optionalString(body, "path"), std::nullopt};
    if (auto it = body.find("toItem"); it != body.end() && !it->is_null()) {
        if (!it->is_object()) throw ServiceError(400, "invalid_body", "toItem: must be an object");
        event.toItem = StoredEventItem{optionalString(*it, "inode"), optionalString(*it, "path")};
    }
    return event;
}

bool loopback(const httplib::Request& req) {
    return req.remote_addr.rfind("127.", 0) == 0 || req.remote_addr == "::1";
}

} // namespace

// Routes registered through `admin` get the /_emulator prefix and the loopback check, which runs
// before the handler reads anything. A route registered in another way has to do both itself, as
// the streaming upload below does. The handlers capture `this`, so the emulator must outlive its
// routes.
void ServiceEmulator::addAdminRoutes() {
    auto admin = [this](const std::string& method, const std::string& pattern, Handler handler) {
        route(method, "/_emulator" + pattern, [handler](const httplib::Request& req, httplib::Response& res) {
            if (!loopback(req)) throw ServiceError(403, "forbidden", "the admin API answers loopback peers only");
            handler(req, res);
        });
    };
    // The path is looked up when the answer is made, after the change, so a rename or a move
    // answers with the item's new path.
    auto itemAnswer = [this](httplib::Response& res, const StoredItem& item) {
        sendJson(res, adminItem(item, state_->pathOf(item.id)));
    };

    admin("GET", "/items", [this](const httplib::Request&, httplib::Response& res) {
        json items = json::array();
        for (auto& [item, path] : state_->tree()) {
            // Contents kept as an upload's parts are digested at this first need.
            if (!item.isFolder() && !item.generated && item.md5.empty()) {
                try {
                    item.md5 = state_->digestOf(item.id);
                } catch (const ServiceError&) {
                    // Changed or gone meanwhile: answered as it was listed.
                }
            }
            items.push_back(adminItem(item, path));
        }
        sendJson(res, items);
    });
    admin("POST", "/items/folders", [this, itemAnswer](const httplib::Request& req, httplib::Response& res) {
        json body = parseJsonBody(req);
        itemAnswer(res, state_->createFolder(requiredString(body, "parentId"), requiredString(body, "name"), false));
    });
    // The contents are written to an incoming file first and handed to createFile() only when
    // complete. The first of "content", "contentBase64" and "size" that is present decides them
    // and the others are ignored; with none of them the file is empty.
    admin("POST", "/items/files", [this, itemAnswer](const httplib::Request& req, httplib::Response& res) {
        json body = parseJsonBody(req);
        fs::path incoming = state_->incomingPath();
        try {
            std::ofstream out(incoming, std::ios::binary);
            if (body.contains("content")) {
                std::string bytes = requiredString(body, "content");
                out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            } else if (body.contains("contentBase64")) {
                auto decoded = foundation::base64Decoded(requiredString(body, "contentBase64"));
                if (!decoded) throw ServiceError(400, "invalid_body", "contentBase64: must be Base64");
                out.write(reinterpret_cast<const char*>(decoded->data()), static_cast<std::streamsize>(decoded->size()));
            } else if (body.contains("size")) {
                if (!body["size"].is_number_unsigned()) throw ServiceError(400, "invalid_body", "size: must be 0 or more");
                // Generated in chunks, so that a large file is never held whole.
                std::uint64_t size = body["size"].get<std::uint64_t>();
                std::vector<char> chunk(1 << 20);
                // A size of 3000000 is written as two chunks of 1048576 bytes and one of 902848; a
                // size of 0 skips the loop.
                for (std::uint64_t at = 0; at < size;) {
                    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - at));
                    // The byte is chosen by its offset in the whole file, not in the chunk, so the
                    // chunk size does not affect the contents.
                    for (std::size_t i = 0; i < n; ++i) chunk[i] = generatedByte(at + i);
                    out.write(chunk.data(), static_cast<std::streamsize>(n));
                    at += n;
                }
            }
            // Closing flushes what is still buffered, so the check comes after it. The stream also
            // stays failed after an unsuccessful open or write, so this one test covers all three.
            out.close();
            if (!out) throw ServiceError(500, "storage_error", "the contents cannot be stored");
            itemAnswer(res, state_->createFile(requiredString(body, "parentId"), requiredString(body, "name"), incoming,
                                               optionalDate(body, "mtime"), false));
        } catch (...) {
            // The overload with an error code does not throw, so the error being handled is the
            // one that reaches the client. A file that is no longer there is not an error either.
            std::error_code ec;
            fs::remove(incoming, ec);
            throw;
        }
    });
    // Registered directly rather than through `admin`, because the handler needs the content
    // reader; hence the full path and its own loopback check. Each refusal made before the body is
    // read drains it first, since unread bytes on a kept-alive connection would be taken for the
    // start of the next request.
    streamingRoute("PUT", R"(/_emulator/items/(.+)/content)",
                   [this, itemAnswer](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) {
        if (!loopback(req)) {
            drainBody(reader);
            throw ServiceError(403, "forbidden", "the admin API answers loopback peers only");
        }
        // Without the parameter this stays empty and is passed on as such. The date is checked
        // before the body is stored, so a bad one leaves no incoming file behind.
        std::optional<std::int64_t> mtime;
        if (req.has_param("mtime")) {
            mtime = parseIsoDate(req.get_param_value("mtime"));
            if (!mtime) {
                drainBody(reader);
                throw ServiceError(400, "invalid_query", "mtime: must be an ISO 8601 date");
            }
        }
        fs::path incoming = state_->incomingPath();
        receiveBody(reader, incoming);
        try {
            itemAnswer(res, state_->replaceContents(req.matches[1].str(), incoming, mtime, false));
        } catch (...) {
            std::error_code ec;
            fs::remove(incoming, ec);
            throw;
        }
    });
    // The group matches any characters, so an id containing slashes still arrives whole in
    // matches[1].
    admin("GET", R"(/items/(.+)/content)", [this](const httplib::Request& req, httplib::Response& res) {
        sendContents(res, state_->contents(req.matches[1].str()));
    });
    admin("POST", R"(/items/(.+)/rename)", [this, itemAnswer](const httplib::Request& req, httplib::Response& res) {
        json body = parseJsonBody(req);
        itemAnswer(res, state_->rename(req.matches[1].str(), requiredString(body, "name"), false));
    });
    admin("POST", R"(/items/(.+)/move)", [this, itemAnswer](const httplib::Request& req, httplib::Response& res) {
        json body = parseJsonBody(req);
        std::optional<std::string> name;
        // A null name is refused here, unlike in optionalString(): to keep the name, the key has
        // to be left out.
        if (body.contains("name")) name = requiredString(body, "name");
        itemAnswer(res, state_->move(req.matches[1].str(), requiredString(body, "parentId"), name, false));
    });
    admin("POST", R"(/items/(.+)/trash)", [this](const httplib::Request& req, httplib::Response& res) {
        state_->trash(req.matches[1].str(), false);
        sendJson(res, json::object());
    });
    admin("POST", "/enterprise", [this](const httplib::Request& req, httplib::Response& res) {
        const json body = parseJsonBody(req);
        // Every member is checked before anything is set, so a body with one unknown key or a
        // value that is not a boolean changes nothing. An empty object passes and simply answers
        // the current setting.
        for (const auto& [key, value] : body.items()) {
            if (key != "deviceRestriction" || !value.is_boolean())
                throw ServiceError(400, "invalid_body", key + ": only deviceRestriction (true or false) can change");
        }
        if (body.contains("deviceRestriction")) devices_.setRestricted(body["deviceRestriction"].get<bool>());
        sendJson(res, {{"deviceRestriction", devices_.restricted()}});
    });
    admin("GET", "/devices", [this](const httplib::Request&, httplib::Response& res) { sendJson(res, devices_.list()); });
    // The pattern admits only the two words, so whatever is not "approve" in the comparison below
    // is "refuse". The device id cannot contain a slash.
    admin("POST", R"(/devices/([^/]+)/(approve|refuse))", [this](const httplib::Request& req, httplib::Response& res) {
        devices_.decide(req.matches[1].str(), req.matches[2].str() == "approve");
        sendJson(res, json::object());
    });
    admin("GET", R"(/users/([^/]+)/onetime-token)", [this](const httplib::Request& req, httplib::Response& res) {
        sendJson(res, accounts_.onetimeToken(req.matches[1].str()));
    });
    admin("POST", R"(/users/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        sendJson(res, accounts_.change(req.matches[1].str(), parseJsonBody(req)));
    });
    admin("GET", "/events", [this](const httplib::Request&, httplib::Response& res) {
        json events = json::array();
        for (const auto& e : state_->allEvents()) events.push_back(eventJson(e));
        sendJson(res, events);
    });
    admin("POST", "/events", [this](const httplib::Request& req, httplib::Response& res) {
        json body = parseJsonBody(req);
        // All events are parsed before any is added: if the second of three is malformed, the
        // request gets a 400 and the first is not stored. A single object is treated as a list of
        // one.
        std::vector<NewEvent> events;
        if (body.is_array()) {
            for (const auto& event : body) events.push_back(newEvent(event));
        } else {
            events.push_back(newEvent(body));
        }
        // The answer is an array even when one bare object was posted, and it is built from what
        // addEvents() returns rather than from the request.
        json added = json::array();
        for (const auto& e : state_->addEvents(events)) added.push_back(eventJson(e));
        sendJson(res, added, 201);
    });
    admin("GET", "/uploads", [this](const httplib::Request&, httplib::Response& res) {
        json uploads = json::array();
        for (const auto& u : state_->uploads()) {
            json parts = json::array();
            for (const auto& [n, p] : u.parts)
                parts.push_back({{"partNumber", p.number}, {"size", p.size}, {"etag", p.etag}});
            // A braced list of pairs that each begin with a string becomes a JSON object, so this
            // appends one object per upload; a pair whose first element is not a string would turn
            // it into an array.
            uploads.push_back({{"key", u.key},
                               {"forModification", u.forModification},
                               {"itemId", u.itemId},
                               {"size", u.size},
                               {"createdAt", formatIsoDate(u.created)},
                               {"parts", parts}});
        }
        sendJson(res, uploads);
    });
    admin("GET", "/requests", [this](const httplib::Request&, httplib::Response& res) {
        json requests = json::array();
        for (const auto& r : receivedRequests())
            requests.push_back({{"method", r.method}, {"path", r.path}, {"status", r.status}, {"query", r.query}});
        sendJson(res, requests);
    });
    admin("DELETE", "/requests", [this](const httplib::Request&, httplib::Response& res) {
        // Clears the log in place, so it takes requestsMutex_ itself and holds it until the
        // handler ends.
        std::lock_guard lock(requestsMutex_);
        requests_.clear();
        sendJson(res, json::object());
    });
    admin("GET", "/storage", [this](const httplib::Request&, httplib::Response& res) {
        // Both numbers come from one call, so they belong to the same reading of the gauge.
        const PartUploadGauge gauge = partUploads();
        sendJson(res, {{"partUploadsInFlight", gauge.inFlight}, {"peakPartUploadsInFlight", gauge.peak}});
    });
    admin("DELETE", "/storage/peak", [this](const httplib::Request&, httplib::Response& res) {
        // Lets a test start a fresh measurement of the peak without resetting the stored data as
        // /reset does.
        resetPartUploadPeak();
        sendJson(res, json::object());
    });
    admin("GET", "/faults", [this](const httplib::Request&, httplib::Response& res) {
        json faults = json::array();
        for (const auto& f : faults_.pending()) faults.push_back(toJson(f));
        sendJson(res, faults);
    });
    admin("POST", "/faults", [this](const httplib::Request& req, httplib::Response& res) {
        try {
            faults_.add(faultFromJson(parseJsonBody(req)));
        } catch (const std::invalid_argument& e) {
            throw ServiceError(400, "invalid_body", e.what());
        }
        sendJson(res, json::object(), 201);
    });
    admin("DELETE", "/faults", [this](const httplib::Request&, httplib::Response& res) {
        faults_.clear();
        sendJson(res, json::object());
    });
    admin("POST", "/reset", [this](const httplib::Request&, httplib::Response& res) {
        // Each store is reset by its own call, so a store added to the emulator needs a line here,
        // or its data carries over from one test to the next. The request log is not cleared by
        // this handler; DELETE /requests does that.
        faults_.clear();
        state_->reset();
        sharedLinks_->reset();
        accounts_.reset();
        devices_.reset();
        resetPartUploadPeak();
        sendJson(res, json::object());
    });
}

} // namespace orvane::emulator
