// Extracts one archive into an existing folder with the tar engine and the
// operation set on real files, and reports the time and the memory taken.
//   orvane-tar-bench ARCHIVE DEST
// Prints one line: "status=32 seconds=1.234 baseline_kib=3500 peak_kib=7700".

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "OrvaneUnarchiver/Sources/PosixOperationSet.h"
#include "OrvaneUnarchiver/Sources/TarExtraction.h"

namespace {

// A "VmRSS" or "VmHWM" line of /proc/self/status, in KiB.  (getrusage's
// ru_maxrss would carry the parent's high-water mark across fork and exec.)
long statusKib(const char* key) {
    long value = -1;
    if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        const std::size_t keyLength = std::strlen(key);
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, key, keyLength) == 0 && line[keyLength] == ':') {
                const char* p = line + keyLength + 1;
                while (*p == ' ' || *p == '\t') {
                    ++p;
                }
                std::from_chars(p, line + std::strlen(line), value);
            }
        }
        std::fclose(f);
    }
    return value;
}

int noProgress(orvane::TarContext*, void*) { return 0; }

std::string number(double value) {
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 3);
    return std::string(text, end);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: orvane-tar-bench ARCHIVE DEST\n", stderr);
        return 2;
    }
    const long baseline = statusKib("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    orvane::TarContext* ctx = orvane::tarStartExtraction(argv[1], argv[2], &orvane::posixOperationSet());
    std::int32_t status = orvane::TarStatus::errorStartTarExtractionFailed;
    if (ctx) {
        while ((status = orvane::tarExtractItem2(ctx, noProgress, nullptr)) == orvane::TarStatus::success) {
        }
        orvane::tarEndExtraction(ctx);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const std::string line = "status=" + std::to_string(status) + " seconds=" + number(elapsed.count()) +
                             " baseline_kib=" + std::to_string(baseline) + " peak_kib=" + std::to_string(statusKib("VmHWM")) +
                             "\n";
    std::fputs(line.c_str(), stdout);
    return status == orvane::TarStatus::endOfArchive ? 0 : 1;
}
