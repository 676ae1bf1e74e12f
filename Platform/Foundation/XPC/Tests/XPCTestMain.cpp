// The XPC tests' main: started by a test's connection as the service
// "test.xpc.service", it serves; otherwise it runs the tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "Platform/Foundation/XPC/Tests/XPCTestProtocols.h"

int main(int argc, char** argv) {
    const char* service = std::getenv("XPC_SERVICE_NAME");
    if (service && std::strcmp(service, xpctest::kServiceName) == 0) {
        try {
            auto listener = foundation::XPCListener::service();
            listener->setDelegate(std::make_shared<xpctest::ServiceDelegate>());
            listener->resume();
            listener->run();
            return 0;
        } catch (const std::exception& e) {
            std::cerr << "XPCTests service: " << e.what() << "\n";
            return 2;
        }
    }
    foundation::XPCServiceDirectory::registerService(xpctest::kServiceName, "XPCTests");
    foundation::XPCServiceDirectory::registerService(xpctest::kMissingServiceName, "no-such-service");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
