#include "backend/sampling_run.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <new>
#include <utility>

#include "runtime/memory_budget.hpp"

namespace Backend {

namespace {

const std::string sampling_message = "Sampling...";

// Makes every way out of a run wait for its tasks (the tasks join as they are destroyed), so that no task
// outlives the shares it draws. Leaving by an exception (a failing share or callback) first leaves no work to
// claim and stops the run, so that the tasks end after their current sample, or inside it, instead of drawing
// samples that nobody reads.
class TaskJoiner {
public:
    TaskJoiner(SamplingShares& shares, InterruptSignalHandler::Poll poll)
        : shares_(shares), poll_(poll), exceptions_(std::uncaught_exceptions()) {}
    TaskJoiner(const TaskJoiner&) = delete;
    TaskJoiner& operator=(const TaskJoiner&) = delete;
    ~TaskJoiner() {
        if (std::uncaught_exceptions() > exceptions_) {
            shares_.drain();
            poll_.request_stop();
        }
    }

private:
    SamplingShares& shares_;
    InterruptSignalHandler::Poll poll_;
    int exceptions_;
};

// Waits until `deadline` for all tasks; true when every task has ended.
bool all_ended_by(const std::vector<Task>& tasks, Task::Clock::time_point deadline) {
    for (const auto& task : tasks)
        if (!task.ended_by(deadline)) return false;
    return true;
}

// Frees the storage of `block`, emptied, and, with `give_back_pages`, gives its whole pages back to the system first:
// the C library's allocator keeps freed storage of a block's size for its later allocations, and its pages, once
// written, stay charged to the process (to a memory cgroup, and against the room that the checks read) until then.
// Given back block by block: once a task's blocks are all freed they end its thread's arena, where a later trim of
// the allocator (`Memory::give_back_free_pages`) does not reach them.
void free_block(std::vector<FockState>& block, bool give_back_pages) noexcept {
    if (give_back_pages) {
        const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        const auto start = reinterpret_cast<std::uintptr_t>(block.data());
        const std::uintptr_t first_page = (start + page - 1) / page * page;
        const std::uintptr_t end_page = (start + block.capacity() * sizeof(FockState)) / page * page;
        if (end_page > first_page)
            madvise(reinterpret_cast<void*>(first_page), end_page - first_page, MADV_DONTNEED);
    }
    std::vector<FockState>().swap(block);
}

}  // namespace

double sample_bytes(int photons) noexcept {
    return static_cast<double>(sizeof(FockState)) +
           CodeBuffer::heap_bytes(static_cast<std::size_t>(std::max(photons, 0)));
}

SampleHolding::SampleHolding(int photons, std::size_t shares, std::string what)
    : photons_(photons), shares_(shares), what_(std::move(what)) {}

double SampleHolding::bytes(std::size_t count) const noexcept {
    // Per share: the blocks of samples held beyond the result's storage (the one its task fills, or the calling
    // thread's spill; one handed in and waiting, one being moved; one kept empty for reuse: see
    // `SampleBlocks::limit_waiting`), and what its runner or worker holds (buffers, inputs, detector clones;
    // measured at about 0.6 MB for a run with one worker, all shares together). Blocks that wait within the
    // result's storage are not counted here: the storage of a run that lets them is reserved for what the room
    // holds twice over (`reservable`), and they take no more than the part of it that they would fill. The
    // threads' stacks are not counted: a share whose thread cannot start is drawn on the calling thread.
    constexpr double blocks_per_share = 4;
    constexpr double share_bytes = 256 << 10;
    constexpr double run_bytes = 1 << 20;
    const double per_share =
        share_bytes + blocks_per_share * static_cast<double>(SampleBlocks::kBlock) * sample_bytes(photons_);
    const double held_besides = run_bytes + static_cast<double>(shares_) * per_share;
    return static_cast<double>(count) * sample_bytes(photons_) + held_besides;
}

double SampleHolding::room() const noexcept { return Memory::available(); }

std::string SampleHolding::refusal(std::size_t count, double room) const {
    return fmt::format("{} samples of {} take {}", count, what_, Memory::beyond_room(bytes(count), room));
}

std::string SampleHolding::ran_out(std::size_t count, double room) const {
    if (!Memory::fits(bytes(count), room, Memory::Request::Growth)) return refusal(count, room);
    return fmt::format("memory ran out while they were drawn, {:.3g} bytes of it left", room);
}

double SampleHolding::_room_for(double needed, Memory::Request request) const {
    const double now = room();
    if (Memory::fits(needed, now, request) || !Memory::give_back_free_pages()) return now;
    return room();
}

void SampleHolding::require(std::size_t count, Memory::Request request) const {
    const double needed = bytes(count);
    if (Memory::fits(needed, 0, request)) return;  // granted unasked
    const double now = _room_for(needed, request);
    if (!Memory::fits(needed, now, request)) throw Memory::TooLarge(refusal(count, now));
}

std::optional<std::size_t> SampleHolding::reservable(std::size_t most, std::size_t least) const {
    const double now = _room_for(bytes(2 * most), Memory::Request::Growth);
    std::size_t count = most;
    while (count > least && !Memory::fits(bytes(2 * count), now, Memory::Request::Growth)) count /= 2;
    count = std::max(count, std::min(least, most));
    if (!Memory::fits(bytes(count), now, Memory::Request::Growth)) return std::nullopt;
    return count;
}

/// The end of a run whose samples cannot be held: "{drawn} samples drawn could not be held: {refusal}".
Memory::TooLarge samples_not_held(std::size_t drawn, const std::string& refusal) {
    return Memory::TooLarge(fmt::format("{} samples drawn could not be held: {}", drawn, refusal));
}

bool draw_share(SamplingShares& shares, std::size_t index, std::vector<FockState>& out,
                const std::function<bool()>* pause, InterruptSignalHandler::Poll poll) {
    try {
        return shares.draw(index, out, pause);
    } catch (const KeyboardInterruptException&) {
        // The stop reached a sample under way: that sample is dropped, and those drawn before it are kept.
        if (!poll.stopped()) throw;
        return true;
    }
}

std::vector<FockState> SampleBlocks::new_block() const {
    std::vector<FockState> block;
    block.reserve(reserved_);
    return block;
}

void SampleBlocks::limit_waiting(std::size_t tasks, const std::vector<FockState>& result, bool up_to_storage,
                                 bool give_back_pages) {
    const std::lock_guard lock(mutex_);
    waiting_limit_ = std::max<std::size_t>(tasks, 1);
    up_to_storage_ = up_to_storage;
    give_back_pages_ = give_back_pages;
    result_size_ = result.size();
    result_capacity_ = result.capacity();
}

bool SampleBlocks::_may_hand_in(std::size_t count) const noexcept {
    return full_.size() < waiting_limit_ ||
           (up_to_storage_ && result_size_ + waiting_samples_ + count <= result_capacity_);
}

void SampleBlocks::hand_in(std::vector<FockState>& block, const InterruptSignalHandler::Poll* stopped) {
    std::vector<FockState> empty;
    bool wake = false;
    {
        std::unique_lock lock(mutex_);
        // The wait looks at the run's stop every millisecond: a calling thread that leaves the run stops it, and
        // moves nothing more.
        while (stopped && !_may_hand_in(block.size()) && !stopped->stopped()) {
            signal_.notify_one();
            moved_.wait_for(lock, std::chrono::milliseconds(1));
        }
        waiting_samples_ += block.size();
        full_.push_back(std::move(block));
        wake = stopped && full_.size() >= waiting_limit_;
        if (!empty_.empty()) {
            empty = std::move(empty_.back());
            empty_.pop_back();
        }
    }
    if (wake) signal_.notify_one();
    block = empty.capacity() == 0 ? new_block() : std::move(empty);  // outside the lock: the run's first blocks
}

void SampleBlocks::hand_in_last(std::vector<FockState>& block) {
    bool last = false;
    {
        const std::lock_guard lock(mutex_);
        if (!block.empty()) {
            waiting_samples_ += block.size();
            full_.push_back(std::move(block));
        }
        ++tasks_ended_;
        last = all_ended_ = tasks_started_ && tasks_ended_ == *tasks_started_;
    }
    if (last) signal_.notify_one();
}

void SampleBlocks::all_started(std::size_t tasks) {
    const std::lock_guard lock(mutex_);
    tasks_started_ = tasks;
    all_ended_ = tasks_ended_ == tasks;
}

std::size_t SampleBlocks::waiting_samples() {
    const std::lock_guard lock(mutex_);
    return waiting_samples_;
}

std::size_t SampleBlocks::tasks_ended() {
    const std::lock_guard lock(mutex_);
    return tasks_ended_;
}

void SampleBlocks::wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    signal_.wait_until(lock, deadline, [this] { return all_ended_ || full_.size() >= waiting_limit_; });
}

void SampleBlocks::move_into(std::vector<FockState>& result,
                             const std::function<void(std::size_t)>& make_room) {
    std::vector<std::vector<FockState>> taken;
    std::size_t kept = 0;  // empty blocks kept for reuse, at most
    {
        const std::lock_guard lock(mutex_);
        taken.swap(full_);
        kept = empty_.size();
    }
    moved_.notify_all();  // the tasks may fill their next blocks while these are moved
    std::size_t count = 0;
    for (const auto& block : taken) count += block.size();
    if (count > 0) make_room(count);
    // Freed block by block as they are moved, beyond the few kept: the blocks drawn during a long callback do not
    // stay allocated beside the storage that their samples now fill.
    for (auto& block : taken) {
        result.insert(result.end(), std::make_move_iterator(block.begin()), std::make_move_iterator(block.end()));
        block.clear();
        if (kept < waiting_limit_)
            ++kept;
        else
            free_block(block, give_back_pages_);
    }
    const std::lock_guard lock(mutex_);
    for (auto& block : taken)
        if (block.capacity() > 0) empty_.push_back(std::move(block));
    waiting_samples_ -= count;
    result_size_ = result.size();
    result_capacity_ = result.capacity();
}

void SampleBlocks::start_over_after_fork() noexcept {
    // A task of the parent may have been waiting for its blocks to be moved, or signalling, at the fork: the
    // condition variables are built anew over the copies, not destroyed (one with waiters cannot be), since a
    // notification in the child would otherwise wait for waiters that the child does not have.
    new (&signal_) std::condition_variable();
    new (&moved_) std::condition_variable();
    if (mutex_.try_lock()) {
        // No task held the lock at the fork: the blocks are whole, and are freed as usual.
        full_.clear();
        waiting_samples_ = 0;
        tasks_ended_ = 0;
        tasks_started_.reset();
        all_ended_ = false;
        mutex_.unlock();
        return;
    }
    // Built over the copy without destroying it: the task that held the lock may have left the vectors half
    // changed, and its lock stays held in the child.
    const std::size_t reserved = reserved_, waiting_limit = waiting_limit_;
    new (this) SampleBlocks();
    reserved_ = reserved;
    waiting_limit_ = waiting_limit;
}

SamplingRun::SamplingRun(Report report, std::chrono::milliseconds interval)
    : report_(std::move(report)), interval_(interval) {}

std::vector<FockState> SamplingRun::run(SamplingShares& shares, std::chrono::nanoseconds inline_time,
                                        std::size_t expected, const SampleHolding* holding) {
    if (!report_ && holding) holding->require(expected);
    holding_ = holding;
    expected_ = expected;
    blocks_.size_for(expected);
    for (bool first = true;; first = false) {
        // Returned as it is, moved: a copy would hold every sample twice at the call's end.
        std::vector<FockState> result;
        if (_attempt(shares, inline_time, first, result)) return result;
    }
}

bool SamplingRun::_attempt(SamplingShares& shares, std::chrono::nanoseconds inline_time, bool first,
                           std::vector<FockState>& result) {
    drawing_ = false;
    started_over_ = false;
    const std::size_t share_count = shares.share_count();
    _draw_seeds(share_count);
    const bool room_bound = _reserve(result);
    // A run that reports reserves its result for what the room holds twice over: the tasks may fill blocks as far
    // as its storage holds while the calling thread is in a callback. One that does not report has checked its
    // samples once, and draws share 0 on the calling thread, which moves the blocks between its own samples. The
    // blocks freed give their pages back where the room bounds the samples: pages kept for the next blocks would
    // count against each growth's check (a run with room to spare takes them again at no cost).
    blocks_.limit_waiting(share_count, result, bool(report_), room_bound);
    try {
        return _draw_attempt(shares, inline_time, first, result);
    } catch (const Memory::TooLarge&) {
        throw;
    } catch (const std::bad_alloc&) {
        // Memory ran out on the way, here or on a task (which read the room then), before the checks could refuse
        // the samples (what the shares hold besides them, and the threads' stacks, took it): the run ends as when a
        // growth is refused. Its tasks have ended, their blocks handed in.
        if (!holding_) throw;
        const std::size_t drawn = result.size() + blocks_.waiting_samples();
        const double room = room_when_out_of_memory_ ? *room_when_out_of_memory_ : holding_->room();
        throw samples_not_held(drawn, holding_->ran_out(drawn + SampleBlocks::kBlock, room));
    }
}

bool SamplingRun::_draw_attempt(SamplingShares& shares, std::chrono::nanoseconds inline_time, bool first,
                                std::vector<FockState>& result) {
    const std::size_t share_count = shares.share_count();
    if (report_ && first) _call_report(shares, 0.0);
    next_report_ = Clock::now() + interval_;
    drawing_ = true;
    const auto limit = inline_deadline(inline_time);
    if (limit) {
        const Drawn drawn = _draw_here(shares, 0, *first_stream_, *limit, result);
        if (drawn != Drawn::paused) return drawn == Drawn::ended;
    }

    const InterruptSignalHandler::Poll poll = this->poll();
    std::vector<Task> tasks;  // joined as they are destroyed, after `joiner` (left be in a child forked since)
    std::vector<std::size_t> task_shares;
    tasks.reserve(share_count);
    task_shares.reserve(share_count);
    const TaskJoiner joiner(shares, poll);
    // Draws a share here, from its own seed, when no thread could run it.
    const auto draw_here_instead = [&](std::size_t index) {
        if (index == 0) return _draw_here(shares, 0, *first_stream_, Clock::time_point::max(), result);
        RNG::TaskStream stream(seeds_[index]);
        return _draw_here(shares, index, stream, Clock::time_point::max(), result);
    };
    // A run that reports keeps the calling thread for its reports and gathering, and gives share 0 a task of its
    // own; otherwise the calling thread would only wait, so it draws share 0 itself, after starting the others'
    // tasks (one thread fewer to start and join). Share 0 goes on in any case: the calling thread may have handed
    // it over in the middle of its work (a sampling simulator's worker holding the credit of a sample that its
    // shots have not given yet).
    const bool first_here = !report_;
    for (std::size_t index = first_here ? 1 : 0;
         index < share_count && (index == 0 || shares.work_left()) && !poll.stopped(); ++index) {
        Task task = start_task([this, &shares, seed = seeds_[index], index, poll] {
            first_stream_->seed_task_thread(index, seed);
            try {
                std::vector<FockState> block = blocks_.new_block();
                const std::function<bool()> block_full = [&block] { return block.size() >= SampleBlocks::kBlock; };
                while (!draw_share(shares, index, block, &block_full, poll)) blocks_.hand_in(block, &poll);
                blocks_.hand_in_last(block);
            } catch (...) {
                _note_if_out_of_memory(std::current_exception());
                // The others stop too, inside a sample under way (a long one could hold the failure back): the
                // run's outcome is this exception.
                shares.drain();
                poll.request_stop();
                std::vector<FockState> none;
                blocks_.hand_in_last(none);
                throw;
            }
        });
        if (task.valid()) {
            tasks.push_back(std::move(task));
            task_shares.push_back(index);
        } else if (draw_here_instead(index) == Drawn::forked) {
            return false;
        }
    }
    // Without reports no child is forked here.
    if (first_here) _draw_here(shares, 0, *first_stream_, Clock::time_point::max(), result);
    if (!_gather_while_running(shares, tasks, result)) return false;
    // Every task has ended; the first failure in share order is rethrown.
    for (std::size_t position = 0; position < tasks.size(); ++position)
        if (!tasks[position].get() && draw_here_instead(task_shares[position]) == Drawn::forked) return false;
    _gather(result);
    return true;
}

SamplingRun::Drawn SamplingRun::_draw_here(SamplingShares& shares, std::size_t index, RNG::TaskStream& stream,
                                           Clock::time_point until, std::vector<FockState>& result) {
    Clock::time_point now{};
    std::size_t next_gathering = result.size() + SampleBlocks::kBlock;
    // The share draws into the result itself while its storage has room, and into a block once it is full, handed
    // in as the tasks hand theirs: the storage grows only for samples drawn, and only after the check
    // (`_make_room`), never inside a draw.
    std::vector<FockState> spill;
    std::vector<FockState>* target = &result;
    // Asked between two samples: the share hands control back when blocks may wait to be moved into the
    // result, the result's storage has become full, a report is due or the time is up.
    const std::function<bool()> pause = [&] {
        if (result.size() + spill.size() >= next_gathering) return true;
        if (target == &result && result.size() == result.capacity()) return true;
        if (report_ == nullptr && until == Clock::time_point::max()) return false;
        now = Clock::now();
        return now >= until || (report_ && now >= next_report_);
    };
    for (;;) {
        const bool full = result.size() == result.capacity();
        if (full && spill.capacity() == 0) spill = blocks_.new_block();
        target = full ? &spill : &result;
        bool ended;
        {
            const RNG::TaskStream::Use use(stream);
            ended = draw_share(shares, index, *target, &pause, poll());
        }
        if (!spill.empty()) blocks_.hand_in(spill);
        _gather(result);
        next_gathering = result.size() + SampleBlocks::kBlock;
        if (ended) return Drawn::ended;
        if (now >= until) return Drawn::paused;
        // With the caller's own generator.
        if (report_ && now >= next_report_ && _report(shares)) return started_over_ ? Drawn::forked : Drawn::ended;
    }
}

void SamplingRun::_note_if_out_of_memory(const std::exception_ptr& failure) noexcept {
    if (!holding_) return;
    try {
        std::rethrow_exception(failure);
    } catch (const Memory::TooLarge&) {
    } catch (const std::bad_alloc&) {
        const std::lock_guard lock(out_of_memory_mutex_);
        if (!room_when_out_of_memory_) room_when_out_of_memory_ = holding_->room();
    } catch (...) {
    }
}

void SamplingRun::_draw_seeds(std::size_t share_count) {
    seeds_.resize(share_count);
    for (auto& seed : seeds_) seed = RNG::rng();
    first_stream_.emplace(seeds_[0]);
    seeds_generation_ = RNG::fork_generation();
}

bool SamplingRun::_call_report(SamplingShares& shares, double progress) {
    // In a child that the callback forked, which has only this thread of its parent's.
    const auto renew_in_child = [&] {
        if (RNG::fork_generation() == seeds_generation_) return;
        if (!drawing_) {
            _draw_seeds(seeds_.size());
            return;
        }
        seeds_generation_ = RNG::fork_generation();
        started_over_ = true;
        blocks_.start_over_after_fork();
        shares.start_over();
    };
    bool stop = false;
    try {
        stop = report_(progress, sampling_message);
    } catch (...) {
        // The run ends with the callback's exception; in a child, the shares still leave the objects that the
        // parent's threads drew with as they are, instead of destroying them on the way out.
        renew_in_child();
        throw;
    }
    // A child goes on with the run: Ctrl-C is watched for there too.
    InterruptSignalHandler::resume_after_callback();
    renew_in_child();
    return stop;
}

bool SamplingRun::_report(SamplingShares& shares) {
    const InterruptSignalHandler::Poll poll = this->poll();
    if (poll.stopped()) return true;
    if (_call_report(shares, shares.done())) {
        poll.request_stop();
        return true;
    }
    if (started_over_) return true;
    next_report_ = Clock::now() + interval_;
    return false;
}

bool SamplingRun::_gather_while_running(SamplingShares& shares, std::vector<Task>& tasks,
                                        std::vector<FockState>& result) {
    // Wakes when the last task ends, a report is due, or after a pause at the longest, to move the blocks handed
    // in meanwhile (a task whose thread ran nothing ends without a word, and is seen ended by its state).
    constexpr auto longest_pause = std::chrono::milliseconds(10);
    blocks_.all_started(tasks.size());
    bool reporting = bool(report_);
    for (;;) {
        const Clock::time_point now = Clock::now();
        blocks_.wait_until(reporting ? std::min(next_report_, now + longest_pause) : now + longest_pause);
        _gather(result);
        if (blocks_.tasks_ended() == tasks.size() || all_ended_by(tasks, Clock::time_point{})) return true;
        // Reports while work is left: a run whose tasks failed, or ran out of inputs, leaves some unclaimed.
        if (reporting && Clock::now() >= next_report_) {
            reporting = shares.work_left() && !_report(shares);
            if (started_over_) return false;
        }
    }
}

void SamplingRun::_gather(std::vector<FockState>& result) {
    blocks_.move_into(result, [&](std::size_t count) { _make_room(result, count); });
}

bool SamplingRun::_reserve(std::vector<FockState>& result) const {
    // Reserved up front, so that the result never moves while it grows (moving millions of samples would hold a
    // stop back). A run without reports draws all it expects: `run` checked that they fit, and an allocation that
    // fails anyway says what it was for.
    if (!report_) {
        try {
            result.reserve(expected_);
        } catch (const std::bad_alloc&) {
            if (!holding_) throw;
            throw Memory::TooLarge(holding_->refusal(expected_, holding_->room()));
        }
        return false;
    }
    // A run that reports may be stopped long before it draws all it expects: its storage is reserved for no more
    // than the room holds twice over (it is written unchecked up to there, blocks of samples may wait beside it as
    // far as it holds them, and it must be able to grow once), and grows from there as its samples come. An
    // allocation refused all the same (a room that shrank meanwhile) is tried again at half the size, down to a
    // block's worth, whose refusal ends the run as a refused growth does.
    const std::size_t least = SampleBlocks::kBlock;
    const std::size_t wanted = std::min(expected_, kReserveCap);
    std::size_t reservation = wanted;
    if (holding_) {
        // Not even a block's worth beside what the run holds: the run ends before it draws, as it would at its
        // first growth.
        const std::optional<std::size_t> reservable = holding_->reservable(reservation, least);
        if (!reservable) throw samples_not_held(0, holding_->refusal(std::min(reservation, least), holding_->room()));
        reservation = *reservable;
    }
    for (;;) {
        try {
            result.reserve(reservation);
            return reservation < wanted;
        } catch (const std::bad_alloc&) {
            if (reservation > least) {
                reservation = std::max(reservation / 2, least);
                continue;
            }
            if (!holding_) throw;
            throw samples_not_held(0, holding_->refusal(reservation, holding_->room()));
        }
    }
}

void SamplingRun::_make_room(std::vector<FockState>& result, std::size_t drawn) {
    const std::size_t needed = result.size() + drawn;
    if (needed <= result.capacity()) return;
    // Twice the storage, as the vector would grow by itself, but no more than the run expects when that is enough.
    std::size_t grown = std::max(needed, 2 * result.capacity());
    if (needed <= expected_) grown = std::min(grown, expected_);
    if (!holding_) {
        result.reserve(grown);
        return;
    }
    try {
        holding_->require(grown, Memory::Request::Growth);
    } catch (const Memory::TooLarge& refusal) {
        throw samples_not_held(needed, refusal.what());
    }
    try {
        result.reserve(grown);
    } catch (const std::bad_alloc&) {
        // The room shrank since it was read, or the allocator found no place for the storage in it.
        throw samples_not_held(needed, holding_->refusal(grown, holding_->room()));
    }
}

void SamplingRun::report_end() const {
    if (report_) report_(1.0, sampling_message);
}

}  // namespace Backend
