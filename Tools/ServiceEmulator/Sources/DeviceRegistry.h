#pragma once
// The team's device restriction and the devices registered for approval.
//
// While the team restricts devices, the enterprise request and the device
// check of an authenticator launch need an approved device: the request's
// `X-Orvane-Device-Digest` must name a registration of the signed-in user,
// and its `X-Orvane-Device-UUID` (when sent) that registration's uuid.
// Refusals, the first that applies:
//   no digest, no registration of the user for the uuid  403 deviceNotRequested
//   no digest, a registration exists                     403 deviceRestrictionActive
//   a digest of no registration of this user             403 deviceDigestWrong
//   another uuid than the registration's                 403 deviceUUIDWrong
//   the registration waits for the administrator         403 deviceAwaitingApproval
//   the registration was refused                         403 deviceNotRegistered
// Without restriction the enterprise request is answered as always, and the
// device check and a registration are refused (400 notSetDeviceRestriction).
// A registration of a user for a uuid that has one waiting or approved with
// other information is refused (409 deviceRegistrationConflict); the same
// information answers that registration again; a refused one is replaced.
//
// THREAD-SAFETY: every member may be called from any thread.

#include "Tools/ServiceEmulator/Sources/Seed.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvane::emulator {

struct DeviceRegistration {
    std::string id;
    std::string login;
    std::string state;  // "awaitingApproval", "approved", "refused"
    std::string description, detail, os, version, uuid;
    std::string digest;
};

class DeviceRegistry {
public:
    explicit DeviceRegistry(bool restricted) : seedRestricted_(restricted), restricted_(restricted) {}

    // Back to the seed's restriction, without registrations.
    void reset();
    void setRestricted(bool restricted);
    bool restricted() const;

    // Throws the refusal (above) unless the request may go on.
    void checkDevice(const std::string& login, const std::optional<std::string>& digest,
                     const std::optional<std::string>& uuid) const;
    // The device check of an authenticator launch: the registration's id.
    std::string authenticate(const std::string& login, const std::optional<std::string>& digest,
                             const std::optional<std::string>& uuid) const;
    // A registration from a CreateDeviceBody's JSON.
    DeviceRegistration create(const std::string& login, const nlohmann::json& body);

    // [{"id", "login", "state", "description", "uuid"}]
    nlohmann::json list() const;
    // approve or refuse; 404 for no such registration.
    void decide(const std::string& id, bool approve);

private:
    const DeviceRegistration& find(const std::string& login, const std::optional<std::string>& digest,
                                   const std::optional<std::string>& uuid) const;

    const bool seedRestricted_;
    mutable std::mutex mutex_;
    bool restricted_;                               // guarded by mutex_
    std::vector<DeviceRegistration> registrations_;  // guarded by mutex_
    unsigned long nextId_ = 1;                      // guarded by mutex_
};

} // namespace orvane::emulator
