#pragma once

#include <cstdint>
#include <memory>

#include "backend/prob_backend.hpp"

namespace Backend {

/// The settings that a computation started with on a back-end that it shares with code it calls back (a
/// progress callback), kept apart from what that code sets. A call-back that changes the back-end's settings
/// (a setter, or a computation of its own) has the computation's put back as soon as it returns; the latest
/// settings it set are put in place again by `hand_back` once the computation ends, as if they had been set
/// after it. Costs one copy of the settings at the start, one version read around each call-back, and two
/// copies and a recomputation after each call-back that changed something. Inert on a back-end that keeps no
/// settings (`IProbBackend::saveSettings` null).
class RunSettings {
public:
    /// Saves the back-end's current settings as the computation's.
    explicit RunSettings(std::shared_ptr<IProbBackend> backend);

    /// Runs `code`. When it changed the back-end's settings, keeps them as the latest set by the caller and
    /// puts the computation's back: true then, and the computation must set its mask and input state again
    /// before it computes. When `code` throws, the back-end keeps what it set, which then becomes the
    /// latest (nothing to hand back), and the exception goes on.
    template <typename CallBack>
    bool call_back(CallBack&& code) {
        const std::uint64_t before = backend_->settingsVersion();
        try {
            code();
        } catch (...) {
            if (backend_->settingsVersion() != before) theirs_.reset();
            throw;
        }
        if (backend_->settingsVersion() == before || !ours_) return false;
        _take_back();
        return true;
    }

    /// Puts the latest settings that a call-back set (and `call_back` took away) back on the back-end; nothing
    /// when no call-back changed them, or when the last one to change them threw. Once only.
    void hand_back();

private:
    /// Saves the back-end's settings as the caller's, then puts the computation's back.
    void _take_back();

    std::shared_ptr<IProbBackend> backend_;
    std::unique_ptr<IProbBackend::Settings> ours_;
    std::unique_ptr<IProbBackend::Settings> theirs_;
};

}  // namespace Backend
