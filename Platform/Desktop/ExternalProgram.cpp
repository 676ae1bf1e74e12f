/*
 * Finds programs in a search path and starts them in two ways. The waiting way spawns a child
 * whose input and error output are memory files, polls for its exit and kills it at the deadline.
 * The detached way forks twice so that the program is not our child, and learns through a
 * close-on-exec pipe whether the exec worked. Both build the argument vector before the child
 * exists and report a failed start as the same desktop error. Descriptors are held in a small
 * owning class, so they are closed on the throwing paths too.
 */
#include "Platform/Desktop/ExternalProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Platform/Desktop/DesktopError.h"

extern char** environ;

namespace desktop {
namespace {

// Bytes of error output kept; anything after them is cut off.
constexpr std::size_t kErrorOutputLimit = 4096;

// A descriptor closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The source gives up its number, otherwise both objects would close the same descriptor.
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Takes the error as a parameter because posix_spawn returns its code instead of setting errno,
// and launchDetached gets one through a pipe.
[[noreturn]] void notStarted(const std::filesystem::path& program, int error) {
    throw desktopError(kDesktopToolNotStarted,
                       "Could not start " + program.string() + ": " + std::strerror(error));
}

// An anonymous file in memory, for a child's standard input or error.
Descriptor memoryFile(const std::filesystem::path& program) {
    // Close-on-exec keeps the file from leaking into programs that other threads start meanwhile.
    // The copies made by dup2 for the child do not carry the flag.
    const int fd = ::memfd_create("desktop-program", MFD_CLOEXEC);
    if (fd < 0) notStarted(program, errno);
    return Descriptor(fd);
}

// write may accept only part of the data, so the view shrinks by what was taken until nothing is
// left.
void writeAll(int fd, std::string_view data, const std::filesystem::path& program) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            notStarted(program, errno);
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string readStart(int fd) {
    std::string text(kErrorOutputLimit, '\0');
    ssize_t got;
    do {
        // Reads at offset 0 explicitly: the child wrote through a copy of this descriptor, which
        // shares its file offset, so a plain read would begin where the child stopped.
        got = ::pread(fd, text.data(), text.size(), 0);
    } while (got < 0 && errno == EINTR);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// argv for the exec calls: program, arguments, null.  The strings stay owned
// by the caller.
std::vector<char*> argumentVector(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    // The exec functions ask for char* but do not modify the strings, so the cast is harmless.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Returns the pid once the child has ended, 0 if WNOHANG was given and it still runs, or -1 when
// there is no such child to wait for.
int waitForExit(pid_t pid, int options, int* status) {
    int result;
    do {
        result = ::waitpid(pid, status, options);
    } while (result < 0 && errno == EINTR);
    return result;
}

}  // namespace

// The first match wins. For "/usr/bin::/bin" the loop tries /usr/bin, skips the empty entry and
// then tries /bin; the entry without a following colon is the last.
std::optional<std::filesystem::path> findProgram(std::string_view name, std::string_view searchPath) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    while (true) {
        const auto colon = searchPath.find(':');
        const std::string_view folder = searchPath.substr(0, colon);
        // An empty entry is the current folder, which is never searched here.
        if (!folder.empty()) {
            const std::filesystem::path candidate = std::filesystem::path(folder) / name;
            std::error_code error;
            // Folders can carry the execute bit too, hence the test for a regular file. The error
            // code keeps an unreadable folder from throwing, so the search moves on.
            if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) return std::nullopt;
        searchPath.remove_prefix(colon + 1);
    }
}

std::string processSearchPath() {
    const char* path = std::getenv("PATH");
    // A PATH that is set but empty is returned as it is, and findProgram then finds nothing.
    return path ? path : "/usr/local/bin:/usr/bin:/bin";
}

ProgramResult runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         std::string_view input, std::chrono::milliseconds timeout) {
    // Input and error output live in memory files: the child can neither
    // block on a full pipe nor keep us waiting for an end of file that a
    // child it leaves behind would hold back.
    const Descriptor in = memoryFile(program);
    writeAll(in.get(), input, program);
    // The child shares this offset; without the rewind it would start at the end and read no
    // input.
    if (::lseek(in.get(), 0, SEEK_SET) < 0) notStarted(program, errno);
    const Descriptor err = memoryFile(program);
    const Descriptor null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null.get() < 0) notStarted(program, errno);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_adddup2(&actions, in.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, null.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, err.get(), STDERR_FILENO);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // A blocked or ignored signal is inherited through exec, so the child gets an empty mask and
    // default dispositions instead of the caller's.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Must outlive the spawn call, since argv[0] points into it.
    const std::string path = program.string();
    auto argv = argumentVector(path, arguments);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (spawned != 0) notStarted(program, spawned);

    // exitStatus begins at -1 and is changed only after a normal exit, so a timeout, a signal or a
    // lost status all leave it there.
    ProgramResult result;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // waitpid has no timeout, so the exit is polled with growing pauses: 2, 4, 8, 16, 32 and then
    // 50 ms. Short programs are noticed quickly and long ones cost little.
    auto pause = std::chrono::milliseconds(2);
    while (true) {
        const int waited = waitForExit(pid, WNOHANG, &status);
        if (waited == pid) break;
        if (waited < 0) {
            // Someone else reaped it (a SIGCHLD set to be ignored does): its
            // status is lost.
            return result;
        }
        // Tested after waitpid, so a program that has already ended counts as ended even with a
        // timeout of zero.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // Blocks until the killed child is reaped; otherwise it would remain as a zombie.
            waitForExit(pid, 0, &status);
            result.errorOutput = readStart(err.get());
            return result;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    result.errorOutput = readStart(err.get());
    return result;
}

void launchDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    // Everything the children need is made before forking: after fork() in a
    // threaded process only async-signal-safe calls are allowed.
    const std::string path = program.string();
    auto argv = argumentVector(path, arguments);
    const Descriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null.get() < 0) notStarted(program, errno);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) notStarted(program, errno);
    const Descriptor reader(report[0]);
    // Not const, unlike the reader, because it has to be closed before the pipe is read.
    Descriptor writer(report[1]);

    const pid_t middle = ::fork();
    if (middle < 0) notStarted(program, errno);
    if (middle == 0) {
        // The middle child forks the program's process and ends at once, so
        // that the program is adopted by init and never becomes our zombie.
        const pid_t child = ::fork();
        if (child != 0) {
            if (child < 0) {
                const int error = errno;
                [[maybe_unused]] const auto ignored = ::write(report[1], &error, sizeof error);
            }
            ::_exit(0);
        }
        ::setsid();
        ::dup2(null.get(), STDIN_FILENO);
        ::dup2(null.get(), STDOUT_FILENO);
        ::dup2(null.get(), STDERR_FILENO);
        // Every other descriptor but the report pipe (close-on-exec) goes.
        const int keep = report[1];
        // With keep = 7 this closes 3 to 6 and the next call everything from 8 up. With keep = 3
        // nothing lies between, and the range would be reversed.
        if (keep > STDERR_FILENO + 1) ::syscall(SYS_close_range, STDERR_FILENO + 1, keep - 1, 0);
        ::syscall(SYS_close_range, keep + 1, ~0U, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        // Handlers are reset by exec anyway, but ignored signals are not. The calls for SIGKILL
        // and SIGSTOP fail, which does not matter.
        for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);
        ::execve(argv[0], argv.data(), environ);
        // Reached only when execve failed, as it does not return on success.
        const int error = errno;
        [[maybe_unused]] const auto ignored = ::write(keep, &error, sizeof error);
        ::_exit(127);
    }
    // While we hold a write end ourselves, the read below would not see the end of the pipe after
    // a successful start.
    writer.reset();
    int status = 0;
    waitForExit(middle, 0, &status);
    int error = 0;
    ssize_t got;
    do {
        got = ::read(reader.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    // A successful exec closes the last write end, so the read gets 0 bytes. A full int is the
    // errno of the failed fork or exec.
    if (got == static_cast<ssize_t>(sizeof error)) notStarted(program, error);
}

}  // namespace desktop
