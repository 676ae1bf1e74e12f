/*
 * Tests loading an extension from a shared library and talking to it through the host. The loader
 * finds the factory by its symbol, the factory checks the contract version and makes the
 * extension, and the host then turns the extension's answers into return values or thrown errors.
 * The tests that create an extension use the test plug-in, whose item names reveal which system it
 * reaches.
 */
#include <gtest/gtest.h>

#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/FileProvider/System/ExtensionHost.h"
#include "Platform/FileProvider/System/PluginLoader.h"
#include "TestSupport.h"

namespace fileprovider {
namespace {

// The body must throw providerNotFound with the given text in its description. An error of another
// type is not caught here and fails the calling test.
void expectProviderNotFound(const std::function<void()>& body, const std::string& mentioning) {
    try {
        body();
        ADD_FAILURE() << "no error";
    } catch (const foundation::Error& error) {
        EXPECT_TRUE(error.is(foundation::NSFileProviderErrorDomain, kErrorProviderNotFound));
        EXPECT_NE(error.localizedDescription().find(mentioning), std::string::npos) << error.localizedDescription();
    }
}

TEST(PluginLoaderTest, LoadFailuresAreProviderNotFoundWithTheReason) {
    // Two stages of loading: the first path does not exist, so the error names the path; the
    // second is rejected for lacking the factory, so the error names the symbol.
    expectProviderNotFound([] { PluginLoader::loadFactory("/nonexistent/libNothing.so"); }, "/nonexistent/libNothing.so");
    expectProviderNotFound([] { PluginLoader::loadFactory(TEST_NOT_A_PLUGIN_PATH); }, kExtensionFactorySymbol);
}

TEST(PluginLoaderTest, AFactoryRefusesAContextOfAnotherVersion) {
    testing::PrivateDataHome home;
    // One above the supported version, so the factory must return its mismatch code and leave the
    // extension null. createExtension turns the same refusal into a thrown error that mentions the
    // version.
    ExtensionContext context{kExtensionContractVersion + 1, Domain("host", "Orvane"), nullptr};
    std::shared_ptr<ReplicatedExtension> extension;
    EXPECT_EQ(PluginLoader::loadFactory(TEST_PLUGIN_PATH)(&context, &extension), kFactoryContractMismatch);
    EXPECT_EQ(extension, nullptr);
    expectProviderNotFound([&] { PluginLoader::createExtension(TEST_PLUGIN_PATH, context); }, "version");
}

TEST(ExtensionHostTest, ThePluginReachesTheSystemThroughItsOwnManager) {
    testing::PrivateDataHome home;
    ExtensionHost host(Domain("host", "Orvane"), TEST_PLUGIN_PATH);
    // The plug-in names the item after its manager's temporary directory:
    // the factory installed this host's system in the plug-in's framework.
    const auto item = host.item(ItemIdentifier("x"));
    // The empty display name does no harm, since the directory depends on the identifier.
    EXPECT_EQ(item->filename(), host.system().temporaryDirectory(Domain("host", "")).string());
}

TEST(ExtensionHostTest, ErrorsOfThePluginReachTheSystemAsErrors) {
    testing::PrivateDataHome home;
    ExtensionHost host(Domain("host", "Orvane"), TEST_PLUGIN_PATH);
    try {
        // The plug-in reports this through its completion; the host rethrows it to the caller.
        host.item(ItemIdentifier("missing"));
        ADD_FAILURE() << "no error";
    } catch (const foundation::Error& error) {
        EXPECT_TRUE(error.is(foundation::NSFileProviderErrorDomain, kErrorNoSuchItem));
    }
    // A thrown error crosses the plug-in boundary as the same type.
    EXPECT_THROW(host.extension().enumerator(ItemIdentifier::trashContainer(), Request()), foundation::Error);
}

}  // namespace
}  // namespace fileprovider
