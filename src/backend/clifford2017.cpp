#include "backend/clifford2017.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <list>
#include <optional>
#include <stdexcept>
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
    return runners_.front()->sample(InterruptSignalHandler::Poll::on_this_thread());
}

namespace {

using Clock = std::chrono::steady_clock;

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
bool all_finished_by(std::vector<std::future<void>>& tasks, Clock::time_point deadline) {
    for (auto& task : tasks)
        if (task.wait_until(deadline) != std::future_status::ready) return false;
    return true;
}

// Draws samples with `runner` on the calling thread, from runner 0's task stream, until every sample is
// claimed or the run of `poll` is stopped (true) or `until` has passed (false, the tasks take the rest). Between
// samples it makes the reports that the polling loop makes while tasks run: `report` (the fraction drawn,
// true to ask for a stop, which stops the run) once `next_report` has passed, with the caller's own generator
// back in place.
template <class Report>
bool draw_inline(ICliffordRunner& runner, RNG::TaskStream& stream, std::atomic<unsigned int>& remaining,
                 std::list<FockState>& list, std::atomic<unsigned int>& stored, Clock::time_point until,
                 const Report* report, Clock::time_point& next_report, std::chrono::milliseconds interval,
                 InterruptSignalHandler::Poll poll) {
    const bool timed = report != nullptr || until != Clock::time_point::max();
    for (;;) {
        Clock::time_point now{};
        {
            const RNG::TaskStream::Use use(stream);
            for (;;) {
                if (remaining.load() == 0 || poll.stopped()) return true;
                remaining.fetch_sub(1);
                list.push_back(runner.sample(poll));
                stored.fetch_add(1);
                if (timed && ((now = Clock::now()) >= until || (report != nullptr && now >= next_report))) break;
            }
        }
        if (now >= until) return false;
        if ((*report)()) {
            poll.request_stop();
            return true;
        }
        next_report = Clock::now() + interval;
    }
}

}  // namespace

double cliffordSampleCost(int n, int m) noexcept {
    // A fixed part and the draws (m weights per photon), the mode weights (i m per photon i) and the
    // row-deleted permanents (about i 2^(i-1) steps for photon i, (n - 1) 2^n in all), at about 1 ns each.
    const double photons = n, modes = m;
    const double permanents = n >= 2 ? (photons - 1) * std::ldexp(1.0, n) : 0.0;
    return 250 + photons * (60 + 6 * modes) + photons * photons * modes + permanents;
}

std::vector<FockState> Clifford2017::samples(unsigned int count) {
    if (input_state_.n() == 0) return std::vector<FockState>(count, input_state_);
    prepare();
    const double work = static_cast<double>(count) * cliffordSampleCost(input_state_.n(), input_state_.m());
    return samples(count, sampler_inline_time(work, runners_.size(), bool(advance_callback_)));
}

std::vector<FockState> Clifford2017::samples(unsigned int count, std::chrono::nanoseconds inline_time) {
    if (input_state_.n() == 0) return std::vector<FockState>(count, input_state_);
    prepare();

    // The run's own stop: its progress callback stops this run's runners and nothing else.
    const InterruptSignalHandler::RunScope run;
    const InterruptSignalHandler::Poll poll(&run.run());
    const std::string sampling_message = "Sampling...";
    const std::size_t runner_count = runners_.size();
    // The run reports through its own copy of the callback: the member may be replaced or cleared while the
    // callback runs (by code that the callback itself runs) without the callback being destroyed meanwhile.
    const AdvanceCallback advance = advance_callback_;
    // One seed per runner, in runner order, wherever the runner's share is drawn.
    std::vector<uint32_t> seeds(runner_count);
    for (auto& seed : seeds) seed = RNG::rng();
    RNG::TaskStream first_stream(seeds[0]);  // runner 0's draws, here or on its task
    std::atomic<unsigned int> remaining{count};
    std::vector<std::list<FockState>> lists(runner_count);  // never resized: no list moves while tasks write
    std::vector<std::atomic<unsigned int>> stored(runner_count);
    // One progress report: the fraction of the samples stored so far; true when the callback asks for a stop.
    const auto report = [&] {
        unsigned long long drawn = 0;
        for (const auto& counter : stored) drawn += counter.load();
        return advance(static_cast<double>(drawn) / static_cast<double>(count), sampling_message);
    };

    if (advance) advance(0.0, sampling_message);
    Clock::time_point next_report = Clock::now() + advance_interval_;
    const auto limit = inline_deadline(inline_time);
    const bool finished =
        limit && draw_inline(*runners_.front(), first_stream, remaining, lists.front(), stored.front(), *limit,
                             advance ? &report : nullptr, next_report, advance_interval_, poll);

    std::vector<std::future<void>> tasks;
    if (!finished) {
        tasks.reserve(runner_count);
        const TaskJoiner joiner(tasks, remaining);
        for (std::size_t index = 0; index < runner_count; ++index) {
            tasks.push_back(
                std::async(std::launch::async, [runner = runners_[index].get(), &remaining, &list = lists[index],
                                                &counter = stored[index], &first_stream, seed = seeds[index], index,
                                                poll] {
                    first_stream.seed_task_thread(index, seed);
                    runner->generateSamplesLoop(remaining, list, counter, poll);
                }));
        }
        // Reports once per interval until every sample is claimed, the run is stopped, or every task has
        // ended (a task that failed leaves its share of the countdown unclaimed).
        while (advance && remaining.load() != 0) {
            if (all_finished_by(tasks, next_report)) break;
            if (poll.stopped()) break;
            if (report()) {
                poll.request_stop();
                break;
            }
            next_report = Clock::now() + advance_interval_;
        }
    }
    for (auto& task : tasks) task.get();  // every task has ended; rethrows the first failing runner's exception

    std::size_t total = 0;
    for (const auto& list : lists) total += list.size();
    std::vector<FockState> result;
    result.reserve(total);
    for (auto& list : lists)
        for (auto& state : list) result.push_back(std::move(state));
    if (advance) advance(1.0, sampling_message);
    return result;
}

}  // namespace Backend
