/*
 * Opens an extension's shared library, looks up its factory function by a fixed symbol name and
 * calls it to make the extension. createExtension() builds on loadFactory(), and both report
 * failure as the same provider-not-found error with a text that tells the cases apart.
 * besideProgram() is a separate helper that picks the path to load.
 */
#include "Platform/FileProvider/System/PluginLoader.h"

#include <dlfcn.h>

#include <string>

#include "Platform/FileProvider/Framework/FileProviderError.h"

namespace fileprovider {
namespace {

foundation::Error providerNotFound(const std::string& why) {
    return foundation::Error(foundation::NSFileProviderErrorDomain, kErrorProviderNotFound,
                             foundation::localizedUserInfo(why));
}

}  // namespace

ExtensionFactory PluginLoader::loadFactory(const std::filesystem::path& path) {
    // dlopen searches the library path for a bare name; a plug-in is always
    // named by its file.
    const std::filesystem::path file = path.has_parent_path() ? path : std::filesystem::path(".") / path;
    ::dlerror();
    // The loader's error text is cleared just before, so the message read after a failure belongs
    // to this call.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* message = ::dlerror();
        throw providerNotFound("Cannot load the extension " + file.string() + ": " +
                               (message ? message : "unknown error"));
    }
    void* symbol = ::dlsym(handle, kExtensionFactorySymbol);
    if (!symbol) {
        throw providerNotFound("The extension " + file.string() + " has no " + kExtensionFactorySymbol);
    }
    return reinterpret_cast<ExtensionFactory>(symbol);
}

std::shared_ptr<ReplicatedExtension> PluginLoader::createExtension(const std::filesystem::path& path,
                                                                   const ExtensionContext& context) {
    ExtensionFactory factory = loadFactory(path);
    std::shared_ptr<ReplicatedExtension> extension;
    // The factory answers in two ways, a status and the pointer it fills in. A zero status with an
    // empty pointer is treated as a failure below.
    const int status = factory(&context, &extension);
    if (status == kFactoryContractMismatch) {
        throw providerNotFound("The extension " + path.string() + " was built for another version of the system");
    }
    if (status != 0 || !extension) {
        throw providerNotFound("The extension " + path.string() + " could not be created");
    }
    return extension;
}

// Finds the program's folder through the Linux link /proc/self/exe. When the link cannot be read
// or no such file lies there, the built path is returned without a check that it exists.
std::filesystem::path PluginLoader::besideProgram(const std::string& fileName, const std::filesystem::path& built) {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const auto beside = self.parent_path() / fileName;
        if (std::filesystem::exists(beside, error)) return beside;
    }
    return built;
}

}  // namespace fileprovider
