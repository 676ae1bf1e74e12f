// The picker that offers the ways of sharing some text: a menu shown at a
// control, whose services hand the text on through the workspace (the
// desktop's default applications): "Email" opens a new message with the
// text (a mailto: address), "Open in Browser" opens an item that is an
// http or https address.
//
// NOTE: tests replace the menu with `setPresenterForTesting`: the presenter
// sees the picker (its services) and the control it was shown at.
//
// THREAD-SAFETY: main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace desktop {

class SharingServicePicker {
public:
    // Where the menu opens, next to the control.
    enum class Edge { minX = 0, minY = 1, maxX = 2, maxY = 3 };

    struct Service {
        std::string title;
        std::function<void()> perform;  // throws when it cannot hand the items over
    };

    explicit SharingServicePicker(std::vector<std::string> items);

    const std::vector<std::string>& items() const { return items_; }
    std::vector<Service> services() const;
    // Shows the menu at `control` and returns once the user chose a service
    // or dismissed it; a service that fails is dropped silently.
    void show(QWidget* control, Edge edge) const;

    using Presenter = std::function<void(const SharingServicePicker&, QWidget*)>;
    static void setPresenterForTesting(Presenter presenter);

private:
    std::vector<std::string> items_;
};

}  // namespace desktop
