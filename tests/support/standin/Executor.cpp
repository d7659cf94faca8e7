/*
 * Holds one table for the whole process that maps a kind to its factory, and makes executors from
 * it. The table is filled with the built-in kinds the first time either public function is called.
 * registerExecutor then changes entries, while makeExecutor looks a kind up, copies its factory
 * and runs the copy. Both take the same mutex to touch the table, but no factory runs under it.
 */
#include "tests/support/standin/Executor.hpp"

#include "platform/coreml/MLModelError.hpp"
#include "tests/support/standin/BatchRecogniserKit.hpp"
#include "tests/support/standin/CanaryKit.hpp"
#include "tests/support/standin/ChatterboxKit.hpp"
#include "tests/support/standin/CohereKit.hpp"
#include "tests/support/standin/DiarizerToneExecutors.hpp"
#include "tests/support/standin/EnhancementKit.hpp"
#include "tests/support/standin/G2PKit.hpp"
#include "tests/support/standin/GenericExecutors.hpp"
#include "tests/support/standin/KokoroKit.hpp"
#include "tests/support/standin/LFM3AudioKit.hpp"
#include "tests/support/standin/LuxTtsKit.hpp"
#include "tests/support/standin/MultilingualKit.hpp"
#include "tests/support/standin/NemotronToneExecutors.hpp"
#include "tests/support/standin/NeuTtsKit.hpp"
#include "tests/support/standin/OfflineDiarizerKit.hpp"
#include "tests/support/standin/ParakeetKit.hpp"
#include "tests/support/standin/PocketKit.hpp"
#include "tests/support/standin/PocketSmallKit.hpp"
#include "tests/support/standin/StyleTTS2Kit.hpp"
#include "tests/support/standin/SupertonicKit.hpp"
#include "tests/support/standin/TavomelKit.hpp"
#include "tests/support/standin/ThreeVoiceKit.hpp"
#include "tests/support/standin/VerdaneKit.hpp"
#include "tests/support/standin/VoiceActivityKit.hpp"

#include <mutex>

namespace coreml::standin {
namespace {

// The mutex guards factories once the object is built.
struct Registry {
    std::mutex mutex;
    std::map<std::string, ExecutorFactory> factories;

    // No lock is taken here, because the static in registry() makes other threads wait until
    // construction ends. A kit's register function must write to the map it is given and not call
    // registerExecutor, which would enter registry() again while the static is still being
    // initialised.
    Registry() {
        registerGenericExecutors(factories);
        registerParakeetExecutors(factories);
        registerDiarizerToneExecutors(factories);
        registerCohereExecutors(factories);
        registerNemotronToneExecutors(factories);
        registerVoiceActivityExecutors(factories);
        registerOfflineDiarizerExecutors(factories);
        registerEnhancementExecutors(factories);
        registerThreeVoiceExecutors(factories);
        registerSupertonicExecutors(factories);
        registerMultilingualExecutors(factories);
        registerBatchRecogniserExecutors(factories);
        registerCanaryExecutors(factories);
        registerG2PExecutors(factories);
        registerKokoroExecutors(factories);
        registerLFM3AudioExecutors(factories);
        registerPocketExecutors(factories);
        registerPocketSmallExecutors(factories);
        registerStyleTTS2Executors(factories);
        registerVerdaneExecutors(factories);
        registerTavomelExecutors(factories);
        registerLuxTtsExecutors(factories);
        registerNeuTtsExecutors(factories);
        registerChatterboxExecutors(factories);
    }
};

Registry& registry() {
    // Built on first use, so a registration made during static initialisation already finds the
    // built-in kinds and replaces them, rather than being overwritten by them later.
    static Registry instance;
    return instance;
}

}  // namespace

void registerExecutor(const std::string& kind, ExecutorFactory factory) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Executors made earlier from the old factory are not touched; the change shows from the next
    // makeExecutor on.
    r.factories[kind] = std::move(factory);
}

std::unique_ptr<Executor> makeExecutor(const std::string& kind, const nlohmann::json& params,
                                       const MLModelDescription& description) {
    // The factory is copied under the lock and called after its release. It may therefore register
    // or make other executors itself without a deadlock on the non-recursive mutex, and a
    // replacement from another thread cannot destroy it while it runs.
    ExecutorFactory factory;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.factories.find(kind);
        if (it == r.factories.end())
            throw MLModelError(MLModelError::Kind::generic, "no stand-in executor of kind \"" + kind + "\"");
        factory = it->second;
    }
    std::unique_ptr<Executor> executor = factory(params, description);
    // An empty result becomes an error here, so callers need no null check.
    if (!executor)
        throw MLModelError(MLModelError::Kind::generic, "the stand-in executor of kind \"" + kind + "\" was not made");
    return executor;
}

}  // namespace coreml::standin
