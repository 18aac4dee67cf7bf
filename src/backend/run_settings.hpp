#pragma once

#include <cstdint>
#include <memory>

#include "backend/prob_backend.hpp"

namespace Backend {

/// The settings that a computation started with on a back-end that it shares with code it calls back (a
/// progress callback), kept apart from the settings that this code sets: each side finds the back-end as it
/// left it. Once a call-back has changed the back-end's settings (a setter, or a computation of its own), its
/// settings are put in place before each later call-back and the computation's right after it; `hand_back`
/// leaves the call-back's on the back-end when the computation ends, as if they had been set after it.
/// Costs one copy of the settings at the start and a version read around each call-back; once a call-back has
/// changed something, two restores around each later one, each dropping what the back-end had computed.
/// Inert on a back-end that keeps no settings (`IProbBackend::saveSettings` null).
class RunSettings {
public:
    /// Saves the back-end's current settings as the computation's.
    explicit RunSettings(std::shared_ptr<IProbBackend> backend);

    /// Runs `code` on the back-end's settings that the call-backs left, and returns what it returns; the
    /// computation's settings are back on the back-end when it returns (`take_put_back` then says so). When
    /// `code` throws, the back-end keeps the call-backs' settings, which then need no hand-back, and the
    /// exception goes on.
    template <typename CallBack>
    auto around(CallBack&& code) {
        if (!ours_) return code();
        if (theirs_) backend_->restoreSettings(*theirs_);
        const std::uint64_t before = backend_->settingsVersion();
        try {
            auto result = code();
            _after(backend_->settingsVersion() != before);
            return result;
        } catch (...) {
            // The back-end holds the call-backs' settings (a failed save or restore leaves them too).
            theirs_.reset();
            throw;
        }
    }

    /// Whether the computation's settings were put back on the back-end since the last call: the computation
    /// must then set its mask and input state again before it computes.
    bool take_put_back() noexcept {
        const bool put_back = put_back_;
        put_back_ = false;
        return put_back;
    }

    /// Puts the latest settings that the call-backs set back on the back-end; nothing when none changed them,
    /// or when the last call-back threw (the back-end holds its settings already). Once only.
    void hand_back();

private:
    /// After a call-back that returned: saves the back-end's settings as the call-backs' when `changed`, then
    /// puts the computation's back when the back-end holds the call-backs' settings.
    void _after(bool changed);

    std::shared_ptr<IProbBackend> backend_;
    std::unique_ptr<IProbBackend::Settings> ours_;
    std::unique_ptr<IProbBackend::Settings> theirs_;
    bool put_back_ = false;
};

}  // namespace Backend
