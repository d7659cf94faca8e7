#pragma once
// The model cache's folder moves as a test sees them: each step of a recovery's swap told before
// and after it runs (a test stops its process at one), on a file system with an exchange or
// without one, or on one that refuses every move of a chosen folder.
#include "Vocalith/Shared/Download/ModelCache.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

namespace testsupport {

struct FolderMoveSteps {
    // Told of each step ("exchange", "rename") with its two paths, before (`done` false) and after it.
    using At = std::function<void(const std::string& step, const std::filesystem::path& from,
                                  const std::filesystem::path& to, bool done)>;

    // A file system without an exchange (EINVAL), so the swap is two renames.
    bool withoutExchange = false;
    // Every move of this folder fails with `refusal` (EXDEV: an overlay's lower layer).
    std::filesystem::path refused;
    int refusal = EXDEV;
    At at;

    static FolderMoveSteps told(bool withoutExchange, At at) {
        FolderMoveSteps steps;
        steps.withoutExchange = withoutExchange;
        steps.at = std::move(at);
        return steps;
    }
    static FolderMoveSteps refusing(std::filesystem::path folder, int error) {
        FolderMoveSteps steps;
        steps.refused = std::move(folder);
        steps.refusal = error;
        return steps;
    }
};

// Installs the moves for the rest of the process (a child's) or until the guard's end.
class InstalledFolderMoveSteps {
public:
    explicit InstalledFolderMoveSteps(FolderMoveSteps steps) {
        vocalith::ModelCache::installFolderMoves({
            .exchange =
                [steps](const std::filesystem::path& a, const std::filesystem::path& b) {
                    if (steps.withoutExchange) return EINVAL;
                    if (!steps.refused.empty() && (a == steps.refused || b == steps.refused)) return steps.refusal;
                    if (steps.at) steps.at("exchange", a, b, false);
                    const int error =
                        ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
                    if (steps.at && error == 0) steps.at("exchange", a, b, true);
                    return error;
                },
            .rename =
                [steps](const std::filesystem::path& from, const std::filesystem::path& to) {
                    if (!steps.refused.empty() && from == steps.refused)
                        return std::error_code(steps.refusal, std::generic_category());
                    if (steps.at) steps.at("rename", from, to, false);
                    std::error_code ec;
                    std::filesystem::rename(from, to, ec);
                    if (steps.at && !ec) steps.at("rename", from, to, true);
                    return ec;
                },
        });
    }
    ~InstalledFolderMoveSteps() { vocalith::ModelCache::installFolderMoves({}); }
    InstalledFolderMoveSteps(const InstalledFolderMoveSteps&) = delete;
    InstalledFolderMoveSteps& operator=(const InstalledFolderMoveSteps&) = delete;
};

}  // namespace testsupport
