/*
 * Keeps one process-wide map from executor kind to factory and makes executors from it. The map is
 * filled with the built-in kinds when it is first used, whether by registerExecutor or by
 * makeExecutor, so a custom registration comes after them and can replace one. A mutex guards both
 * lookups and changes, but the factories themselves run outside it.
 */
#include "platform/coreml/standin/Executor.hpp"

#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/standin/BatchRecogniserKit.hpp"
#include "platform/coreml/standin/CanaryKit.hpp"
#include "platform/coreml/standin/ChatterboxKit.hpp"
#include "platform/coreml/standin/CohereKit.hpp"
#include "platform/coreml/standin/DiarizerToneExecutors.hpp"
#include "platform/coreml/standin/EnhancementKit.hpp"
#include "platform/coreml/standin/G2PKit.hpp"
#include "platform/coreml/standin/GenericExecutors.hpp"
#include "platform/coreml/standin/KokoroKit.hpp"
#include "platform/coreml/standin/LFM3AudioKit.hpp"
#include "platform/coreml/standin/LuxTtsKit.hpp"
#include "platform/coreml/standin/MultilingualKit.hpp"
#include "platform/coreml/standin/NemotronToneExecutors.hpp"
#include "platform/coreml/standin/NeuTtsKit.hpp"
#include "platform/coreml/standin/OfflineDiarizerKit.hpp"
#include "platform/coreml/standin/ParakeetKit.hpp"
#include "platform/coreml/standin/PocketKit.hpp"
#include "platform/coreml/standin/PocketSmallKit.hpp"
#include "platform/coreml/standin/StyleTTS2Kit.hpp"
#include "platform/coreml/standin/SupertonicKit.hpp"
#include "platform/coreml/standin/TavomelKit.hpp"
#include "platform/coreml/standin/ThreeVoiceKit.hpp"
#include "platform/coreml/standin/VerdaneKit.hpp"
#include "platform/coreml/standin/VoiceActivityKit.hpp"

#include <mutex>

namespace coreml::standin {
namespace {

// The mutex guards factories once the constructor is done; the constructor needs no lock because
// the static in registry() is initialised by one thread while others wait.
struct Registry {
    std::mutex mutex;
    std::map<std::string, ExecutorFactory> factories;

    Registry() {
        // The kits write straight into the map. Going through registerExecutor here would call
        // registry() again while its static is still being initialised, which is undefined
        // behaviour.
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
    // A function-local static is built on first call, so registering from another file's static
    // initialiser also finds a complete registry.
    static Registry instance;
    return instance;
}

}  // namespace

void registerExecutor(const std::string& kind, ExecutorFactory factory) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Assignment replaces the factory of an existing kind, where emplace would keep the old one.
    // Executors already made are not touched.
    r.factories[kind] = std::move(factory);
}

std::unique_ptr<Executor> makeExecutor(const std::string& kind, const nlohmann::json& params,
                                       const MLModelDescription& description) {
    // The factory is copied out under the lock and called after it is released. std::mutex is not
    // recursive, so a factory that itself called makeExecutor or registerExecutor would otherwise
    // deadlock, and slow factories would hold up other threads.
    ExecutorFactory factory;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        // find leaves the map as it is for an unknown kind, while operator[] would add an empty
        // factory under that name.
        auto it = r.factories.find(kind);
        if (it == r.factories.end())
            throw MLModelError(MLModelError::Kind::generic, "no stand-in executor of kind \"" + kind + "\"");
        factory = it->second;
    }
    std::unique_ptr<Executor> executor = factory(params, description);
    // Turns a null result into an error here, so callers get an executor or an exception and need
    // no null test.
    if (!executor)
        throw MLModelError(MLModelError::Kind::generic, "the stand-in executor of kind \"" + kind + "\" was not made");
    return executor;
}

}  // namespace coreml::standin
