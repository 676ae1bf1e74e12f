// Alerts: a message, an informative text, a style and buttons, shown either
// application-modal (`runModal`, which returns the button chosen) or as a
// sheet on a window (`beginSheetModal`, which returns at once and calls its
// completion with the button chosen).
//
// The style picks the icon: critical for errors, warning, informational.
// Without buttons the alert has one, "OK".  The first button answers
// `firstButtonReturn`, the second `secondButtonReturn`, and so on.
//
// NOTE: tests replace the presentation with `setPresenterForTesting`: the
// presenter sees each alert (and the window of a sheet) and answers at
// once; a sheet's completion still runs later, on the main queue, as it
// does for a shown sheet.
//
// THREAD-SAFETY: main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace desktop {

class Window;

class Alert {
public:
    enum class Style { warning, informational, critical };
    enum Response : int {
        firstButtonReturn = 1000,
        secondButtonReturn = 1001,
        thirdButtonReturn = 1002,
    };

    std::string messageText;
    std::string informativeText;
    Style alertStyle = Style::warning;
    std::vector<std::string> buttons;

    void addButton(std::string title) { buttons.push_back(std::move(title)); }

    Response runModal() const;
    // On a null window the alert runs application-modal, then completes.
    void beginSheetModal(Window* window, std::function<void(Response)> completion) const;

    // (alert, the sheet's window or null for a modal alert) -> response.
    using Presenter = std::function<Response(const Alert&, Window*)>;
    // An empty presenter restores the real windows.
    static void setPresenterForTesting(Presenter presenter);
};

}  // namespace desktop
