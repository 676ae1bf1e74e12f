// The global shortcut: inert without X, grabbed on an X server, refused
// when another client holds the combination.
#include <gtest/gtest.h>

#include "Platform/Desktop/GlobalShortcut.h"
#include "TestSupport.h"

namespace desktop {
namespace {

constexpr uint32_t keyJ = 'j';

TEST(GlobalShortcutTests, WithoutAnXServerItIsInert) {
    testing::ScopedEnvironment noDisplay("DISPLAY", std::nullopt);
    GlobalShortcut shortcut(keyJ, GlobalShortcut::option | GlobalShortcut::command);
    EXPECT_FALSE(shortcut.isRegistered());
    EXPECT_EQ(shortcut.registrationError(), "no X display");

    testing::ScopedEnvironment badDisplay("DISPLAY", ":4242");
    GlobalShortcut unreachable(keyJ, GlobalShortcut::option | GlobalShortcut::command);
    EXPECT_FALSE(unreachable.isRegistered());
    EXPECT_EQ(unreachable.registrationError(), "cannot connect to the X display");
}

TEST(GlobalShortcutTests, OnAnXServerTheCombinationIsGrabbedOnce) {
    testing::VirtualDisplay x;
    if (x.display().empty()) GTEST_SKIP() << "Xvfb is not installed";
    testing::ScopedEnvironment display("DISPLAY", x.display());

    GlobalShortcut shortcut(keyJ, GlobalShortcut::option | GlobalShortcut::command);
    ASSERT_TRUE(shortcut.isRegistered()) << shortcut.registrationError();
    // Another client cannot take the same combination.
    GlobalShortcut second(keyJ, GlobalShortcut::option | GlobalShortcut::command);
    EXPECT_FALSE(second.isRegistered());
    EXPECT_EQ(second.registrationError(), "the shortcut is already taken by another application");
    // Another combination is free.
    GlobalShortcut other(keyJ, GlobalShortcut::control | GlobalShortcut::command);
    EXPECT_TRUE(other.isRegistered()) << other.registrationError();

    // A press without handler does nothing; with one, the handler runs on
    // the main queue.
    shortcut.keyDown();
    int presses = 0;
    shortcut.setKeyDownHandler([&] { ++presses; });
    shortcut.keyDown();
    EXPECT_EQ(presses, 0);
    ASSERT_TRUE(testing::runUntil([&] { return presses == 1; }));
}

}  // namespace
}  // namespace desktop
