// Loads an extension plug-in and finds its factory (see
// Framework/ExtensionFactory.h).
//
// The library is opened with RTLD_NOW | RTLD_LOCAL, so that every symbol it
// needs is bound at once (a plug-in built against other sources fails here,
// not at its first call) and none of its symbols leaks into the process.
// It is never closed: objects it made may outlive any owner we could give the
// handle to.
//
// THREAD-SAFETY: `loadFactory` may be called from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "Platform/FileProvider/Framework/ExtensionFactory.h"

namespace fileprovider {

class PluginLoader {
public:
    // The factory of the plug-in at `path`.  Throws a foundation::Error of
    // the file-provider domain, providerNotFound, whose description says why
    // (the loader's message, or the missing symbol).
    static ExtensionFactory loadFactory(const std::filesystem::path& path);

    // Loads the plug-in and creates its extension for `context`; throws
    // providerNotFound when loading fails or the factory refuses.
    static std::shared_ptr<ReplicatedExtension> createExtension(const std::filesystem::path& path,
                                                                const ExtensionContext& context);

    // The plug-in `fileName` beside the running program (where it is
    // installed together with it), else `built` (where the build put it).
    static std::filesystem::path besideProgram(const std::string& fileName, const std::filesystem::path& built);
};

}  // namespace fileprovider
