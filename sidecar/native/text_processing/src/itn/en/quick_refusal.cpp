/*
 * Holds one flag per thread, on by default; each Off saves the earlier value, so nested ones
 * restore it in turn.
 */
#include "sidecar/native/text_processing/src/itn/en/quick_refusal.hpp"

namespace textnorm::itn::en::quick_refusal {
namespace {

thread_local bool switchedOn = true;

}  // namespace

bool enabled() noexcept { return switchedOn; }

Off::Off() noexcept : previous_(switchedOn) { switchedOn = false; }

Off::~Off() { switchedOn = previous_; }

}  // namespace textnorm::itn::en::quick_refusal
