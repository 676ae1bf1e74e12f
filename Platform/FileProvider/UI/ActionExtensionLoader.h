// Loads an action extension plug-in and makes its view controller (see
// ActionExtension.h).  The library is opened like an extension plug-in
// (RTLD_NOW | RTLD_LOCAL) and never closed.
//
// THREAD-SAFETY: main thread only (the controller is a window's).
#pragma once

#include <filesystem>
#include <memory>

#include "Platform/FileProvider/UI/ActionExtension.h"

namespace fileprovider {

class ActionExtensionLoader {
public:
    // Throws a foundation::Error of the file-provider domain,
    // providerNotFound, saying why when the plug-in cannot be loaded, lacks
    // the factory, was built for another contract or refuses.
    static std::shared_ptr<ActionExtensionViewController> makeViewController(const std::filesystem::path& plugin);
};

}  // namespace fileprovider
