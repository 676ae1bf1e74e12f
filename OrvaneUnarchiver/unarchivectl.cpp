// unarchivectl: extracts an archive through the unarchiver service, as the
// host does, and prints what the service answers.
//
//   unarchivectl [--cancel-after BYTES] ARCHIVE
//
// Output, one line each: "progress BYTES" for every progress message, then
// "result STATUS PATH" (or "result STATUS none") for the reply.  Exit status
// 0 when STATUS is 0, 1 otherwise (also when the connection is lost, with a
// line on standard error), 2 for bad usage.  With --cancel-after, the tool
// sends cancelUnarchive once that many bytes have been reported.
//
// The service is looked up in this tool's installation (see
// XPCServiceDirectory).
#include <charconv>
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

void printLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class ProgressPrinter final : public orvane::OrvaneUnarchiverClientProtocol {
public:
    ProgressPrinter(std::optional<std::int64_t> cancelAfter,
                    std::weak_ptr<foundation::XPCConnection> connection)
        : cancelAfter_(cancelAfter), connection_(std::move(connection)) {}

    void unarchiveProgress(std::int64_t bytes) override {
        printLine("progress " + std::to_string(bytes));
        if (cancelAfter_ && !cancelSent_ && bytes >= *cancelAfter_) {
            cancelSent_ = true;
            if (auto connection = connection_.lock()) {
                if (auto service = connection->remoteObjectProxy<orvane::OrvaneUnarchiverProtocol>()) {
                    service->cancelUnarchive();
                }
            }
        }
    }

private:
    const std::optional<std::int64_t> cancelAfter_;
    const std::weak_ptr<foundation::XPCConnection> connection_;
    bool cancelSent_ = false;  // only touched on the connection's thread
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

    foundation::XPCServiceDirectory::registerService(orvane::OrvaneUnarchiverServiceName,
                                                     orvane::OrvaneUnarchiverExecutableName);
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
        printLine("result " + std::to_string(status) + " " + where);
        run->result.finish(status == 0 ? 0 : 1);
    });
    const int status = run->result.wait();
    connection->setInterruptionHandler(nullptr);
    connection->invalidate();
    run->ended.wait();
    return status;
}
