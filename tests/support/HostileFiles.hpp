#pragma once
// What a loader may meet under a file's name, for the tests of its refusals: a FIFO (opening one
// for reading waits for a writer), a link to /dev/zero (reading it never ends) and a file one byte
// above the loader's cap, sparse so that nothing is written. A loader that mishandles one hangs or
// exhausts memory: run it in a child under limits (runInChild).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testsupport {

struct HostileFile {
    std::string what;  // "fifo", "zero" or "above the cap"
    std::filesystem::path path;
    bool aboveCap = false;  // else no regular file at all
};

// Each named `name` in a folder of its own under `folder` (named as `what`), so that a loader that
// reads fixed names in a folder meets one at a time.
inline std::vector<HostileFile> hostileFiles(const std::filesystem::path& folder, const std::string& name,
                                             std::uintmax_t cap) {
    namespace fs = std::filesystem;
    const std::vector<HostileFile> files{{"fifo", folder / "fifo" / name, false},
                                         {"zero", folder / "zero" / name, false},
                                         {"above the cap", folder / "above the cap" / name, true}};
    for (const auto& file : files) fs::create_directories(file.path.parent_path());
    if (::mkfifo(files[0].path.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + files[0].path.string());
    fs::create_symlink("/dev/zero", files[1].path);
    std::ofstream(files[2].path, std::ios::binary).put('x');
    fs::resize_file(files[2].path, cap + 1);
    return files;
}

// The seed of a race's draws: VOCALITH_RACE_SEED repeats a run's, else one of its own. Told on
// standard output, so that a failing run names it.
inline std::uint32_t raceSeed(const std::string& race) {
    const char* given = std::getenv("VOCALITH_RACE_SEED");
    const auto seed = given ? static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10)) : std::random_device()();
    std::printf("%s: seed %u (VOCALITH_RACE_SEED repeats it)\n", race.c_str(), seed);
    std::fflush(stdout);
    return seed;
}

// How many rounds a race runs: `rounds` in CI, VOCALITH_RACE_ROUNDS for a longer run.
inline int raceRounds(int rounds) {
    const char* given = std::getenv("VOCALITH_RACE_ROUNDS");
    return given ? std::max(1, std::atoi(given)) : rounds;
}

// What a swapper puts in a file's place, in turn with the file: a FIFO (opening it for reading waits
// for a writer), a socket (it cannot be opened), a link to a FIFO, a link to a device (/dev/zero:
// reading it never ends).
enum class Intruder { fifo, socket, linkToFifo, linkToDevice };

inline const char* intruderName(Intruder intruder) {
    switch (intruder) {
        case Intruder::fifo: return "fifo";
        case Intruder::socket: return "socket";
        case Intruder::linkToFifo: return "link to a fifo";
        case Intruder::linkToDevice: return "link to a device";
    }
    return "?";
}

// A regular file holding `content` and an intruder put in turn under `path` (each by a rename, its
// folder made again when a loader removed it; the intruder drawn from `intruders` with `seed`; both
// made in `staging`, on the same file system, or beside `path`) as fast as a thread can, for as long
// as this lives: a loader that checks the name's type and then opens the name meets the intruder at
// the open sooner or later, and waits for ever on a FIFO. Start it inside the child (runInChild) the
// loader runs in. A round of a loader counts once awaitSwap returned: a loader that runs while the
// swapper waits for a CPU would meet one file only.
class SwappingSpecialFile {
public:
    SwappingSpecialFile(const std::filesystem::path& path, const std::string& content,
                        std::vector<Intruder> intruders = {Intruder::fifo}, std::uint32_t seed = 1,
                        const std::filesystem::path& staging = {})
        : path_(path),
          staged_(checked((staging.empty() ? path.parent_path() : staging) / path.filename(), intruders)),
          thread_([this, content, intruders, seed](std::stop_token stop) {
              namespace fs = std::filesystem;
              const fs::path& path = path_;
              const fs::path file = staged_.string() + ".file", intruder = staged_.string() + ".intruder",
                             fifo = staged_.string() + ".fifo";
              std::mt19937 draw(seed);
              std::error_code failed;
              const auto put = [&](const fs::path& from) {
                  std::error_code error;
                  fs::rename(from, path, error);
                  if (!error) {
                      swaps_.fetch_add(1);
                      swaps_.notify_all();
                  }
              };
              while (!stop.stop_requested()) {
                  fs::create_directories(path.parent_path(), failed);
                  fs::create_directories(staged_.parent_path(), failed);
                  std::ofstream(file, std::ios::binary) << content;
                  put(file);
                  switch (intruders[std::uniform_int_distribution<std::size_t>(0, intruders.size() - 1)(draw)]) {
                      case Intruder::fifo: ::mkfifo(intruder.c_str(), 0600); break;
                      case Intruder::socket: makeSocket(intruder); break;
                      case Intruder::linkToFifo:
                          ::mkfifo(fifo.c_str(), 0600);
                          fs::create_symlink(fifo, intruder, failed);
                          break;
                      case Intruder::linkToDevice: fs::create_symlink("/dev/zero", intruder, failed); break;
                  }
                  put(intruder);
              }
          }) {}

    // Waits until the swapper has put something new in place since the last call returned.
    void awaitSwap() {
        const std::uint64_t last = seen_;
        for (std::uint64_t now = swaps_.load(); now == last; now = swaps_.load()) swaps_.wait(now);
        seen_ = swaps_.load();
    }

private:
    // A socket's path must fit its address.
    static std::filesystem::path checked(const std::filesystem::path& staged, const std::vector<Intruder>& intruders) {
        if (std::find(intruders.begin(), intruders.end(), Intruder::socket) != intruders.end() &&
            staged.native().size() + std::string_view(".intruder").size() >= sizeof(sockaddr_un{}.sun_path))
            throw std::runtime_error("too long a path to put a socket at: " + staged.string());
        return staged;
    }

    static void makeSocket(const std::filesystem::path& where) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        where.native().copy(address.sun_path, where.native().size());
        const int endpoint = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (endpoint < 0) return;
        ::bind(endpoint, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::close(endpoint);
    }

    std::filesystem::path path_;
    std::filesystem::path staged_;         // the names made before their rename, with a suffix each
    std::atomic<std::uint64_t> swaps_{0};  // renames that put the file or an intruder in place
    std::uint64_t seen_ = 0;
    std::jthread thread_;  // last: it runs on the members above
};

// A regular file and a FIFO in turn.
class SwappingFifo : public SwappingSpecialFile {
public:
    SwappingFifo(const std::filesystem::path& path, const std::string& content) : SwappingSpecialFile(path, content) {}
};

}  // namespace testsupport
