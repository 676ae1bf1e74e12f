// Images by name, the way an application bundle offers its resources: the
// application registers each image once at start, and code asks for it by
// name.  A template image is one the desktop may recolour to suit the panel
// it is shown on (a monochrome symbol).
//
// THREAD-SAFETY: main thread only.
#pragma once

#include <QIcon>

#include <optional>
#include <string>

namespace desktop {

class Image {
public:
    static void registerNamed(const std::string& name, QIcon icon);
    // None when no image has that name.
    static std::optional<QIcon> named(const std::string& name);
};

}  // namespace desktop
