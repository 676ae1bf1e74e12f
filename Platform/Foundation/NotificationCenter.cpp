/*
 * A thin front over a shared observer registry: adding an observer returns a token tied to that
 * registry, and posting hands the notification to it for delivery.
 */
#include "Platform/Foundation/NotificationCenter.h"

#include "Platform/Foundation/ObserverRegistry.h"

namespace foundation {

NotificationCenter::NotificationCenter() : registry_(std::make_shared<detail::ObserverRegistry>()) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    // Created on first use; the language makes this initialization safe when several threads
    // arrive at once.
    static NotificationCenter center;
    return center;
}

NotificationObserver NotificationCenter::addObserver(std::optional<std::string> name,
                                                     std::optional<std::string> object,
                                                     std::shared_ptr<SerialQueue> queue,
                                                     NotificationHandler handler) {
    // The registry is also passed its own shared pointer, since tokens refer to it weakly and so
    // do not keep it alive.
    return registry_->add(registry_, std::move(name), std::move(object), std::move(queue),
                          std::move(handler));
}

void NotificationCenter::post(const Notification& notification) { registry_->deliver(notification); }

}  // namespace foundation
