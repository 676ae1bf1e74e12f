// The contract between the file-provider system and an extension plug-in.
//
// An extension is a shared library that exports exactly one C symbol,
// `fileprovider_extension_create` (kExtensionFactorySymbol), of type
// `ExtensionFactory`.  The system loads the library, looks the symbol up and
// calls it once per domain with an `ExtensionContext`; the factory installs
// the context's system connection as this library's `Manager` system,
// creates the extension object and stores it in `*out`.  It answers 0 on
// success, kFactoryContractMismatch when the context's version is not the
// library's, kFactoryFailed when creating the object threw (nothing is
// stored then).  The library is never unloaded while the process lives.
//
// An extension defines its factory with one line in one source file:
//
//   FILEPROVIDER_EXTENSION_FACTORY(orvane::Extension)
//
// where the type has a constructor taking a `const fileprovider::Domain&`.
//
// The plug-in and the system are built from the same sources of this
// framework; `kExtensionContractVersion` changes whenever the interfaces
// that cross the boundary change, so that a stale plug-in is refused rather
// than called with the wrong layout.
#pragma once

#include <memory>

#include "Platform/FileProvider/Framework/Domain.h"
#include "Platform/FileProvider/Framework/Manager.h"
#include "Platform/FileProvider/Framework/ReplicatedExtension.h"
#include "Platform/FileProvider/Framework/SystemConnection.h"

namespace fileprovider {

inline constexpr int kExtensionContractVersion = 2;
inline constexpr const char* kExtensionFactorySymbol = "fileprovider_extension_create";

inline constexpr int kFactoryContractMismatch = 1;
inline constexpr int kFactoryFailed = 2;

struct ExtensionContext {
    int contractVersion = kExtensionContractVersion;
    Domain domain;
    std::shared_ptr<SystemConnection> system;
};

extern "C" {
using ExtensionFactory = int (*)(const ExtensionContext* context, std::shared_ptr<ReplicatedExtension>* out);
}

namespace detail {

template <typename ExtensionType>
int createExtension(const ExtensionContext* context, std::shared_ptr<ReplicatedExtension>* out) {
    if (!context || !out || context->contractVersion != kExtensionContractVersion) {
        return kFactoryContractMismatch;
    }
    try {
        Manager::installSystemConnection(context->system);
        *out = std::make_shared<ExtensionType>(context->domain);
        return 0;
    } catch (...) {
        return kFactoryFailed;
    }
}

}  // namespace detail
}  // namespace fileprovider

#define FILEPROVIDER_EXTENSION_FACTORY(ExtensionType)                                                  \
    extern "C" __attribute__((visibility("default"))) int fileprovider_extension_create(              \
        const ::fileprovider::ExtensionContext* context,                                               \
        std::shared_ptr<::fileprovider::ReplicatedExtension>* out) {                                   \
        return ::fileprovider::detail::createExtension<ExtensionType>(context, out);                   \
    }
