#include "backend/run_settings.hpp"

#include <utility>

namespace Backend {

RunSettings::RunSettings(std::shared_ptr<IProbBackend> backend)
    : backend_(std::move(backend)), ours_(backend_->saveSettings()) {}

void RunSettings::_after(bool changed) {
    if (changed) theirs_ = backend_->saveSettings();
    if (!theirs_) return;  // no call-back has changed anything: the back-end holds the computation's settings
    backend_->restoreSettings(*ours_);
    put_back_ = true;
}

void RunSettings::hand_back() {
    if (!theirs_) return;
    const std::unique_ptr<IProbBackend::Settings> theirs = std::move(theirs_);
    backend_->restoreSettings(*theirs);
}

}  // namespace Backend
