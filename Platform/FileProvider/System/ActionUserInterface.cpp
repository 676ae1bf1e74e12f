/*
 * Forks and execs a UI program, gathers its two outputs through pipes and turns them into one
 * outcome; a second layer keeps a thread per domain for these blocking runs. ActionSheets::present
 * starts the thread, which calls ActionUserInterface::run, records the end of the sheet in the
 * shared state and only then calls the caller's handler. The process id reaches that state through
 * the `started` callback, so the destructor can signal a process that another thread is waiting
 * for. The state's mutex is never held while a thread is joined, because a sheet's thread needs it
 * to finish.
 */
#include "Platform/FileProvider/System/ActionUserInterface.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace fileprovider {
namespace {

// What is kept of each of the process's two outputs.
constexpr std::size_t kMaxOutput = 64 * 1024;

ActionOutcome failed(std::string reason) {
    ActionOutcome outcome;
    outcome.kind = ActionOutcome::Kind::failed;
    outcome.reason = std::move(reason);
    return outcome;
}

std::string firstLine(const std::string& text) {
    const auto end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

// Takes the first line that is a JSON object with a known outcome and skips the rest, so other
// text on the output does no harm. For "warning\n{"outcome":"dismissed"}" the first line ends at 7
// and does not parse, the next starts at 8 and gives dismissed.
std::optional<ActionOutcome> parseOutcome(const std::string& output) {
    std::size_t start = 0;
    while (start < output.size()) {
        auto end = output.find('\n', start);
        // A last line without a newline still counts; `start` then lies past the end and stops the
        // loop.
        if (end == std::string::npos) end = output.size();
        const auto line = output.substr(start, end - start);
        start = end + 1;
        // With exceptions turned off, bad JSON gives a discarded value, which is not an object and
        // is skipped below.
        const auto json = nlohmann::json::parse(line, nullptr, false);
        if (!json.is_object() || !json.contains("outcome") || !json["outcome"].is_string()) continue;
        const std::string kind = json["outcome"];
        ActionOutcome outcome;
        if (kind == "completed") {
            outcome.kind = ActionOutcome::Kind::completed;
        } else if (kind == "dismissed") {
            outcome.kind = ActionOutcome::Kind::dismissed;
        } else if (kind == "cancelled") {
            outcome.kind = ActionOutcome::Kind::cancelled;
            const auto& error = json.value("error", nlohmann::json::object());
            // An error without a text domain and an integer code is dropped, but the outcome stays
            // cancelled.
            if (error.is_object() && error.contains("domain") && error["domain"].is_string() &&
                error.contains("code") && error["code"].is_number_integer()) {
                outcome.error = foundation::Error(error["domain"].get<std::string>(), error["code"].get<std::int64_t>());
            }
        } else {
            continue;
        }
        return outcome;
    }
    return std::nullopt;
}

}  // namespace

std::string ActionOutcome::describe() const {
    switch (kind) {
        case Kind::completed: return "completed";
        case Kind::dismissed: return "dismissed";
        case Kind::cancelled:
            return error ? "cancelled (" + error->domain() + " " + std::to_string(error->code()) + ")" : "cancelled";
        case Kind::failed: break;
    }
    return "not shown: " + reason;
}

std::optional<std::string> ActionUserInterface::unavailableReason() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const std::string name = platform ? platform : "";
    // A Qt platform other than xcb or wayland, such as "offscreen", is taken to need no display.
    // An empty name, or one starting with either word, such as "wayland-egl", goes on to the
    // display check.
    if (!name.empty() && name.rfind("xcb", 0) != 0 && name.rfind("wayland", 0) != 0) return std::nullopt;
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as not set.
    if ((x && *x) || (wayland && *wayland)) return std::nullopt;
    return std::string("no display (neither DISPLAY nor WAYLAND_DISPLAY is set)");
}

ActionOutcome ActionUserInterface::run(const std::filesystem::path& program, const std::filesystem::path& plugin,
                                       const std::string& domain, const foundation::Error& error,
                                       const std::function<void(pid_t)>& started) {
    if (auto reason = unavailableReason()) return failed(*reason);
    // Built before the fork, since the child of a threaded process must not allocate. `argv`
    // points into these strings, so they must stay unchanged until execve.
    std::vector<std::string> arguments{program.string(),       "--extension",   plugin.string(),
                                       "--domain",             domain,          "--error-domain",
                                       error.domain(),         "--error-code",  std::to_string(error.code())};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    // Close-on-exec keeps a program started from another thread from inheriting the write ends,
    // which would hold back the end of file awaited below. The copies dup2 makes in the child lose
    // the flag and survive execve.
    if (::pipe2(out, O_CLOEXEC) != 0) return failed(std::string("cannot make a pipe: ") + std::strerror(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return failed(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        return failed(std::string("cannot start ") + program.string() + ": " + std::strerror(errno));
    }
    if (pid == 0) {
        // Only what is safe after fork in a threaded process.  The signals
        // this process blocks or ignores are the child's own again.
        sigset_t none;
        // Blocked and ignored signals pass through execve. A SIGTERM left blocked would stay
        // pending, and ActionSheets could then end the process only by SIGKILL.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (int signal : {SIGTERM, SIGINT, SIGPIPE, SIGHUP}) ::sigaction(signal, &standard, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died before the death signal was set up, and then it would never
        // arrive; a changed parent id shows that.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, STDIN_FILENO);
        ::execve(argv[0], argv.data(), environ);
        // Goes to the error pipe, where the parent reads it as the first line and so as the reason
        // of the failed outcome.
        const char message[] = "orvane-fileprovider-ui: cannot be started\n";
        [[maybe_unused]] auto written = ::write(STDERR_FILENO, message, sizeof message - 1);
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (started) started(pid);

    std::string output;
    std::string messages;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    // Runs until both pipes reach end of file, which needs the parent's own write ends closed, as
    // done above.
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                std::string& into = i == 0 ? output : messages;
                // Output past the limit is still read but thrown away, so the process never blocks
                // on a full pipe. With 65000 bytes held and 4096 read, 536 are kept.
                if (into.size() < kMaxOutput) into.append(buffer, std::min<std::size_t>(n, kMaxOutput - into.size()));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips entries with a negative descriptor.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    // From here on the process id may be reused once reaped: it is told
    // away first.
    if (started) started(0);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A parsed answer wins over the exit status; without one, the first line of the error output
    // is the reason, and then the status.
    if (auto outcome = parseOutcome(output)) return *outcome;
    std::string why = firstLine(messages);
    if (why.empty()) {
        why = WIFSIGNALED(status) ? "the UI process ended by signal " + std::to_string(WTERMSIG(status))
                                  : "the UI process ended with status " + std::to_string(WEXITSTATUS(status)) +
                                        " without an answer";
    }
    return failed(why);
}

ActionSheets::ActionSheets(std::filesystem::path program) : program_(std::move(program)) {}

ActionSheets::~ActionSheets() {
    std::map<std::string, Sheet> sheets;
    {
        std::unique_lock lock(state_->mutex);
        state_->stopping = true;
        for (auto& [domain, sheet] : state_->sheets) {
            // A pid of 0 means not yet forked, or about to be reaped. The first case is caught by
            // the `started` callback in present, which sees `stopping`.
            if (!sheet.finished && sheet.pid > 0) ::kill(sheet.pid, SIGTERM);
        }
        // A sheet that does not end on SIGTERM in time is killed.
        const auto allFinished = [&] {
            for (auto& [domain, sheet] : state_->sheets) {
                if (!sheet.finished) return false;
            }
            return true;
        };
        const bool onSheetThread = [&] {
            for (auto& [domain, sheet] : state_->sheets) {
                if (sheet.thread.get_id() == std::this_thread::get_id()) return true;
            }
            return false;
        }();
        // The wait releases the mutex, which the sheets' threads need to mark themselves finished.
        // On a sheet's own thread it is skipped.
        if (!onSheetThread && !state_->finishedChanged.wait_for(lock, std::chrono::seconds(5), allFinished)) {
            for (auto& [domain, sheet] : state_->sheets) {
                if (!sheet.finished && sheet.pid > 0) ::kill(sheet.pid, SIGKILL);
            }
        }
        // Taken out of the state so that the joins below run without the lock.
        sheets.swap(state_->sheets);
    }
    for (auto& [domain, sheet] : sheets) {
        if (!sheet.thread.joinable()) continue;
        // Let go from a sheet's own thread (its outcome's handler): that
        // thread ends by itself, holding the state.
        if (sheet.thread.get_id() == std::this_thread::get_id()) {
            sheet.thread.detach();
        } else {
            sheet.thread.join();
        }
    }
}

// Also returns false once the destructor has begun; `done` is not called whenever the answer is
// false.
bool ActionSheets::present(const std::string& domain, const std::filesystem::path& plugin,
                           const foundation::Error& error, std::function<void(const ActionOutcome&)> done) {
    std::vector<std::thread> ended;
    bool started = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return false;
        // Threads of sheets that ended are joined (below, outside the lock),
        // so that they stay few.
        for (auto it = state_->sheets.begin(); it != state_->sheets.end();) {
            if (it->second.finished) {
                // Moved out before the erase, because destroying a joinable std::thread ends the
                // program.
                if (it->second.thread.joinable()) ended.push_back(std::move(it->second.thread));
                it = state_->sheets.erase(it);
            } else {
                ++it;
            }
        }
        if (!state_->sheets.count(domain)) {
            started = true;
            Sheet& sheet = state_->sheets[domain];
            // The thread holds its own reference to the state and copies of the arguments. Its
            // first callback waits for the mutex held here, so it finds the entry complete.
            sheet.thread = std::thread([state = state_, program = program_, domain, plugin, error, done = std::move(done)] {
                const auto outcome = ActionUserInterface::run(program, plugin, domain, error, [&](pid_t pid) {
                    std::lock_guard lock(state->mutex);
                    auto it = state->sheets.find(domain);
                    if (it != state->sheets.end()) it->second.pid = pid;
                    if (state->stopping && pid > 0) ::kill(pid, SIGTERM);
                });
                // Ended before it is told: a refusal that comes now gets a
                // sheet again.
                {
                    std::lock_guard lock(state->mutex);
                    auto it = state->sheets.find(domain);
                    if (it != state->sheets.end()) {
                        it->second.finished = true;
                        it->second.pid = 0;
                    }
                }
                state->finishedChanged.notify_all();
                if (done) done(outcome);
            });
        }
    }
    // Their sheets have ended: at most the outcome's handler still runs
    // (perhaps this very call).
    for (auto& thread : ended) {
        // Happens when a handler calls present again for its own domain or another: a thread
        // cannot join itself.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
    return started;
}

bool ActionSheets::isPresenting(const std::string& domain) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->sheets.find(domain);
    // Already false while the outcome's handler runs, since `finished` is set before it is called.
    return it != state_->sheets.end() && !it->second.finished;
}

}  // namespace fileprovider
