#include "Tools/ServiceEmulator/Sources/Seed.h"

#include "Tools/ServiceEmulator/Sources/IsoDate.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace orvane::emulator {

using nlohmann::json;

// The base class is initialized before field_, so the message is built while field still has its
// text; the move comes after.
SeedError::SeedError(std::string field, const std::string& problem)
    : std::runtime_error(field.empty() ? problem : field + ": " + problem), field_(std::move(field)) {}

// Both the check of a volume's role and the list in its error message come from here, so a role
// added here is accepted and listed at once.
const std::vector<std::string>& volumeRoleNames() {
    static const std::vector<std::string> names = {"unknown", "owner",     "manager", "editor",
                                                   "viewer", "previewer", "uploader"};
    return names;
}

bool isTwoFactorMode(const std::string& mode) {
    return mode == "none" || mode == "token" || mode == "issued" || mode == "setup";
}

namespace {

// Walks one JSON object, checking types and refusing unknown keys.
class Reader {
public:
    Reader(const json& value, std::string path) : value_(value), path_(std::move(path)) {
        if (!value_.is_object()) throw SeedError(path_.empty() ? "(top level)" : path_, "must be an object");
    }

    std::string field(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }

    // Marks the key as known even when it is absent, which is what finish relies on: a key the
    // parser never asks for is refused. A null value counts as absent, so require reports it as
    // missing.
    const json* find(const std::string& key) {
        seen_.insert(key);
        auto it = value_.find(key);
        return it == value_.end() || it->is_null() ? nullptr : &*it;
    }

    const json& require(const std::string& key) {
        const json* v = find(key);
        if (!v) throw SeedError(field(key), "is missing");
        return *v;
    }

    // An optional key that is absent gives an empty string, the same as one given as "" when
    // nonEmpty is false. Callers that must tell whether it was given ask find as well.
    std::string string(const std::string& key, bool required, bool nonEmpty) {
        const json* v = required ? &require(key) : find(key);
        if (!v) return {};
        if (!v->is_string()) throw SeedError(field(key), "must be a string");
        std::string s = v->get<std::string>();
        if (nonEmpty && s.empty()) throw SeedError(field(key), "must not be empty");
        return s;
    }

    std::optional<std::int64_t> date(const std::string& key) {
        const json* v = find(key);
        if (!v) return std::nullopt;
        auto ms = v->is_string() ? parseIsoDate(v->get<std::string>()) : std::nullopt;
        if (!ms) throw SeedError(field(key), "must be an ISO 8601 date with a time zone, like 2024-05-01T12:00:00Z");
        return ms;
    }

    std::optional<std::int64_t> positive(const std::string& key, std::int64_t maximum) {
        const json* v = find(key);
        if (!v) return std::nullopt;
        // A number past the signed range turns negative when read as int64, 2^63 becoming -2^63,
        // and so fails the first comparison. Fractions such as 1.5 fail the integer test.
        if (!v->is_number_integer() || v->get<std::int64_t>() <= 0 ||
            (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(maximum)) ||
            v->get<std::int64_t>() > maximum)
            throw SeedError(field(key), "must be a whole number from 1 to " + std::to_string(maximum));
        return v->get<std::int64_t>();
    }

    const json* array(const std::string& key) {
        const json* v = find(key);
        if (v && !v->is_array()) throw SeedError(field(key), "must be an array");
        return v;
    }

    // Has to come after the last lookup on this object, or keys not yet asked for would be
    // reported as unknown.
    void finish() const {
        for (auto it = value_.begin(); it != value_.end(); ++it)
            if (!seen_.count(it.key())) throw SeedError(field(it.key()), "is not a known key");
    }

private:
    const json& value_;
    std::string path_;
    std::set<std::string> seen_;
};

struct Context {
    std::set<std::string> ids;

    // Called just for identifiers written in the file; those left out stay empty and are not
    // compared. Volumes and items share the one set, so a file cannot reuse a volume's identifier.
    void claimId(const std::string& id, const std::string& field) {
        if (id == "0" || id == "X" || id == "01") throw SeedError(field, "\"" + id + "\" is reserved");
        if (!ids.insert(id).second) throw SeedError(field, "\"" + id + "\" is used twice");
    }
};

void checkName(const std::string& name, const std::string& field) {
    if (name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        throw SeedError(field, "must be a plain name (no \"/\", not \".\" or \"..\")");
}

std::vector<SeedItem> parseItems(const json* array, const std::string& path, Context& context, std::size_t depth);

// The keys decide the kind: "content" or "size" makes a file, and anything else a folder. {"name":
// "a"} is thus an empty folder, while {"name": "a", "content": ""} is an empty file, because the
// tests look at whether the key is present and not at its value.
SeedItem parseItem(const json& value, const std::string& path, Context& context, std::size_t depth) {
    Reader r(value, path);
    SeedItem item;
    item.name = r.string("name", true, true);
    checkName(item.name, r.field("name"));
    item.id = r.string("id", false, true);
    if (r.find("id")) context.claimId(item.id, r.field("id"));
    item.mtime = r.date("mtime");
    const json* items = r.array("items");
    const json* content = r.find("content");
    const json* size = r.find("size");
    if (items && (content || size))
        throw SeedError(r.field(content ? "content" : "size"), "a folder (with \"items\") has no contents");
    if (content && size) throw SeedError(r.field("size"), "give either \"content\" or \"size\", not both");
    if (content) {
        if (!content->is_string()) throw SeedError(r.field("content"), "must be a string");
        item.content = content->get<std::string>();
    } else if (size) {
        constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // The parser stores numbers without a minus sign as unsigned, so negative ones fail here.
        // The second test lets through a zero held as a signed number, which is how -0 is read.
        if ((!size->is_number_unsigned() && !(size->is_number_integer() && size->get<std::int64_t>() == 0)) ||
            size->get<std::uint64_t>() > largest)
            throw SeedError(r.field("size"), "must be a whole number of bytes, from 0 to " + std::to_string(largest));
        item.size = size->get<std::uint64_t>();
    } else {
        item.isFolder = true;
        item.items = parseItems(items, r.field("items"), context, depth + 1);
    }
    r.finish();
    return item;
}

std::vector<SeedItem> parseItems(const json* array, const std::string& path, Context& context, std::size_t depth) {
    std::vector<SeedItem> items;
    if (!array) return items;
    // An empty list passes at any depth, so a folder on the deepest level allowed may exist but
    // hold nothing. The test comes before the loop, which bounds the recursion between parseItem
    // and parseItems.
    if (!array->empty() && depth > maxSeedFolderDepth)
        throw SeedError(path, "folders nest deeper than " + std::to_string(maxSeedFolderDepth) + " levels");
    // Made anew for each folder: two folders may each hold a "notes.txt", but one folder may not
    // hold two.
    std::set<std::string> names;
    for (std::size_t i = 0; i < array->size(); ++i) {
        std::string itemPath = path + "[" + std::to_string(i) + "]";
        items.push_back(parseItem((*array)[i], itemPath, context, depth));
        if (!names.insert(items.back().name).second)
            throw SeedError(itemPath + ".name", "\"" + items.back().name + "\" is used twice in this folder");
    }
    return items;
}

} // namespace

Seed parseSeed(const std::string& jsonText) {
    json root;
    try {
        root = json::parse(jsonText);
    } catch (const json::parse_error& e) {
        throw SeedError("(file)", std::string("is not valid JSON: ") + e.what());
    }
    Seed seed;
    Context context;
    Reader top(root, "");

    Reader client(top.require("client"), "client");
    seed.clientId = client.string("id", true, true);
    seed.clientSecret = client.string("secret", true, true);
    client.finish();

    Reader enterprise(top.require("enterprise"), "enterprise");
    seed.enterpriseName = enterprise.string("name", true, true);
    seed.storageType = enterprise.string("storageType", true, true);
    if (const json* v = enterprise.find("deviceRestriction")) {
        if (!v->is_boolean()) throw SeedError(enterprise.field("deviceRestriction"), "must be true or false");
        seed.deviceRestriction = v->get<bool>();
    }
    enterprise.finish();

    const json* users = top.array("users");
    if (!users || users->empty()) throw SeedError("users", "must list at least one user");
    std::set<std::string> logins;
    for (std::size_t i = 0; i < users->size(); ++i) {
        Reader u((*users)[i], "users[" + std::to_string(i) + "]");
        SeedUser user;
        user.login = u.string("login", true, true);
        if (!logins.insert(user.login).second) throw SeedError(u.field("login"), "\"" + user.login + "\" is used twice");
        user.password = u.string("password", true, false);
        user.email = u.string("email", true, false);
        if (const json* v = u.find("visitor")) {
            if (!v->is_boolean()) throw SeedError(u.field("visitor"), "must be true or false");
            user.visitor = v->get<bool>();
        }
        if (const json* v = u.find("twoFactor")) {
            if (!v->is_string() || !isTwoFactorMode(v->get<std::string>()))
                throw SeedError(u.field("twoFactor"), "must be \"none\", \"token\", \"issued\" or \"setup\"");
            user.twoFactor = v->get<std::string>();
        }
        if (u.find("teamAccount")) user.teamAccount = u.string("teamAccount", true, true);
        u.finish();
        seed.users.push_back(std::move(user));
    }

    std::set<std::string> rootNames;
    if (const json* volumes = top.array("volumes")) {
        for (std::size_t i = 0; i < volumes->size(); ++i) {
            std::string path = "volumes[" + std::to_string(i) + "]";
            Reader v((*volumes)[i], path);
            SeedVolume volume;
            volume.name = v.string("name", true, true);
            checkName(volume.name, v.field("name"));
            if (!rootNames.insert(volume.name).second)
                throw SeedError(v.field("name"), "\"" + volume.name + "\" is used twice");
            volume.id = v.string("id", false, true);
            if (v.find("id")) context.claimId(volume.id, v.field("id"));
            volume.role = v.string("role", true, true);
            const auto& roles = volumeRoleNames();
            if (std::find(roles.begin(), roles.end(), volume.role) == roles.end()) {
                std::string known;
                for (const auto& name : roles) known += (known.empty() ? "" : ", ") + name;
                throw SeedError(v.field("role"), "\"" + volume.role + "\" is not a role (" + known + ")");
            }
            volume.mtime = v.date("mtime");
            volume.items = parseItems(v.array("items"), v.field("items"), context, 1);
            v.finish();
            seed.volumes.push_back(std::move(volume));
        }
    }

    if (const json* myFolder = top.find("myFolder")) {
        Reader m(*myFolder, "myFolder");
        if (m.find("name")) {
            seed.myFolderName = m.string("name", true, true);
            checkName(seed.myFolderName, m.field("name"));
        }
        seed.myFolderItems = parseItems(m.array("items"), m.field("items"), context, 1);
        m.finish();
    }
    if (rootNames.count(seed.myFolderName))
        throw SeedError("myFolder.name", "\"" + seed.myFolderName + "\" is also a volume's name");

    if (const json* settings = top.find("settings")) {
        Reader s(*settings, "settings");
        if (auto v = s.positive("tokenLifetimeSeconds", maxLifetimeSeconds)) seed.tokenLifetimeSeconds = *v;
        if (auto v = s.positive("addressLifetimeSeconds", maxLifetimeSeconds)) seed.addressLifetimeSeconds = *v;
        s.finish();
    }
    top.finish();
    return seed;
}

Seed loadSeed(const std::string& path) {
    // Opened without waiting (a FIFO without writer) and checked before a
    // byte is read; read up to one byte past the limit, so that a file that
    // grows meanwhile is refused too.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw SeedError("(file)", "cannot read " + path + ": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw SeedError("(file)", path + " is not a regular file");
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int cause = errno;
            ::close(fd);
            throw SeedError("(file)", "cannot read " + path + ": " + std::strerror(cause));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > maxSeedFileBytes) {
            ::close(fd);
            throw SeedError("(file)", path + " is larger than " + std::to_string(maxSeedFileBytes) + " bytes");
        }
    }
    ::close(fd);
    return parseSeed(text);
}

} // namespace orvane::emulator
