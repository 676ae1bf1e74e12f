/*
 * Keeps one process-wide map from name to icon; registering a name again replaces its icon, and a
 * lookup returns a copy or nothing.
 */
#include "Platform/Desktop/Image.h"

#include <map>

namespace desktop {
namespace {
std::map<std::string, QIcon>& images() {
    static std::map<std::string, QIcon> registry;
    return registry;
}
}  // namespace

void Image::registerNamed(const std::string& name, QIcon icon) { images()[name] = std::move(icon); }

std::optional<QIcon> Image::named(const std::string& name) {
    auto it = images().find(name);
    if (it == images().end()) {
        return std::nullopt;
    }
    return it->second;
}

}  // namespace desktop
