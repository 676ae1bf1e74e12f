// Running the desktop's own programs (clipboard tools, xdg-open) from any
// process, Qt or not.
//
// Programs are started with an argument vector and the caller's environment,
// never through a shell, so no argument is ever read as shell syntax.  The
// child gets no descriptor of ours beyond its standard input, output and
// error, its signal mask and dispositions are the defaults, and its standard
// output goes to /dev/null: nothing it prints can mix with the output of the
// process that started it.
//
// THREAD-SAFETY: every function may be called from any thread at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

// The executable file `name` in the folders of `searchPath` (a PATH value,
// folders separated by ':'), or none.  A name holding '/' is not searched.
std::optional<std::filesystem::path> findProgram(std::string_view name, std::string_view searchPath);

// The process's PATH, or the usual folders when it has none.
std::string processSearchPath();

struct ProgramResult {
    int exitStatus = -1;     // -1 when the program did not exit normally
    std::string errorOutput;  // the start of what it wrote on standard error
};

// Runs `program` with `arguments` (argv[1]...) and `input` on its standard
// input, and waits for it to end.  A program that has not ended after
// `timeout` is killed, and the result says it did not exit normally.
// Programs that leave a child of theirs behind (the clipboard tools serve the
// selection from one) are not waited for beyond their own exit.  Throws a
// desktop error (kDesktopToolNotStarted) when the program cannot be started.
ProgramResult runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         std::string_view input, std::chrono::milliseconds timeout);

// Starts `program` with `arguments` in a session of its own, detached: it is
// not our child (nothing is left to reap) and lives on after we end.  Its
// standard input, output and error are /dev/null.  Returns once the program
// has been executed; throws a desktop error (kDesktopToolNotStarted) when it
// could not be.
void launchDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace desktop
