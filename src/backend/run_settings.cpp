#include "backend/run_settings.hpp"

#include <utility>

namespace Backend {

RunSettings::RunSettings(std::shared_ptr<IProbBackend> backend)
    : backend_(std::move(backend)), ours_(backend_->saveSettings()) {}

void RunSettings::_take_back() {
    try {
        theirs_ = backend_->saveSettings();
    } catch (...) {
        // The back-end still holds the caller's settings, newer than any saved before: nothing to hand back.
        theirs_.reset();
        throw;
    }
    // Should this fail, `hand_back` still puts the caller's settings back at the end.
    backend_->restoreSettings(*ours_);
}

void RunSettings::hand_back() {
    if (!theirs_) return;
    const std::unique_ptr<IProbBackend::Settings> theirs = std::move(theirs_);
    backend_->restoreSettings(*theirs);
}

}  // namespace Backend
