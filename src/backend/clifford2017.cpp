#include "backend/clifford2017.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <list>
#include <stdexcept>
#include <thread>
#include <utility>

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
    const unsigned int count = cliffordRunnerCount(thread_count, std::thread::hardware_concurrency());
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

void Clifford2017::setAdvanceCallback(AdvanceCallback callback, std::chrono::milliseconds interval) {
    advance_callback_ = std::move(callback);
    advance_interval_ = interval < std::chrono::milliseconds(1) ? std::chrono::milliseconds(1000) : interval;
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
    if (input_state_.m() != unitary_.rows()) throw std::runtime_error("Matrix/input state sizes mismatch");
    if (changed || runners_.empty()) {
        while (!runners_.empty()) runners_.pop_back();  // old runners go from the last to the first
        runners_ = createRunners(config_, true);
    }
    const Matrix prepared = _prepareUS();
    for (auto& runner : runners_) runner->setPreparedMatrix(prepared);
    prepared_ = true;
}

Matrix Clifford2017::_prepareUS() const {
    const int n = input_state_.n();
    const int m = input_state_.m();
    Matrix prepared(n, m);
    const unsigned char* code = input_state_.code().data();
    for (int photon = 0; photon < n; ++photon) prepared.row(photon) = unitary_.col(code[photon]).head(m).transpose();
    return prepared;
}

FockState Clifford2017::sample() {
    if (input_state_.n() == 0) return FockState(input_state_.m());
    prepare();
    return runners_.front()->sample();
}

namespace {

// Waits for every started task on every way out of `samples`. Leaving by an exception first drains the
// countdown, so the other runners stop after their current sample instead of drawing samples that
// nobody will read; the lists and counters they write outlive this guard.
class TaskJoiner {
public:
    TaskJoiner(std::vector<std::future<void>>& tasks, std::atomic<unsigned int>& remaining)
        : tasks_(tasks), remaining_(remaining), exceptions_(std::uncaught_exceptions()) {}
    TaskJoiner(const TaskJoiner&) = delete;
    TaskJoiner& operator=(const TaskJoiner&) = delete;
    ~TaskJoiner() {
        if (std::uncaught_exceptions() > exceptions_) remaining_.store(0);
        for (auto& task : tasks_)
            if (task.valid()) task.wait();
    }

private:
    std::vector<std::future<void>>& tasks_;
    std::atomic<unsigned int>& remaining_;
    int exceptions_;
};

// Waits until `deadline` for all tasks; true when every task has finished.
bool all_finished_by(std::vector<std::future<void>>& tasks, std::chrono::steady_clock::time_point deadline) {
    for (auto& task : tasks)
        if (task.wait_until(deadline) != std::future_status::ready) return false;
    return true;
}

}  // namespace

std::vector<FockState> Clifford2017::samples(unsigned int count) {
    if (input_state_.n() == 0) return std::vector<FockState>(count, input_state_);
    prepare();

    const std::string sampling_message = "Sampling...";
    const std::size_t runner_count = runners_.size();
    std::atomic<unsigned int> remaining{count};
    std::vector<std::list<FockState>> lists;
    lists.reserve(runner_count);  // no list moves while the tasks write to them
    std::vector<std::atomic<unsigned int>> stored(runner_count);
    std::vector<std::future<void>> tasks;
    tasks.reserve(runner_count);
    TaskJoiner joiner(tasks, remaining);

    for (std::size_t index = 0; index < runner_count; ++index) {
        std::list<FockState>& list = lists.emplace_back();
        const uint32_t seed = RNG::rng();
        tasks.push_back(std::async(std::launch::async,
                                   [runner = runners_[index].get(), &remaining, &list, &counter = stored[index], seed] {
                                       RNG::seed_thread(seed);
                                       runner->generateSamplesLoop(remaining, list, counter);
                                   }));
    }

    if (advance_callback_) {
        advance_callback_(0.0, sampling_message);
        // Reports once per interval until every sample is claimed, the stop flag is raised, or every task
        // has ended (a task that failed leaves its share of the countdown unclaimed).
        while (remaining.load() != 0) {
            if (all_finished_by(tasks, std::chrono::steady_clock::now() + advance_interval_)) break;
            if (InterruptSignalHandler::interrupted.load()) break;
            unsigned long long drawn = 0;
            for (const auto& counter : stored) drawn += counter.load();
            if (advance_callback_(static_cast<double>(drawn) / static_cast<double>(count), sampling_message)) {
                InterruptSignalHandler::interrupted.exchange(true);
                break;
            }
        }
    }

    for (auto& task : tasks) task.wait();
    std::size_t total = 0;
    for (const auto& list : lists) total += list.size();
    std::vector<FockState> result;
    result.reserve(total);
    for (std::size_t index = 0; index < runner_count; ++index) {
        tasks[index].get();  // rethrows the task's exception, first failing runner first
        for (auto& state : lists[index]) result.push_back(std::move(state));
    }
    if (advance_callback_) advance_callback_(1.0, sampling_message);
    return result;
}

}  // namespace Backend
