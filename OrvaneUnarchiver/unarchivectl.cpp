// unarchivectl: extracts an archive through the unarchiver service, as the
// host does, and prints what the service answers.
//
//   unarchivectl [--cancel-after BYTES] ARCHIVE
//
// Output, one line each: "progress BYTES" for every progress message, then
// "result STATUS PATH" (or "result STATUS none") for the reply.  Exit status
// 0 when STATUS is 0, 1 otherwise (also when the service is not found, the
// connection is lost or standard output cannot be written, with a line on
// standard error), 2 for bad usage.  With --cancel-after, the tool sends
// cancelUnarchive once that many bytes have been reported.
//
// The service is looked up in this tool's installation (see
// XPCServiceDirectory); without it there, the tool says so
// ("orvane-unarchiver not found in DIR") before anything is sent.
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstring>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "OrvaneUnarchiver/Sources/ArchivePaths.h"
#include "OrvaneUnarchiver/Sources/OrvaneUnarchiverClientProtocol.h"
#include "OrvaneUnarchiver/Sources/OrvaneUnarchiverProtocol.h"
#include "Platform/Foundation/XPC/XPCConnection.h"
#include "Platform/Foundation/XPC/XPCServiceDirectory.h"

namespace {

int usage() {
    std::cerr << "usage: unarchivectl [--cancel-after BYTES] ARCHIVE\n";
    return 2;
}

// A value set once and waited for.
class Outcome {
public:
    // False when it was set before.
    bool finish(int status) {
        std::lock_guard lock(mutex_);
        if (status_) {
            return false;
        }
        status_ = status;
        done_.notify_all();
        return true;
    }
    int wait() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return status_.has_value(); });
        return *status_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<int> status_;
};

// Writes one line to standard output; false when it cannot be written whole
// (a full disk, a closed pipe), with the reason on standard error the first
// time.
bool printLine(const std::string& line) {
    errno = 0;
    const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
                         std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0;
    static std::atomic<bool> reported{false};
    if (!written && !reported.exchange(true)) {
        const int cause = errno;
        std::cerr << "unarchivectl: cannot write to standard output: "
                  << (cause ? std::strerror(cause) : "write failed") << "\n";
    }
    return written;
}

class ProgressPrinter final : public orvane::OrvaneUnarchiverClientProtocol {
public:
    ProgressPrinter(std::optional<std::int64_t> cancelAfter,
                    std::weak_ptr<foundation::XPCConnection> connection)
        : cancelAfter_(cancelAfter), connection_(std::move(connection)) {}

    // What cannot be reported is not extracted: a failed line cancels the
    // extraction (its reply, or the failure to print it, ends the tool with
    // status 1).
    void unarchiveProgress(std::int64_t bytes) override {
        if (outputFailed_) {
            return;
        }
        outputFailed_ = !printLine("progress " + std::to_string(bytes));
        if (outputFailed_ || (cancelAfter_ && bytes >= *cancelAfter_)) {
            cancel();
        }
    }

private:
    void cancel() {
        if (cancelSent_) {
            return;
        }
        cancelSent_ = true;
        if (auto connection = connection_.lock()) {
            if (auto service = connection->remoteObjectProxy<orvane::OrvaneUnarchiverProtocol>()) {
                service->cancelUnarchive();
            }
        }
    }

    const std::optional<std::int64_t> cancelAfter_;
    const std::weak_ptr<foundation::XPCConnection> connection_;
    bool cancelSent_ = false;     // only touched on the connection's thread
    bool outputFailed_ = false;   // likewise
};

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::int64_t> cancelAfter;
    std::string archive;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--cancel-after" && i + 1 < argc) {
            const std::string_view value = argv[++i];
            std::int64_t bytes = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), bytes);
            if (error != std::errc() || end != value.data() + value.size() || bytes < 0) {
                return usage();
            }
            cancelAfter = bytes;
        } else if (archive.empty() && !arg.empty() && arg.front() != '-') {
            archive = arg;
        } else {
            return usage();
        }
    }
    if (archive.empty()) {
        return usage();
    }
    std::error_code error;
    const auto absolute = std::filesystem::absolute(archive, error);
    if (!error) {
        archive = absolute.string();
    }

    // A closed standard output is reported as an error, not a silent end.
    std::signal(SIGPIPE, SIG_IGN);
    foundation::XPCServiceDirectory::registerService(orvane::OrvaneUnarchiverServiceName,
                                                     orvane::OrvaneUnarchiverExecutableName);
    const auto executable = foundation::XPCServiceDirectory::executablePath(orvane::OrvaneUnarchiverServiceName);
    if (!executable || !std::filesystem::is_regular_file(*executable, error) || ::access(executable->c_str(), X_OK) != 0) {
        std::cerr << "unarchivectl: " << orvane::OrvaneUnarchiverExecutableName << " not found in "
                  << foundation::XPCServiceDirectory::installationFolder() << "\n";
        return 1;
    }
    // Shared with the connection's handlers, which may run after the result:
    // `ended` is set by the invalidation handler, the connection's last.
    struct Run {
        Outcome result;
        Outcome ended;
    };
    auto run = std::make_shared<Run>();
    auto connection = foundation::XPCConnection::makeServiceConnection(orvane::OrvaneUnarchiverServiceName);
    connection->setExportedInterface(orvane::OrvaneUnarchiverClientProtocol::xpcInterface());
    connection->setExportedObject<orvane::OrvaneUnarchiverClientProtocol>(
        std::make_shared<ProgressPrinter>(cancelAfter, connection));
    connection->setRemoteObjectInterface(orvane::OrvaneUnarchiverProtocol::xpcInterface());
    connection->setInvalidationHandler([run] {
        if (run->result.finish(1)) {
            std::cerr << "unarchivectl: the connection to the unarchiving service was lost\n";
        }
        run->ended.finish(0);
    });
    connection->setInterruptionHandler([run] {
        if (run->result.finish(1)) {
            std::cerr << "unarchivectl: the connection to the unarchiving service was lost\n";
        }
    });
    connection->resume();

    auto service = connection->remoteObjectProxyWithErrorHandler<orvane::OrvaneUnarchiverProtocol>(
        [run](const foundation::Error& e) {
            if (run->result.finish(1)) {
                std::cerr << "unarchivectl: no reply from the unarchiving service (" << e.domain() << " "
                          << e.code() << ")\n";
            }
        });
    service->unarchive(archive, [run](std::optional<foundation::URL> url, std::int32_t status) {
        std::string where = "none";
        if (url) {
            where = orvane::pathOfFileURL(url->absoluteString()).value_or(url->absoluteString());
        }
        const bool written = printLine("result " + std::to_string(status) + " " + where);
        run->result.finish(status == 0 && written ? 0 : 1);
    });
    const int status = run->result.wait();
    connection->setInterruptionHandler(nullptr);
    connection->invalidate();
    run->ended.wait();
    return status;
}
