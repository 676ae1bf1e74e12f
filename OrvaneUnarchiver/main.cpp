// orvane-unarchiver: the archive extraction service.  Started by a client of
// the same installation through its XPC connection; serves that connection
// and ends once it has ended and no extraction runs.
#include <exception>
#include <iostream>
#include <memory>

#include "OrvaneUnarchiver/Sources/ServiceDelegate.h"
#include "Platform/Foundation/XPC/XPCListener.h"

int main() {
    // Kept for the process's life.
    static const auto delegate = std::make_shared<orvane::ServiceDelegate>();
    std::shared_ptr<foundation::XPCListener> listener;
    try {
        listener = foundation::XPCListener::service();
    } catch (const std::exception& e) {
        std::cerr << "orvane-unarchiver: " << e.what() << "\n";
        return 2;
    }
    listener->setDelegate(delegate);
    listener->resume();
    listener->run();
    return 0;
}
