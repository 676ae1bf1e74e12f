#include "Platform/Desktop/LoginItem.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace desktop {
namespace fs = std::filesystem;

LoginItem::LoginItem(std::string identifier, fs::path configFolder)
    : identifier_(std::move(identifier)), configFolder_(std::move(configFolder)) {
    if (identifier_.empty() || identifier_.find('/') != std::string::npos || identifier_ == "." || identifier_ == "..") {
        throw std::invalid_argument("invalid login item identifier");
    }
}

fs::path LoginItem::userConfigFolder() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') return config;
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / ".config";
}

fs::path LoginItem::entryPath() const { return configFolder_ / "autostart" / (identifier_ + ".desktop"); }

LoginItem::Status LoginItem::status() const {
    std::ifstream in(entryPath());
    if (!in) return Status::notRegistered;
    bool inEntry = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return Status::disabled;
    }
    return Status::enabled;
}

void LoginItem::registerItem(const std::string& desktopEntry) const {
    const fs::path path = entryPath();
    fs::create_directories(path.parent_path());
    const fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".partial");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << desktopEntry;
        out.flush();
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw fs::filesystem_error("cannot write the autostart entry", path,
                                       std::make_error_code(std::errc::io_error));
        }
    }
    fs::rename(temporary, path);
}

void LoginItem::unregisterItem() const {
    std::error_code ec;
    fs::remove(entryPath(), ec);
    if (ec) throw fs::filesystem_error("cannot remove the autostart entry", entryPath(), ec);
}

}  // namespace desktop
