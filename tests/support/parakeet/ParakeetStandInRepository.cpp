/*
 * Stages one version's model folder on disk, then copies its files into the loopback hub under the
 * remote path and revision that the registry gives for that version. Publishing uses the same
 * revision lookup that callers can ask for, so both name the same place on the hub.
 */
#include "tests/support/parakeet/ParakeetStandInRepository.hpp"

#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Repo.hpp"
#include "tools/harness/TempFolder.hpp"

#include <filesystem>

namespace testsupport::parakeet {

std::string parakeetRepositoryRevision(vocalith::AsrModelVersion version) {
    const vocalith::Repo repo = vocalith::repo(version);
    return vocalith::ModelRegistry::mapRevision(std::string(vocalith::remotePath(repo)),
                                                std::string(vocalith::revision(repo)));
}

int publishParakeetStandInRepository(LoopbackHub& hub, const ParakeetFolderOptions& options) {
    namespace fs = std::filesystem;
    harness::TempFolder staging("parakeet-standin");
    writeParakeetModelFolder(staging.path(), options);
    const vocalith::Repo repo = vocalith::repo(options.version);
    const std::string remote(vocalith::remotePath(repo));
    // A repository kept in a sub-folder of another holds its files under that folder.
    const auto folder = vocalith::subPath(repo);
    const std::string prefix = folder ? std::string(*folder) + "/" : "";
    const std::string revision = parakeetRepositoryRevision(options.version);
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(staging.path())) {
        if (!entry.is_regular_file()) continue;
        // The path is taken relative to the staging folder and with forward slashes, so the hub's
        // names carry neither the temporary location nor the platform's separator.
        const std::string relative = fs::relative(entry.path(), staging.path()).generic_string();
        // The suffix test is case-sensitive and sees just the name's end, so a weights/weight.bin
        // passes true here.
        hub.addFile(remote, revision, prefix + relative, harness::TempFolder::read(entry.path()), relative.ends_with(".bin"));
        ++files;
    }
    return files;
}

}  // namespace testsupport::parakeet
