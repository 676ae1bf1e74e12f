/*
 * Sends clipboard text through a replaceable back end, which either runs a clipboard program or
 * records the request. The general pasteboard picks its back end once, from the environment, at
 * first use. The tool back end chooses a program anew for each call, feeds it the text on standard
 * input and turns a failed run into a desktop error. The recorder writes to its journal, if it has
 * one, before remembering the operation in memory.
 */
#include "Platform/Desktop/Pasteboard.h"

#include <cstdlib>

#include "Platform/Desktop/DesktopError.h"
#include "Platform/Desktop/ExternalProgram.h"
#include "Platform/Desktop/RecordingJournal.h"

namespace desktop {
namespace {

// An unset variable and an empty one both give "", since std::string must not be built from a null
// pointer.
std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::shared_ptr<PasteboardBackend> processBackend() {
    if (auto journal = processRecordingJournal()) {
        return std::make_shared<RecordingPasteboardBackend>(std::move(journal));
    }
    return std::make_shared<ClipboardToolPasteboardBackend>();
}

}  // namespace

DesktopSession DesktopSession::current() {
    return DesktopSession{environmentValue("WAYLAND_DISPLAY"), environmentValue("DISPLAY"), processSearchPath()};
}

ClipboardToolPasteboardBackend::ClipboardToolPasteboardBackend(DesktopSession session)
    : session_(std::move(session)) {}

// Wayland is tried first, but a missing wl-copy is no failure yet. With WAYLAND_DISPLAY=wayland-0,
// DISPLAY=:0 and only xsel installed, clearing gives xsel with `--clipboard --clear`. The first
// throw means no display at all, the last one a display without a program to serve it.
ClipboardToolPasteboardBackend::Invocation ClipboardToolPasteboardBackend::invocation(bool clearing) const {
    if (session_.waylandDisplay.empty() && session_.x11Display.empty()) {
        throw desktopError(kDesktopToolUnavailable,
                           "There is no clipboard to copy to: the session has no display "
                           "(neither WAYLAND_DISPLAY nor DISPLAY is set).");
    }
    if (!session_.waylandDisplay.empty()) {
        if (auto program = findProgram("wl-copy", session_.searchPath)) {
            if (clearing) return {*program, {"--clear"}};
            return {*program, {"--type", "text/plain;charset=utf-8"}};
        }
    }
    if (!session_.x11Display.empty()) {
        // xclip empties the clipboard by taking it with no text.
        if (auto program = findProgram("xclip", session_.searchPath)) {
            // The same arguments serve both cases because `clearContents` passes empty input.
            return {*program, {"-selection", "clipboard", "-in"}};
        }
        if (auto program = findProgram("xsel", session_.searchPath)) {
            if (clearing) return {*program, {"--clipboard", "--clear"}};
            return {*program, {"--clipboard", "--input"}};
        }
    }
    throw desktopError(kDesktopToolUnavailable,
                       "No clipboard program is available: install wl-clipboard (for Wayland), "
                       "or xclip or xsel (for X11).");
}

// Exit status 0 is the only success. Otherwise the message is built in parts: xsel ending with 1
// while setting text gives "xsel could not write to the clipboard (exit status 1)", followed by
// its error output if there was some. A negative status stands for a program that gave no exit
// status of its own.
void ClipboardToolPasteboardBackend::run(bool clearing, std::string_view input) {
    const Invocation call = invocation(clearing);
    const ProgramResult result = runProgram(call.program, call.arguments, input, kToolTimeout);
    if (result.exitStatus == 0) return;
    std::string description = call.program.filename().string() + " could not " +
                              (clearing ? "empty" : "write to") + " the clipboard";
    description += result.exitStatus < 0 ? std::string(" (it did not end in time or was killed)")
                                         : " (exit status " + std::to_string(result.exitStatus) + ")";
    if (!result.errorOutput.empty()) description += ": " + result.errorOutput;
    throw desktopError(kDesktopToolFailed, description);
}

void ClipboardToolPasteboardBackend::clearContents() { run(true, ""); }

void ClipboardToolPasteboardBackend::setString(const std::string& string) { run(false, string); }

RecordingPasteboardBackend::RecordingPasteboardBackend(std::optional<std::filesystem::path> journal)
    : journal_(std::move(journal)) {}

// The journal comes first: if appending throws, the operation is not added to `operations_` and
// the caller gets the error. The mutex guards only the list, so `operations()` and `contents()`
// don't wait for file output.
void RecordingPasteboardBackend::record(Operation operation) {
    if (journal_) {
        nlohmann::ordered_json line;
        if (operation.kind == Operation::Kind::clearContents) {
            line["pasteboard"] = "clearContents";
        } else {
            line["pasteboard"] = "setString";
            line["string"] = operation.string;
        }
        appendJournalRecord(*journal_, line);
    }
    std::lock_guard lock(mutex_);
    operations_.push_back(std::move(operation));
}

void RecordingPasteboardBackend::clearContents() { record({Operation::Kind::clearContents, {}}); }

void RecordingPasteboardBackend::setString(const std::string& string) {
    record({Operation::Kind::setString, string});
}

std::vector<RecordingPasteboardBackend::Operation> RecordingPasteboardBackend::operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
}

// The last operation alone decides, because setting text replaces what was there. After
// setString("a") and clearContents() the answer is none; after setString("") it is an empty
// string, not none.
std::optional<std::string> RecordingPasteboardBackend::contents() const {
    std::lock_guard lock(mutex_);
    if (operations_.empty() || operations_.back().kind == Operation::Kind::clearContents) return std::nullopt;
    return operations_.back().string;
}

Pasteboard::Pasteboard(std::shared_ptr<PasteboardBackend> backend) : backend_(std::move(backend)) {}

Pasteboard& Pasteboard::general() {
    // A function-local static is initialized once even when threads race here, so later changes to
    // the environment don't change the back end.
    static Pasteboard pasteboard(processBackend());
    return pasteboard;
}

void Pasteboard::clearContents() { backend_.get()->clearContents(); }

void Pasteboard::setString(const std::string& string) { backend_.get()->setString(string); }

std::shared_ptr<PasteboardBackend> Pasteboard::setBackend(std::shared_ptr<PasteboardBackend> backend) {
    return backend_.replace(std::move(backend));
}

}  // namespace desktop
