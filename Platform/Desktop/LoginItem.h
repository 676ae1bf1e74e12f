// Launch at login: the application's XDG autostart entry,
// `$XDG_CONFIG_HOME/autostart/<identifier>.desktop` (~/.config without
// XDG_CONFIG_HOME), which desktop sessions start at login.
//
//   desktop::LoginItem item("com.halvendor.orvane.macos");
//   item.registerItem(registration.desktopEntry());
//   item.status();   // enabled
//
// The entry is enabled while it exists and is neither hidden ("Hidden=true")
// nor switched off by the desktop's own settings
// ("X-GNOME-Autostart-enabled=false"); a user who switches it off in the
// desktop's settings sees it off here too.
//
// THREAD-SAFETY: may be called from any thread; not concurrently for one
// identifier.
#pragma once

#include <filesystem>
#include <string>

namespace desktop {

class LoginItem {
public:
    enum class Status { notRegistered, enabled, disabled };

    explicit LoginItem(std::string identifier, std::filesystem::path configFolder = userConfigFolder());

    static std::filesystem::path userConfigFolder();
    std::filesystem::path entryPath() const;

    Status status() const;
    // Writes the entry (atomically); throws std::filesystem::filesystem_error.
    void registerItem(const std::string& desktopEntry) const;
    // Removes the entry; none is no error. Throws on failure.
    void unregisterItem() const;

private:
    std::string identifier_;
    std::filesystem::path configFolder_;
};

}  // namespace desktop
