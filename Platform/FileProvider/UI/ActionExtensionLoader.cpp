/*
 * Turns a plug-in path into a view controller: opens the library, finds the factory symbol and
 * calls it with this side's contract version. A failure at any of these steps becomes a
 * providerNotFound error with its own message.
 */
#include "Platform/FileProvider/UI/ActionExtensionLoader.h"

#include <dlfcn.h>

#include "Platform/FileProvider/Framework/FileProviderError.h"

namespace fileprovider {
namespace {

foundation::Error providerNotFound(const std::string& why) {
    return foundation::Error(foundation::NSFileProviderErrorDomain, kErrorProviderNotFound,
                             foundation::localizedUserInfo(why));
}

}  // namespace

std::shared_ptr<ActionExtensionViewController> ActionExtensionLoader::makeViewController(
    const std::filesystem::path& plugin) {
    // dlopen looks up a name without a slash in the library search path, so a bare "sheet.so"
    // becomes "./sheet.so" and is taken from the current directory.
    const std::filesystem::path file = plugin.has_parent_path() ? plugin : std::filesystem::path(".") / plugin;
    ::dlerror();
    // The handle is not kept or closed: the controller's code and its deleter live in the library
    // and must stay mapped.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* message = ::dlerror();
        throw providerNotFound("Cannot load the action extension " + file.string() + ": " +
                               (message ? message : "unknown error"));
    }
    void* symbol = ::dlsym(handle, kActionExtensionFactorySymbol);
    if (!symbol) {
        throw providerNotFound("The action extension " + file.string() + " has no " + kActionExtensionFactorySymbol);
    }
    const auto factory = reinterpret_cast<ActionExtensionFactory>(symbol);
    ActionExtensionFactoryContext context;
    std::shared_ptr<ActionExtensionViewController> controller;
    const int status = factory(&context, &controller);
    if (status == kActionFactoryContractMismatch) {
        throw providerNotFound("The action extension " + file.string() + " was built for another version of the system");
    }
    // Covers kActionFactoryFailed, other non-zero answers, and a 0 that came with no controller.
    if (status != 0 || !controller) {
        throw providerNotFound("The action extension " + file.string() + " could not be created");
    }
    return controller;
}

}  // namespace fileprovider
