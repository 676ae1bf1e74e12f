#include "Tools/ServiceEmulator/Sources/DeviceRegistry.h"

#include "Tools/ServiceEmulator/Sources/Digest.h"
#include "Tools/ServiceEmulator/Sources/ServiceState.h"

namespace orvane::emulator {

void DeviceRegistry::reset() {
    std::lock_guard lock(mutex_);
    restricted_ = seedRestricted_;
    registrations_.clear();
}

void DeviceRegistry::setRestricted(bool restricted) {
    std::lock_guard lock(mutex_);
    restricted_ = restricted;
}

bool DeviceRegistry::restricted() const {
    std::lock_guard lock(mutex_);
    return restricted_;
}

const DeviceRegistration& DeviceRegistry::find(const std::string& login, const std::optional<std::string>& digest,
                                               const std::optional<std::string>& uuid) const {
    if (!digest || digest->empty()) {
        for (const auto& r : registrations_)
            if (r.login == login && (!uuid || r.uuid == *uuid) && r.state != "refused")
                throw ServiceError(403, "deviceRestrictionActive", "the team restricts devices; send the device's digest");
        throw ServiceError(403, "deviceNotRequested", "the team restricts devices and this one was never registered");
    }
    for (const auto& r : registrations_) {
        if (r.login != login || !constantTimeEqual(r.digest, *digest)) continue;
        if (uuid && *uuid != r.uuid) throw ServiceError(403, "deviceUUIDWrong", "the device's uuid is not the registered one");
        if (r.state == "awaitingApproval")
            throw ServiceError(403, "deviceAwaitingApproval", "the device waits for the administrator's approval");
        if (r.state == "refused") throw ServiceError(403, "deviceNotRegistered", "the device's registration was refused");
        return r;
    }
    throw ServiceError(403, "deviceDigestWrong", "the device's digest is not known");
}

void DeviceRegistry::checkDevice(const std::string& login, const std::optional<std::string>& digest,
                                 const std::optional<std::string>& uuid) const {
    std::lock_guard lock(mutex_);
    if (restricted_) find(login, digest, uuid);
}

std::string DeviceRegistry::authenticate(const std::string& login, const std::optional<std::string>& digest,
                                         const std::optional<std::string>& uuid) const {
    std::lock_guard lock(mutex_);
    if (!restricted_) throw ServiceError(400, "notSetDeviceRestriction", "the team does not restrict devices");
    return find(login, digest, uuid).id;
}

DeviceRegistration DeviceRegistry::create(const std::string& login, const nlohmann::json& body) {
    DeviceRegistration created;
    try {
        created.description = body.at("description").get<std::string>();
        created.detail = body.at("detail").get<std::string>();
        created.os = body.at("os").get<std::string>();
        created.version = body.at("version").get<std::string>();
        created.uuid = body.at("uuid").get<std::string>();
    } catch (const nlohmann::json::exception&) {
        throw ServiceError(400, "invalid_body", "description, detail, os, version and uuid must be strings");
    }
    if (created.uuid.empty()) throw ServiceError(400, "invalid_body", "uuid: must not be empty");
    std::lock_guard lock(mutex_);
    if (!restricted_) throw ServiceError(400, "notSetDeviceRestriction", "the team does not restrict devices");
    for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
        if (it->login != login || it->uuid != created.uuid) continue;
        if (it->state == "refused") {
            registrations_.erase(it);
            break;
        }
        if (it->description == created.description && it->detail == created.detail && it->os == created.os &&
            it->version == created.version)
            return *it;
        throw ServiceError(409, "deviceRegistrationConflict",
                           "another registration exists for this device with different information");
    }
    created.id = "d" + std::to_string(nextId_++);
    created.login = login;
    created.state = "awaitingApproval";
    created.digest = randomHex(32);
    registrations_.push_back(created);
    return created;
}

nlohmann::json DeviceRegistry::list() const {
    std::lock_guard lock(mutex_);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : registrations_)
        out.push_back({{"id", r.id}, {"login", r.login}, {"state", r.state}, {"description", r.description},
                       {"uuid", r.uuid}});
    return out;
}

void DeviceRegistry::decide(const std::string& id, bool approve) {
    std::lock_guard lock(mutex_);
    for (auto& r : registrations_) {
        if (r.id != id) continue;
        r.state = approve ? "approved" : "refused";
        return;
    }
    throw ServiceError(404, "not_found", "no device registration " + id);
}

} // namespace orvane::emulator
