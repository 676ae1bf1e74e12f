// The general pasteboard: the desktop's clipboard, as text.
//
// `Pasteboard::general()` is the process's one pasteboard.  What it writes
// goes through a back end:
//   - `ClipboardToolPasteboardBackend` (the default) hands the text to the
//     clipboard program the session offers: wl-copy under Wayland, else xclip
//     or xsel under X11.  The text goes on the program's standard input,
//     never on its command line (where every user could read it).  When no
//     such program is installed, or the session has no display, the call
//     throws a desktop error saying so (kDesktopToolUnavailable);
//   - `RecordingPasteboardBackend` keeps what it was asked to do, for tests
//     and for dry runs, and touches no desktop.
// When the environment variable ORVANE_DESKTOP_RECORDING names a file at the
// first use of `general()`, the general pasteboard (and the shared
// workspace, Workspace.h) record into that file instead of reaching the
// desktop: one JSON object per line, {"pasteboard": "clearContents"} or
// {"pasteboard": "setString", "string": TEXT}.
//
// Nothing here needs Qt: the file provider extension uses it as it stands.
//
// THREAD-SAFETY: every member may be called from any thread at once; so may
// the back ends'.
//
// EXAMPLE USAGE:
//   auto& pasteboard = desktop::Pasteboard::general();
//   pasteboard.clearContents();
//   pasteboard.setString(url.absoluteString());   // throws when it cannot
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Desktop/BackendSlot.h"

namespace desktop {

// The environment variable that turns the process's general pasteboard and
// shared workspace into recorders (see above).
inline constexpr const char* kRecordingFileVariable = "ORVANE_DESKTOP_RECORDING";

class PasteboardBackend {
public:
    virtual ~PasteboardBackend() = default;
    // Empties the clipboard.  Throws a foundation::Error when it cannot.
    virtual void clearContents() = 0;
    // Puts `string` on the clipboard as plain text (UTF-8), in place of what
    // was there.  Throws a foundation::Error when it cannot.
    virtual void setString(const std::string& string) = 0;
};

// The desktop session a clipboard program would serve.
struct DesktopSession {
    std::string waylandDisplay;  // WAYLAND_DISPLAY, empty when none
    std::string x11Display;      // DISPLAY, empty when none
    std::string searchPath;      // where the programs are looked for (PATH)

    // This process's session.
    static DesktopSession current();
};

class ClipboardToolPasteboardBackend final : public PasteboardBackend {
public:
    static constexpr std::chrono::seconds kToolTimeout{10};

    explicit ClipboardToolPasteboardBackend(DesktopSession session = DesktopSession::current());

    void clearContents() override;
    void setString(const std::string& string) override;

    // The program and the arguments that would put text on the clipboard
    // (`clearing`: that would empty it), chosen as described at the top.
    // Throws kDesktopToolUnavailable when there is none.
    struct Invocation {
        std::filesystem::path program;
        std::vector<std::string> arguments;
    };
    Invocation invocation(bool clearing) const;

private:
    void run(bool clearing, std::string_view input);

    const DesktopSession session_;
};

// Keeps every call in order, and appends it to `journal` when one is given.
class RecordingPasteboardBackend final : public PasteboardBackend {
public:
    struct Operation {
        enum class Kind { clearContents, setString } kind;
        std::string string;  // for setString
        bool operator==(const Operation&) const = default;
    };

    explicit RecordingPasteboardBackend(std::optional<std::filesystem::path> journal = std::nullopt);

    void clearContents() override;
    void setString(const std::string& string) override;

    std::vector<Operation> operations() const;
    // What the clipboard would hold now: none when it was never written or
    // was cleared last.
    std::optional<std::string> contents() const;

private:
    void record(Operation operation);

    const std::optional<std::filesystem::path> journal_;
    mutable std::mutex mutex_;
    std::vector<Operation> operations_;
};

class Pasteboard {
public:
    explicit Pasteboard(std::shared_ptr<PasteboardBackend> backend);

    // The process's general pasteboard.
    static Pasteboard& general();

    // Empties the pasteboard.  Throws a foundation::Error when it cannot.
    void clearContents();
    // Sets `string` as the pasteboard's plain-text contents.  Throws a
    // foundation::Error when it cannot.
    void setString(const std::string& string);

    // Replaces the back end (tests); answers the one it replaced.  A back end
    // is never null (std::invalid_argument).
    std::shared_ptr<PasteboardBackend> setBackend(std::shared_ptr<PasteboardBackend> backend);

private:
    BackendSlot<PasteboardBackend> backend_;
};

}  // namespace desktop
