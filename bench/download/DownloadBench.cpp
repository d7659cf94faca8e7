// Loopback download throughput of FileDownloader against curl fetching the same file from the
// same server, and SHA-256 file hashing against sha256sum, in the same run. The peers run as
// separate processes; their figures include process start-up (a few milliseconds).
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/Download/FileDownloader.hpp"
#include "platform/crypto/Digest.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Sets up one file of random bytes and a loopback server for it, then times four ways of reading
// it. The benchmarks get both through fixture(), whose first call does the set-up, and then move
// or hash the whole file once per iteration. This size, 256 × 2^20 = 268435456 bytes, ties them
// together: the fixture writes that many bytes, FileDownloader::ensure receives it with the file
// name, and each throughput figure multiplies it by the iteration count.
constexpr std::int64_t kFileSize = 256ll << 20;

// Serves one file to any GET, one connection at a time, with sendfile(2).
class FileServer {
public:
    // The thread starts last because serve() reads listener_ and file_ at once; a failed socket
    // step throws before any thread exists.
    explicit FileServer(fs::path file) : file_(std::move(file)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // sin_port is still zero here, so the kernel picks a free port; getsockname reads back
        // which one, for url().
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(address.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    // The order matters: serve() may be blocked in accept4, where it can't see the stop request,
    // so shutdown wakes it. The descriptor is closed only after the join, so its number can't be
    // reused while the thread still holds it.
    ~FileServer() {
        thread_.request_stop();
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void serve(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string head;
            char buffer[4096];
            // Searches everything received so far, so a blank line split between two reads is
            // still found.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat info {};
            ::fstat(fd, &info);
            const std::string response =
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nETag: \"b\"\r\n"
                "Connection: close\r\nContent-Length: " +
                std::to_string(info.st_size) + "\r\n\r\n";
            if (::write(client, response.data(), response.size()) == static_cast<ssize_t>(response.size())) {
                off_t offset = 0;
                // sendfile advances offset by what it sent, so a short transfer resumes where it
                // stopped.
                while (offset < info.st_size)
                    if (::sendfile(client, fd, &offset, static_cast<std::size_t>(info.st_size - offset)) <= 0) break;
            }
            ::close(fd);
            ::shutdown(client, SHUT_WR);
            // Reads until the client closes its end: closing with unread input could reset the
            // connection and lose the tail of the body. The next client waits until then.
            while (::read(client, buffer, sizeof buffer) > 0) {}
            ::close(client);
        }
    }

    fs::path file_;
    int listener_ = -1;
    int port_ = 0;
    std::jthread thread_;
};

// source is initialised from folder, so folder must stay declared before it. The process id keeps
// concurrent runs apart.
struct Fixture {
    fs::path folder = fs::temp_directory_path() / ("vocalith-download-bench-" + std::to_string(::getpid()));
    fs::path source = folder / "source.bin";
    std::unique_ptr<FileServer> server;

    Fixture() {
        fs::create_directories(folder / "out");
        std::mt19937_64 rng(42);
        // 2^17 words of 8 bytes make 1 MiB, so 256 passes give exactly kFileSize; a size that
        // isn't a whole number of MiB would be overshot.
        std::vector<std::uint64_t> block(1 << 17);
        std::ofstream out(source, std::ios::binary);
        for (std::int64_t written = 0; written < kFileSize; written += static_cast<std::int64_t>(block.size() * 8)) {
            for (auto& word : block) word = rng();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
        // Flushes the stream before the server can report the file's size.
        out.close();
        server = std::make_unique<FileServer>(source);
        vocalith::ModelRegistry::setBaseURL(server->url());
    }
    ~Fixture() {
        // Stops the server before its file is deleted; the error_code overload keeps remove_all
        // from throwing out of the destructor.
        server.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_FileDownloaderEnsure(benchmark::State& state) {
    auto& f = fixture();
    const fs::path destination = f.folder / "out" / "model.bin";
    auto config = vocalith::DownloadConfig::defaults();
    for (auto _ : state) {
        // Clears the previous iteration's result so that ensure starts without it; the removal is
        // part of the measured time.
        fs::remove(destination);
        vocalith::FileDownloader::ensure({"model.bin", kFileSize, std::nullopt}, "owner/repo", destination, "main",
                                         false, config);
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_CurlPeer(benchmark::State& state) {
    auto& f = fixture();
    const fs::path destination = f.folder / "out" / "curl.bin";
    // -f turns an HTTP error status into a nonzero exit, which the loop checks; -o overwrites, so
    // nothing is removed between iterations.
    const std::string command =
        "curl -s -f -o '" + destination.string() + "' '" + f.server->url() + "/owner/repo/resolve/main/model.bin'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_SHA256File(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(platform::crypto::sha256File(f.source));
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_Sha256sumPeer(benchmark::State& state) {
    auto& f = fixture();
    const std::string command = "sha256sum '" + f.source.string() + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

// Real time is needed because the peers work in child processes and the server in another thread,
// which this thread's CPU time would leave out.
BENCHMARK(BM_FileDownloaderEnsure)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CurlPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SHA256File)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Sha256sumPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
