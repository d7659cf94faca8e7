/*
 * Publishes a Verdane variant's encoder and one synthesizer per frame bucket on a loopback hub,
 * each as a marker file and a JSON description. The names built here must be ones verdaneBundle
 * knows, as it throws on others.
 */
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/compact/VerdaneStandIns.hpp"

namespace testsupport {

void serveVerdaneModels(LoopbackHub& hub, vocalith::VerdaneVariant variant, const VerdaneKitScript& script) {
    const std::string sub(vocalith::VerdaneVariants::rawValue(variant));
    std::vector<std::string> names{"encoder.mlmodelc"};
    for (const int bucket : vocalith::VerdaneConstants::frameBuckets)
        names.push_back("synthesizer_f" + std::to_string(bucket) + ".mlmodelc");
    for (const auto& name : names) {
        hub.addFile("Quorvane/verdane-v2-coreml", "main", sub + "/" + name + "/coremldata.bin", "stand-in");
        hub.addFile("Quorvane/verdane-v2-coreml", "main", sub + "/" + name + "/standin.json",
                    verdaneBundle(name, variant, script).dump(2));
    }
}

}  // namespace testsupport
