#include "backend/clifford2017.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backend/sampling_run.hpp"
#include "backend/unitary_check.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/logging.hpp"
#include "runtime/rng.hpp"

namespace Backend {

unsigned int cliffordRunnerCount(unsigned int requested, unsigned int hardware) noexcept {
    const unsigned int hardware_threads = std::max(hardware, 1u);
    const unsigned int count = requested == 0 ? hardware_threads : requested;
    return std::min(count, hardware_threads * kMaxRunnersPerHardwareThread);
}

template <class P>
std::vector<std::unique_ptr<ICliffordRunner>> createCliffordRunners(unsigned int thread_count) {
    const unsigned int count = cliffordRunnerCount(thread_count, hardware_thread_count());
    std::vector<std::unique_ptr<ICliffordRunner>> runners;
    runners.reserve(count);
    while (runners.size() < count) runners.push_back(std::make_unique<Clifford2017CPU<P>>());
    log_on_channel(Logging::Channel::General, spdlog::level::debug, "Clifford2017: Using {} threads to compute samples",
                   runners.size());
    return runners;
}

template std::vector<std::unique_ptr<ICliffordRunner>> createCliffordRunners<SinglePrecision>(unsigned int);
template std::vector<std::unique_ptr<ICliffordRunner>> createCliffordRunners<DoublePrecision>(unsigned int);

std::vector<std::unique_ptr<ICliffordRunner>> Clifford2017::createRunners(const Config& settings, bool) const {
    if (settings.use_single_precision) return createCliffordRunners<SinglePrecision>(settings.compute_max_thread_count);
    return createCliffordRunners<DoublePrecision>(settings.compute_max_thread_count);
}

void Clifford2017::setUnitary(Matrix unitary) {
    // The prepared matrix reads m entries of every column: only a square unitary maps the input's modes
    // onto as many output modes.
    if (unitary.rows() != unitary.cols()) throw std::runtime_error("Matrix is not unitary");
    checkUnitary(unitary);
    unitary_ = std::move(unitary);
    prepared_ = false;
}

void Clifford2017::setInputState(FockState input_state) {
    if (input_state == input_state_) return;
    input_state_ = std::move(input_state);
    prepared_ = false;
}

bool Clifford2017::configChanged() {
    const bool changed = config_.use_single_precision != config.use_single_precision ||
                         config_.compute_max_thread_count != config.compute_max_thread_count;
    config_ = config;
    if (changed) prepared_ = false;
    return changed;
}

void Clifford2017::prepare() {
    const bool changed = configChanged();
    if (!changed && prepared_) return;
    _checkSizes();
    if (changed || runners_.empty()) {
        while (!runners_.empty()) runners_.pop_back();  // old runners go from the last to the first
        runners_ = createRunners(config_, true);
    }
    _handPreparedMatrix(runners_);
    prepared_ = true;
}

void Clifford2017::_checkSizes() const {
    if (input_state_.m() != unitary_.rows()) throw std::runtime_error("Matrix/input state sizes mismatch");
}

void Clifford2017::_handPreparedMatrix(std::vector<std::unique_ptr<ICliffordRunner>>& runners) const {
    const Matrix prepared = _prepareUS();
    for (auto& runner : runners) runner->setPreparedMatrix(prepared);
}

Matrix Clifford2017::_prepareUS() const {
    const int n = input_state_.n();
    const int m = input_state_.m();
    Matrix prepared(n, m);
    const unsigned char* code = input_state_.code().data();
    for (int photon = 0; photon < n; ++photon) prepared.row(photon) = unitary_.col(code[photon]).head(m).transpose();
    return prepared;
}

/// The runners of one call: the object's own, prepared, when no other call draws with them; otherwise runners
/// made for this call alone from the global configuration, so that a call from a progress callback (or from
/// another thread meanwhile) neither rebuilds nor shares the runners that the other call's tasks are using.
class Clifford2017::RunnersInUse {
public:
    explicit RunnersInUse(Clifford2017& owner) : owner_(owner) {
        bool busy = false;
        claimed_ = owner.runners_busy_.compare_exchange_strong(busy, true);
        if (claimed_) {
            try {
                owner.prepare();
            } catch (...) {
                owner.runners_busy_.store(false);
                throw;
            }
            single_precision_ = owner.config_.use_single_precision;
            return;
        }
        owner._checkSizes();
        single_precision_ = config.use_single_precision;
        own_ = owner.createRunners(config, true);
        owner._handPreparedMatrix(own_);
    }

    /// In a child forked while the runners drew: as many fresh runners of the same precision, handed `prepared`
    /// (the prepared matrix of the run), in place of those, which are left as they are (their threads, which the
    /// child does not have, may have stopped in the middle of changing them). The child may have changed the
    /// owner's unitary, input or configuration since the run started: the owner's runners then count as not
    /// prepared, and its next call prepares them from what it holds by then (or, should this fail, rebuilds them).
    void replace_after_fork(const Matrix& prepared) {
        auto& runners = this->runners();
        const std::size_t count = runners.size();
        for (auto& runner : runners) static_cast<void>(runner.release());
        runners.clear();
        if (claimed_) owner_.prepared_ = false;
        std::vector<std::unique_ptr<ICliffordRunner>> fresh;
        fresh.reserve(count);
        while (fresh.size() < count) {
            if (single_precision_)
                fresh.push_back(std::make_unique<Clifford2017CPU<SinglePrecision>>());
            else
                fresh.push_back(std::make_unique<Clifford2017CPU<DoublePrecision>>());
        }
        for (auto& runner : fresh) runner->setPreparedMatrix(prepared);
        runners = std::move(fresh);
    }
    ~RunnersInUse() {
        if (claimed_) owner_.runners_busy_.store(false);
    }
    RunnersInUse(const RunnersInUse&) = delete;
    RunnersInUse& operator=(const RunnersInUse&) = delete;

    std::vector<std::unique_ptr<ICliffordRunner>>& runners() noexcept { return claimed_ ? owner_.runners_ : own_; }

private:
    Clifford2017& owner_;
    bool claimed_ = false;
    bool single_precision_ = false;  // the precision of the runners
    std::vector<std::unique_ptr<ICliffordRunner>> own_;
};

FockState Clifford2017::sample() {
    if (input_state_.n() == 0) return FockState(input_state_.m());
    RunnersInUse in_use(*this);
    return in_use.runners().front()->sample(InterruptSignalHandler::Poll::on_this_thread());
}

namespace {

// The samples of a `samples` call, one share per runner, claimed from one countdown.
class RunnerShares final : public SamplingShares {
public:
    RunnerShares(std::vector<std::unique_ptr<ICliffordRunner>>& runners, unsigned int count,
                 InterruptSignalHandler::Poll poll, std::function<void()> replace_runners)
        : runners_(runners),
          stored_(runners.size()),
          count_(count),
          poll_(poll),
          replace_runners_(std::move(replace_runners)),
          remaining_(count) {}

    std::size_t share_count() const noexcept override { return runners_.size(); }

    bool draw(std::size_t index, std::vector<FockState>& out, const std::function<bool()>* pause) override {
        // Read once: the countdown's cache line is written at every claim.
        ICliffordRunner& runner = *runners_[index];
        std::atomic<unsigned int>& stored = stored_[index].count;
        const InterruptSignalHandler::Poll poll = poll_;
        unsigned int claimed = remaining_.load();
        for (bool first = true;; first = false) {
            if (!first && pause != nullptr && (*pause)()) return false;
            if (!claim_sample(remaining_, claimed, poll)) return true;
            out.push_back(runner.sample(poll));
            stored.fetch_add(1, std::memory_order_relaxed);
            claimed = remaining_.load();
        }
    }

    // The part of the samples stored so far, read without touching the runners' vectors.
    double done() const noexcept override {
        unsigned long long drawn = 0;
        for (const auto& stored : stored_) drawn += stored.count.load(std::memory_order_relaxed);
        return static_cast<double>(drawn) / static_cast<double>(count_);
    }

    bool work_left() const noexcept override { return remaining_.load() != 0; }
    void drain() noexcept override { remaining_.store(0); }
    // Every sample again, drawn by fresh runners (as many: one per share).
    void start_over() override {
        remaining_.store(0);  // nothing to draw, should the runners not be had
        replace_runners_();
        for (auto& stored : stored_) stored.count.store(0, std::memory_order_relaxed);
        remaining_.store(count_);
    }

private:
    struct alignas(64) Stored {
        std::atomic<unsigned int> count{0};
    };

    std::vector<std::unique_ptr<ICliffordRunner>>& runners_;
    std::vector<Stored> stored_;
    unsigned int count_;
    InterruptSignalHandler::Poll poll_;
    std::function<void()> replace_runners_;
    alignas(64) std::atomic<unsigned int> remaining_;  // on a cache line of its own
};

}  // namespace

double cliffordSampleCost(int n, int m) noexcept {
    // A fixed part and the draws (m weights per photon), the mode weights (i m per photon i) and the
    // row-deleted permanents (about i 2^(i-1) steps for photon i, (n - 1) 2^n in all), at about 1 ns each.
    const double photons = n, modes = m;
    const double permanents = n >= 2 ? (photons - 1) * std::ldexp(1.0, n) : 0.0;
    return 250 + photons * (60 + 6 * modes) + photons * photons * modes + permanents;
}

std::vector<FockState> Clifford2017::samples(unsigned int count) { return samples(count, Progress{}); }

std::vector<FockState> Clifford2017::samples(unsigned int count, const Progress& progress,
                                             std::optional<std::chrono::nanoseconds> inline_time) {
    const auto what = [this] { return fmt::format("{} photons over {} modes", input_state_.n(), input_state_.m()); };
    if (input_state_.n() == 0) {
        SampleHolding(0, 0, what()).require(count);
        return std::vector<FockState>(count, input_state_);
    }
    RunnersInUse in_use(*this);
    // The run checks all `count` samples before any is drawn, or, when it reports, each growth of its result.
    const SampleHolding holding(input_state_.n(), in_use.runners().size(), what());
    if (!inline_time) {
        const double work = static_cast<double>(count) * cliffordSampleCost(input_state_.n(), input_state_.m());
        inline_time = sampler_inline_time(work, in_use.runners().size(), bool(progress.callback));
    }
    using std::chrono::milliseconds;
    // The run's own stop: its progress callback stops this run's runners and nothing else.
    SamplingRun run(progress.callback,
                    progress.interval < milliseconds(1) ? milliseconds(1000) : progress.interval);
    // What a child forked from a report starts the samples over from: this run's prepared matrix, whatever the
    // child sets on the back-end meanwhile. Only the callback forks: a run without one keeps none.
    const Matrix run_matrix = progress.callback ? _prepareUS() : Matrix();
    RunnerShares shares(in_use.runners(), count, run.poll(),
                        [&in_use, &run_matrix] { in_use.replace_after_fork(run_matrix); });
    std::vector<FockState> result = run.run(shares, *inline_time, count, &holding);
    run.report_end();
    return result;
}

}  // namespace Backend
