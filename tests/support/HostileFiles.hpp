#pragma once
// What a loader may meet under a file's name, for the tests of its refusals: a FIFO (opening one
// for reading waits for a writer), a link to /dev/zero (reading it never ends) and a file one byte
// above the loader's cap, sparse so that nothing is written. A loader that mishandles one hangs or
// exhausts memory: run it in a child under limits (runInChild).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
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

// A regular file holding `content` and a FIFO put in turn under `path` (each by a rename, its
// folder made again when a loader removed it) as fast as a thread can, for as long as this lives:
// a loader that checks the name's type and then opens the name meets the FIFO at the open sooner or
// later and waits for a writer for ever. Start it inside the child (runInChild) the loader runs in.
class SwappingFifo {
public:
    SwappingFifo(const std::filesystem::path& path, const std::string& content)
        : thread_([path, content](std::stop_token stop) {
              namespace fs = std::filesystem;
              const fs::path file = path.string() + ".file", fifo = path.string() + ".fifo";
              std::error_code ignored;
              while (!stop.stop_requested()) {
                  fs::create_directories(path.parent_path(), ignored);
                  std::ofstream(file, std::ios::binary) << content;
                  fs::rename(file, path, ignored);
                  ::mkfifo(fifo.c_str(), 0600);
                  fs::rename(fifo, path, ignored);
              }
          }) {}

private:
    std::jthread thread_;
};

}  // namespace testsupport
