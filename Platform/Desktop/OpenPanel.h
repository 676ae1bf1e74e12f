// The panel in which the user chooses files or folders to open.
//
// Set what may be chosen, then `runModal()` (returns `ok` or `cancel`; the
// choice is in `urls`) or `beginSheetModal(window, completion)`.
//
// NOTE: tests replace the panel with `setPresenterForTesting`: the presenter
// sees the panel's settings and answers with the response and the chosen
// paths, at once; a sheet's completion still runs later on the main queue.
//
// THREAD-SAFETY: main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace desktop {

class Window;

class OpenPanel {
public:
    enum Response : int { cancel = 0, ok = 1 };

    bool canChooseFiles = true;
    bool canChooseDirectories = false;
    bool allowsMultipleSelection = false;
    bool canCreateDirectories = false;
    std::string title;    // the panel's window title
    std::string message;  // what the panel asks for
    std::string prompt;  // the text of the confirming button
    std::optional<std::filesystem::path> directoryURL;

    // The chosen paths after `ok`.
    std::vector<std::filesystem::path> urls;

    Response runModal();
    // The panel must live until the completion has run.
    void beginSheetModal(Window* window, std::function<void(Response)> completion);

    using Presenter =
        std::function<std::pair<Response, std::vector<std::filesystem::path>>(const OpenPanel&, Window*)>;
    static void setPresenterForTesting(Presenter presenter);
};

}  // namespace desktop
