#pragma once
// The stand-in model folder of one Parakeet version, published on a loopback hub as the version's
// repository: its real name, revision and file names, so that the toolkit's own download and load
// of that version fetch and run it.
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/parakeet/ParakeetModelFolder.hpp"

#include <string>

namespace testsupport::parakeet {

// The revision under which the toolkit asks for the version's repository.
std::string parakeetRepositoryRevision(vocalith::AsrModelVersion version);

// Publishes the folder that `writeParakeetModelFolder` writes for `options`; returns how many files
// it added.
int publishParakeetStandInRepository(LoopbackHub& hub, const ParakeetFolderOptions& options = {});

}  // namespace testsupport::parakeet
