// The pasteboard and the workspace against stand-ins of the desktop's
// programs: shell scripts named wl-copy, xclip, xsel and xdg-open in a
// private folder, which write down the arguments and the input they got.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Platform/Desktop/DesktopError.h"
#include "Platform/Desktop/ExternalProgram.h"
#include "Platform/Desktop/Pasteboard.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/Foundation/Tests/DataTestSupport.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using foundation::testing::TemporaryDirectory;

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, so
// wait for the file first if its writer may still be running.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits (generously: the machine may be loaded) for a file to appear.
bool waitForFile(const std::filesystem::path& path) {
    // The steady clock keeps the deadline right even if the system time is changed during the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A folder of stand-in programs; each writes its arguments (one a line) to
// NAME.args and its input to NAME.input in the folder, then runs `tail`.
class FakePrograms {
public:
    // The script reads its input to the end, writes both records under temporary names and then
    // renames them, so a reader never sees half a file. The input is renamed before the arguments:
    // once NAME.args exists, NAME.input is there as well. Adding a name again overwrites its
    // script.
    void add(const std::string& name, const std::string& tail = "exit 0") const {
        const auto script = folder_.path() / name;
        const auto base = (folder_.path() / name).string();
        // The temporary stream is closed at the end of the statement. That matters because Linux
        // refuses to execute a file that is still open for writing.
        std::ofstream(script) << "#!/bin/sh\n"
                              << "cat > '" << base << ".input.tmp'\n"
                              << "printf '%s\\n' \"$@\" > '" << base << ".args.tmp'\n"
                              << "mv '" << base << ".input.tmp' '" << base << ".input'\n"
                              << "mv '" << base << ".args.tmp' '" << base << ".args'\n"
                              << tail << "\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    std::string path() const { return folder_.path().string(); }
    std::filesystem::path file(const std::string& name) const { return folder_.path() / name; }
    // Holds the arguments of the latest run, one a line, so an empty argument appears as an empty
    // line.
    std::string arguments(const std::string& name) const { return readFile(file(name + ".args")); }
    std::string input(const std::string& name) const { return readFile(file(name + ".input")); }

private:
    TemporaryDirectory folder_;
};

// Compares domain and code exactly but only looks for a part of the description, so the rest of
// the text may vary with paths and system messages. An exception of another type is not caught
// here and fails the test through gtest.
void expectDesktopError(const std::function<void()>& call, std::int64_t code, const std::string& describing) {
    try {
        call();
        ADD_FAILURE() << "no error";
    } catch (const foundation::Error& error) {
        EXPECT_EQ(error.domain(), DesktopErrorDomain);
        EXPECT_EQ(error.code(), code);
        EXPECT_NE(error.localizedDescription().find(describing), std::string::npos) << error.localizedDescription();
    }
}

TEST(ExternalProgram, FindsOnlyExecutableFilesInTheSearchPath) {
    FakePrograms programs;
    programs.add("tool");
    std::ofstream(programs.file("plain")) << "not executable";
    // A folder normally has its execute bits set, so checking the permission alone would accept
    // it; the search must also ask for a file.
    std::filesystem::create_directory(programs.file("folder"));
    // The search has to get past a folder that does not exist and an empty element before it
    // reaches the third one, where the tool is.
    const std::string path = "/nonexistent::" + programs.path();
    EXPECT_EQ(findProgram("tool", path), programs.file("tool"));
    EXPECT_EQ(findProgram("plain", path), std::nullopt);
    EXPECT_EQ(findProgram("folder", path), std::nullopt);
    EXPECT_EQ(findProgram("missing", path), std::nullopt);
    EXPECT_EQ(findProgram("../tool", path), std::nullopt);
    EXPECT_EQ(findProgram("", path), std::nullopt);
}

TEST(ExternalProgram, RunsWithAnArgumentVectorAndNoneOfOurDescriptors) {
    FakePrograms programs;
    // A descriptor this process leaves open across exec must not reach the
    // program.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    // $$ is the process id of the script's shell, so the test looks into the program's own
    // descriptor table. If the number is open there, the script ends with status 3 and says so on
    // standard error, which the check of the exit status prints.
    programs.add("tool", "[ -e /proc/$$/fd/" + std::to_string(leaky) +
                             " ] && echo leaked >&2 && exit 3\necho 'some output'\nexit 0");
    // If a shell ever read this argument, the first part would create a file named pwned in the
    // current folder; the last check of the test looks for it.
    const std::string tricky = "$(touch pwned); `id` 'quoted' \"double\" \\ ; | & > x";
    const auto result = runProgram(programs.file("tool"), {tricky, "", "second"}, "in\nput", 60s);
    ::close(leaky);
    EXPECT_EQ(result.exitStatus, 0) << result.errorOutput;
    // Three lines are expected: the tricky text, an empty line for the empty argument, and second.
    // An argument that was dropped or split would change them.
    EXPECT_EQ(programs.arguments("tool"), tricky + "\n\nsecond\n");
    EXPECT_EQ(programs.input("tool"), "in\nput");
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(ExternalProgram, ReportsFailureAndDoesNotWaitForWhatTheProgramLeavesBehind) {
    FakePrograms programs;
    // The shell joins three quoted pieces into Can't. echo adds a line break, which errorOutput no
    // longer has.
    programs.add("failing", "echo 'Error: Can'\"'\"'t open display' >&2\nexit 4");
    const auto failed = runProgram(programs.file("failing"), {}, "", 60s);
    EXPECT_EQ(failed.exitStatus, 4);
    EXPECT_EQ(failed.errorOutput, "Error: Can't open display");

    // A clipboard tool serves the selection from a child it leaves running,
    // holding our standard error: the call ends with the tool itself.
    programs.add("serving", "sleep 20 &\nexit 0");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runProgram(programs.file("serving"), {}, "", 120s).exitStatus, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100s);

    // exec puts sleep in the place of the shell, so the process that was started is itself the one
    // still running when the 300 ms are over.
    programs.add("hanging", "exec sleep 300");
    const auto hung = runProgram(programs.file("hanging"), {}, "", 300ms);
    // A real exit status is never negative, so -1 can stand for a program that did not finish in
    // time.
    EXPECT_EQ(hung.exitStatus, -1);

    // A program that cannot be started is reported by an exception, unlike one that runs and
    // fails, which returns its exit status.
    expectDesktopError([&] { runProgram(programs.file("missing"), {}, "", 60s); }, kDesktopToolNotStarted,
                       "missing");
}

TEST(ClipboardToolPasteboardBackend, ChoosesTheToolTheSessionOffers) {
    FakePrograms all;
    for (const char* name : {"wl-copy", "xclip", "xsel"}) all.add(name);
    FakePrograms xselOnly;
    xselOnly.add("xsel");
    struct Case {
        DesktopSession session;
        bool clearing;
        std::string program;
        std::vector<std::string> arguments;
    };
    // Wayland comes first when both displays are set, and xclip comes before xsel on X11. The
    // xclip call is the same for setting and clearing, while wl-copy and xsel have an argument of
    // their own for clearing.
    const std::vector<Case> cases = {
        {{"wayland-0", ":0", all.path()}, false, "wl-copy", {"--type", "text/plain;charset=utf-8"}},
        {{"wayland-0", "", all.path()}, true, "wl-copy", {"--clear"}},
        {{"", ":0", all.path()}, false, "xclip", {"-selection", "clipboard", "-in"}},
        {{"", ":0", all.path()}, true, "xclip", {"-selection", "clipboard", "-in"}},
        // Wayland without wl-copy, with X11 beside it.
        {{"wayland-0", ":0", xselOnly.path()}, false, "xsel", {"--clipboard", "--input"}},
        {{"", ":0", xselOnly.path()}, true, "xsel", {"--clipboard", "--clear"}},
    };
    for (const auto& c : cases) {
        const auto call = ClipboardToolPasteboardBackend(c.session).invocation(c.clearing);
        // Only the file name is compared, because the folder is a temporary one that the case does
        // not repeat.
        EXPECT_EQ(call.program.filename(), c.program) << c.session.waylandDisplay << c.session.x11Display;
        EXPECT_EQ(call.arguments, c.arguments) << c.program;
    }
}

TEST(ClipboardToolPasteboardBackend, SaysClearlyWhenThereIsNoClipboard) {
    FakePrograms onlyWayland;
    onlyWayland.add("wl-copy");
    // Both calls give the same error code, so the description has to tell the user which is
    // missing. Here the tool exists but the session has no display.
    expectDesktopError([&] { ClipboardToolPasteboardBackend({"", "", onlyWayland.path()}).setString("x"); },
                       kDesktopToolUnavailable, "no display");
    // Here there is an X11 display, but the only tool installed speaks Wayland, so the text names
    // what to install.
    expectDesktopError([&] { ClipboardToolPasteboardBackend({"", ":0", onlyWayland.path()}).setString("x"); },
                       kDesktopToolUnavailable, "install wl-clipboard");
}

TEST(ClipboardToolPasteboardBackend, HandsTheTextOnStandardInputAndReportsTheToolsFailure) {
    FakePrograms programs;
    programs.add("wl-copy");
    ClipboardToolPasteboardBackend backend({"wayland-0", "", programs.path()});
    // The percent escape and the $(id) would change if the text were decoded or passed through a
    // shell on its way.
    const std::string link = "https://example.com/f/a%20b?x=$(id)";
    backend.setString(link);
    // The file is read at once, without waitForFile: setString returns only after the tool has
    // ended, which is also how it can report the tool's failure.
    EXPECT_EQ(programs.input("wl-copy"), link);
    EXPECT_EQ(programs.arguments("wl-copy"), "--type\ntext/plain;charset=utf-8\n");
    backend.clearContents();
    EXPECT_EQ(programs.arguments("wl-copy"), "--clear\n");

    // The new script replaces the old one under the same path, so the existing backend runs it.
    // The error must join the tool's name, its exit status and what it wrote to standard error.
    programs.add("wl-copy", "echo 'Failed to connect to a Wayland server' >&2\nexit 1");
    expectDesktopError([&] { backend.setString(link); }, kDesktopToolFailed,
                       "wl-copy could not write to the clipboard (exit status 1): Failed to connect");
}

TEST(Pasteboard, RecordsInOrderAndIntoItsJournal) {
    TemporaryDirectory folder;
    const auto journal = folder.path() / "journal";
    auto recording = std::make_shared<RecordingPasteboardBackend>(journal);
    Pasteboard pasteboard(recording);
    EXPECT_EQ(recording->contents(), std::nullopt);
    pasteboard.setString("earlier");
    pasteboard.clearContents();
    // After clearing, contents is nullopt as before the first write, not an empty string, so a
    // cleared pasteboard differs from one set to "".
    EXPECT_EQ(recording->contents(), std::nullopt);
    pasteboard.setString("line\none \"quoted\"");
    EXPECT_EQ(recording->contents(), "line\none \"quoted\"");
    using Kind = RecordingPasteboardBackend::Operation::Kind;
    // Clearing keeps its place in the order of operations, with an empty string as its text; the
    // journal below leaves the string key out instead.
    const std::vector<RecordingPasteboardBackend::Operation> expected = {
        {Kind::setString, "earlier"}, {Kind::clearContents, ""}, {Kind::setString, "line\none \"quoted\""}};
    EXPECT_EQ(recording->operations(), expected);
    // One JSON object stands on each line. The line break inside the text is written as an escape,
    // so the journal can still be read line by line.
    EXPECT_EQ(readFile(journal),
              "{\"pasteboard\":\"setString\",\"string\":\"earlier\"}\n"
              "{\"pasteboard\":\"clearContents\"}\n"
              "{\"pasteboard\":\"setString\",\"string\":\"line\\none \\\"quoted\\\"\"}\n");

    // setBackend hands back the backend it replaces, so a caller can put it in place again later.
    auto replaced = pasteboard.setBackend(std::make_shared<RecordingPasteboardBackend>());
    EXPECT_EQ(replaced, recording);
    EXPECT_THROW(pasteboard.setBackend(nullptr), std::invalid_argument);
    EXPECT_THROW(Pasteboard(nullptr), std::invalid_argument);
}

TEST(Workspace, OpensThroughXdgOpenDetachedWithTheURLAsItsOneArgument) {
    FakePrograms programs;
    programs.add("xdg-open");
    XdgOpenWorkspaceBackend backend(programs.path());
    // The ampersand, the quotes and the $(id) would split or change the address if a shell saw it.
    const foundation::URL url("https://example.com/f/a%20b?x=$(id)&y='z'");
    backend.open(url);
    // open does not wait for xdg-open, so the record may appear later. The arguments file is
    // renamed last, so the input can be read safely after this too.
    ASSERT_TRUE(waitForFile(programs.file("xdg-open.args")));
    EXPECT_EQ(programs.arguments("xdg-open"), url.absoluteString() + "\n");
    // The script gets past its cat only when standard input ends, so the detached program must
    // have been given an empty input, not ours.
    EXPECT_EQ(programs.input("xdg-open"), "");
    // Nothing is left for us to reap: xdg-open is not our child.
    int status = 0;
    // With WNOHANG, 0 would mean a child still running and a positive number one that had ended
    // unreaped. Only -1 with ECHILD says that this process has no children.
    const pid_t waited = ::waitpid(-1, &status, WNOHANG);
    // errno is saved at once because the checks that follow may call functions that change it.
    const int error = errno;
    EXPECT_EQ(waited, -1);
    EXPECT_EQ(error, ECHILD);
}

TEST(Workspace, SaysClearlyWhenItCannotOpen) {
    FakePrograms none;
    expectDesktopError([&] { XdgOpenWorkspaceBackend(none.path()).open(foundation::URL("https://example.com")); },
                       kDesktopToolUnavailable, "xdg-open is not available");
    // Found, but not something the system can execute.
    std::ofstream(none.file("xdg-open")) << "\x7f" "ELF garbage";
    // The execute bits let the search find the file, so the failure comes only when the system
    // tries to run it. That is why the code is kDesktopToolNotStarted and not
    // kDesktopToolUnavailable.
    std::filesystem::permissions(none.file("xdg-open"), std::filesystem::perms::owner_all);
    // Although the program is started detached, a failed start must still come back to the caller
    // as an error.
    expectDesktopError([&] { XdgOpenWorkspaceBackend(none.path()).open(foundation::URL("https://example.com")); },
                       kDesktopToolNotStarted, "Could not start");
}

// The process's general pasteboard and shared workspace record into the
// file the environment names, and reach no desktop.  (Each test runs in a
// process of its own, so this is their first use.)
TEST(Workspace, SharedInstancesRecordIntoTheJournalTheEnvironmentNames) {
    TemporaryDirectory folder;
    const auto journal = folder.path() / "journal";
    // The variables must be set before the first call of general() or shared(), since that is when
    // the shared instances choose their backends.
    foundation::testing::ScopedEnvironment recording(kRecordingFileVariable, journal.string());
    foundation::testing::ScopedEnvironment noDisplay("DISPLAY", std::nullopt);
    foundation::testing::ScopedEnvironment noWayland("WAYLAND_DISPLAY", std::nullopt);
    Pasteboard::general().clearContents();
    Pasteboard::general().setString("https://example.com/f/0");
    Workspace::shared().open(foundation::URL("https://example.com/f/0"));
    // Both instances append to the same file, so the lines keep the order of calls across them,
    // and the first key tells which one wrote each line.
    EXPECT_EQ(readFile(journal),
              "{\"pasteboard\":\"clearContents\"}\n"
              "{\"pasteboard\":\"setString\",\"string\":\"https://example.com/f/0\"}\n"
              "{\"workspace\":\"open\",\"url\":\"https://example.com/f/0\"}\n");

    // Without a path this backend records in memory only.
    auto memory = std::make_shared<RecordingWorkspaceBackend>();
    Workspace::shared().setBackend(memory);
    Workspace::shared().open(foundation::URL("https://example.com/f/1"));
    // Only the second address is listed: the first went to the backend that was replaced.
    EXPECT_EQ(memory->openedURLs(), std::vector<std::string>{"https://example.com/f/1"});
}

}  // namespace
}  // namespace desktop
