// The file-provider UI action extension as the extension sees it: its
// principal view controller, the context of the request it serves, and the
// plug-in factory contract.
//
// The system shows an action extension in a UI process of its own when a
// domain needs the user (its extension refused with notAuthenticated) or
// when the user chose one of the domain's actions.  The process loads the
// plug-in, makes its view controller through the factory, gives it the
// request's context, shows its view in a window and calls `prepare(...)`.
// The extension ends the request through its context: `completeRequest()`
// or `cancelRequest(error)`; closing the window ends it too (dismissed).
//
// A plug-in exports one C symbol, `fileprovider_action_extension_create`
// (kActionExtensionFactorySymbol): define it with
//
//   FILEPROVIDER_ACTION_EXTENSION_FACTORY(orvane::ActionViewController)
//
// where the type derives from `ActionExtensionViewController` and has a
// default constructor, and link the plug-in with
// `orvane_plugin_exports(target ActionExtensionExports.map)`.  The factory
// answers 0, kActionFactoryContractMismatch or kActionFactoryFailed.
//
// NOTE: the plug-in has its own copies of the static libraries it links;
// only this header's virtual interfaces and Qt's widgets cross between it
// and the process.
//
// THREAD-SAFETY: main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Desktop/Window.h"
#include "Platform/Foundation/Error.h"

namespace fileprovider {

inline constexpr int kActionExtensionContractVersion = 1;
inline constexpr const char* kActionExtensionFactorySymbol = "fileprovider_action_extension_create";
inline constexpr int kActionFactoryContractMismatch = 1;
inline constexpr int kActionFactoryFailed = 2;

// The request an action extension serves.
class ActionExtensionContext {
public:
    virtual ~ActionExtensionContext() = default;
    // The domain the request is for; none for the default domain.
    virtual std::optional<std::string> domainIdentifier() const = 0;
    // Ends the request as done.
    virtual void completeRequest() = 0;
    // Ends the request with `error` (the user-cancelled error of the Cocoa
    // domain when the user cancelled).
    virtual void cancelRequest(const foundation::Error& error) = 0;
};

// The principal class of an action extension.
class ActionExtensionViewController : public desktop::ViewController {
public:
    // The view is an empty widget until the extension fills it.
    ActionExtensionViewController();
    ~ActionExtensionViewController() override;

    // Set by the system before any prepare call.
    void setExtensionContext(std::shared_ptr<ActionExtensionContext> context) { context_ = std::move(context); }
    ActionExtensionContext* extensionContext() const { return context_.get(); }

    // The domain needs the user: `error` is what its extension answered.
    virtual void prepareForError(const foundation::Error& error);
    // The user chose the action `actionIdentifier` on the items.  By default
    // the request ends as unsupported.
    virtual void prepareForAction(const std::string& actionIdentifier, const std::vector<std::string>& itemIdentifiers);

    // Child controllers, kept as long as this one; their views live in this
    // one's view tree.
    void addChildViewController(std::shared_ptr<desktop::ViewController> child);
    const std::vector<std::shared_ptr<desktop::ViewController>>& childViewControllers() const { return children_; }

private:
    std::shared_ptr<ActionExtensionContext> context_;
    std::vector<std::shared_ptr<desktop::ViewController>> children_;
};

struct ActionExtensionFactoryContext {
    int contractVersion = kActionExtensionContractVersion;
};

extern "C" {
using ActionExtensionFactory = int (*)(const ActionExtensionFactoryContext* context,
                                       std::shared_ptr<ActionExtensionViewController>* out);
}

namespace detail {

template <typename ControllerType>
int createActionExtension(const ActionExtensionFactoryContext* context,
                          std::shared_ptr<ActionExtensionViewController>* out) {
    if (!context || !out || context->contractVersion != kActionExtensionContractVersion) {
        return kActionFactoryContractMismatch;
    }
    try {
        *out = std::make_shared<ControllerType>();
        return 0;
    } catch (...) {
        return kActionFactoryFailed;
    }
}

}  // namespace detail
}  // namespace fileprovider

#define FILEPROVIDER_ACTION_EXTENSION_FACTORY(ControllerType)                                          \
    extern "C" __attribute__((visibility("default"))) int fileprovider_action_extension_create(       \
        const ::fileprovider::ActionExtensionFactoryContext* context,                                  \
        std::shared_ptr<::fileprovider::ActionExtensionViewController>* out) {                         \
        return ::fileprovider::detail::createActionExtension<ControllerType>(context, out);            \
    }
