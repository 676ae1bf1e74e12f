// The upload benchmark's program: what run-benchmark times in a process of
// its own.  It runs where `fileproviderctl login` has signed a user in for
// the domain (the emulator's host).
//
//   orvane-upload-bench --domain HOST presign SIZE
//       creates an upload of SIZE bytes in the own folder and prints the
//       presigned address of its part 1 (for a reference PUT of the whole
//       file as one part), then the upload's key.
//   orvane-upload-bench --domain HOST upload FILE
//       prints "tempDir=DIR" (flushed) and then, once `uploadFile` has put
//       FILE into the own folder, "seconds=S parts_seconds=P id=ID
//       peak_kib=K": the whole call, the part of it until the last part's
//       transfer had ended (the rest is the completion, which the service
//       spends putting the parts together), the new item and the process's
//       peak resident memory.
// Failures print "error: ..." on standard error and exit with status 1.
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "Common/AppLog.h"
#include "OrvaneFileProvider/Extension.h"
#include "OrvaneFileProvider/Uploading/CreatingMultiPartUploadParameter.h"
#include "OrvaneFileProvider/Uploading/PartUploader.h"
#include "Platform/FileProvider/Framework/Manager.h"
#include "Platform/FileProvider/System/LocalSystem.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/Foundation/Task.h"

namespace {

// Notes when the last part has been sent, from the upload's own log line.
struct PartsDone final : orvane::LogSink {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> at;
    void write(const orvane::LogEntry& entry) override {
        if (entry.message.rfind("📦 uploadParts: all parts completed", 0) != 0) return;
        std::lock_guard lock(mutex);
        at = std::chrono::steady_clock::now();
    }
};

// The process's peak resident memory so far, in KiB.
long peakKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

int run(int argc, char** argv) {
    if (argc != 5 || std::strcmp(argv[1], "--domain") != 0) {
        std::cerr << "usage: orvane-upload-bench --domain HOST (presign SIZE | upload FILE)\n";
        return 2;
    }
    const fileprovider::Domain domain(argv[2], "Orvane");
    const std::string command = argv[3];
    fileprovider::Manager::installSystemConnection(std::make_shared<fileprovider::LocalSystem>(domain));
    const auto extension = std::make_shared<orvane::Extension>(domain);
    if (extension->refusal()) throw *extension->refusal();
    const orvane::CreatingMultiPartUploadParameter parameter(orvane::AppLog("Extension.CreatingMultiPartUploadParameter"));

    if (command == "presign") {
        const std::string key = extension->createMultiPartUpload("01", parameter, std::stoll(argv[4]));
        const orvane::PartUploader uploader{extension->connection(), extension->logger()};
        std::cout << uploader.fetchPresignedURL(parameter, "01", key, 1).absoluteString() << "\n" << key << std::endl;
        return 0;
    }
    if (command != "upload") {
        std::cerr << "error: unknown command " << command << "\n";
        return 2;
    }
    const std::filesystem::path file = argv[4];
    std::cout << "tempDir=" << extension->tempDir().string() << std::endl;
    const auto partsDone = std::make_shared<PartsDone>();
    const auto registration = orvane::AppLog::addSink(partsDone);
    const auto progress = foundation::Progress::create(100);
    const auto start = std::chrono::steady_clock::now();
    foundation::ResultTask<orvane::VQMItem> task([&] {
        return extension->uploadFile(file, "01", file.filename().string(), std::nullopt, parameter, progress);
    });
    const orvane::VQMItem item = task.value();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard lock(partsDone->mutex);
    const double partsSeconds =
        std::chrono::duration<double>(partsDone->at.value_or(std::chrono::steady_clock::now()) - start).count();
    std::cout << "seconds=" << seconds << " parts_seconds=" << partsSeconds << " id=" << item.identifier << " peak_kib=" << peakKiB() << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (...) {
        std::cerr << "error: " << foundation::toError(std::current_exception()).localizedDescription() << "\n";
        return 1;
    }
}
