/*
 * Implements the non-template half of the coroutine primitives: parking and waking tasks, lock
 * hand-over, abortable tasks and the void time-out. A waiting coroutine's handler either resumes
 * at once or sits in its state's list until a wake-up or a cancellation takes it out under the
 * mutex. All these paths end in one function that posts the handler to the waiter's executor, so
 * an entry is resumed at most once.
 */
#include "core/base/async.hpp"

#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

namespace pelko::async {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

void throw_if_cancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

bool WaitState::wake_one() {
  if (parked_.empty()) return false;
  Parked first = std::move(parked_.front());
  parked_.pop_front();
  resume(std::move(first), {});
  return true;
}

// Ends even when woken tasks want to wait again: they are only posted, and parking needs the mutex
// the caller holds.
void WaitState::wake_all() {
  while (wake_one()) {
  }
}

void WaitState::wake_all_and_unlock(std::unique_lock<std::mutex>& lock) {
  // The list is emptied before unlocking, since afterwards other threads may park or cancel on
  // this state.
  std::list<Parked> woken = std::move(parked_);
  parked_.clear();
  lock.unlock();
  for (Parked& p : woken) resume(std::move(p), {});
}

void WaitState::park_erased(WakeHandler handler, asio::any_io_executor work, ReadyRef ready) {
  std::lock_guard lock(mutex);
  if (ready()) {
    resume(Parked{0, std::move(handler), std::move(work)}, {});
    return;
  }
  // Ids start at 1, so the 0 used above for a task that never parks matches no list entry.
  std::uint64_t id = ++next_id_;
  auto slot = handler.get_cancellation_slot();
  // The slot holds an id, not an iterator, because the entry may already be gone when the
  // cancellation fires. The shared pointer keeps the state alive until then.
  if (slot.is_connected()) slot.template emplace<Unpark>(Unpark{shared_from_this(), id});
  parked_.push_back(Parked{id, std::move(handler), std::move(work)});
}

void WaitState::Unpark::operator()(asio::cancellation_type type) const {
  if (type != asio::cancellation_type::none) state->cancel(id);
}

void WaitState::cancel(std::uint64_t id) {
  std::lock_guard lock(mutex);
  auto it = std::find_if(parked_.begin(), parked_.end(), [id](const Parked& p) { return p.id == id; });
  if (it == parked_.end()) return;  // already woken: the wake-up wins
  Parked parked = std::move(*it);
  parked_.erase(it);
  resume(std::move(parked), asio::error::operation_aborted);
}

// Never runs the task inline: the waker may hold a lock or be a thread outside the runtime.
void WaitState::resume(Parked parked, error_code ec) {
  // This local executor tracks outstanding work until the post has queued the handler, so the
  // io_context cannot run dry in between.
  auto work = std::move(parked.work);
  asio::post(work, [handler = std::move(parked.handler), ec]() mutable {
    // Our Unpark must not outlive the wait it belongs to.
    auto slot = handler.get_cancellation_slot();
    if (slot.is_connected()) slot.clear();
    std::move(handler)(ec);
  });
}

}  // namespace detail

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

// Hands the lock straight to the oldest waiter, so a newcomer cannot overtake it.
void AsyncMutex::Guard::unlock() {
  // Emptying the guard first makes a second unlock, or the destructor after an explicit one, do
  // nothing.
  auto s = std::move(state_);
  if (!s) return;
  std::lock_guard lock(s->mutex);
  // With B and C parked, A's unlock wakes B and `locked` stays true; it turns false only when
  // nobody is left waiting.
  if (!s->wake_one()) s->locked = false;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  auto s = state_;
  // The predicate takes the lock itself if it was freed since try_lock. A woken task already owns
  // it, so park_then_check would be wrong here: throwing on a late cancellation would leave the
  // mutex locked without a guard.
  co_await s->park([&s] {
    if (s->locked) return false;
    s->locked = true;
    return true;
  });
  co_return Guard(s);
}

// Recurses because a type-erased strand may wrap another strand; an executor that is no strand
// comes back unchanged.
asio::any_io_executor base_executor(const asio::any_io_executor& executor) {
  using Io = asio::io_context::executor_type;
  if (const auto* s = executor.target<asio::strand<asio::any_io_executor>>())
    return base_executor(s->get_inner_executor());
  if (const auto* s = executor.target<asio::strand<Io>>()) return s->get_inner_executor();
  return executor;
}

// Shared with the task's completion handler, so the signal outlives the task even if every handle
// is dropped.
struct TaskHandle::State : detail::WaitState {
  explicit State(asio::any_io_executor s) : strand(std::move(s)) {}
  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // emitted on the strand only
  bool done = false;                 // behind `mutex`
};

void TaskHandle::abort() const {
  if (!state_) return;
  // Asio's cancellation is not thread-safe: the signal is emitted from the task's own strand.
  asio::post(state_->strand, [s = state_] {
    bool done;
    {
      std::lock_guard lock(s->mutex);
      done = s->done;
    }
    // Emitted without the mutex, as cancellation handlers run inside the call. Coroutines started
    // by co_spawn react only to terminal cancellation by default.
    if (!done) s->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

TaskHandle spawn_on(const asio::any_io_executor& strand, awaitable<void> task) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>(strand);
  auto state = handle.state_;
  // The completion handler ignores the exception, so returning, throwing and being aborted all
  // just set `done`.
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                   std::lock_guard lock(state->mutex);
                   state->done = true;
                 }));
  return handle;
}

TaskHandle spawn(const asio::any_io_executor& executor, awaitable<void> task) {
  return spawn_on(asio::make_strand(base_executor(executor)), std::move(task));
}

// Wraps the operation to yield true, because the template needs a value to put in its optional; an
// empty result then means time-out, and exceptions still pass through.
awaitable<bool> with_timeout(awaitable<void> op, std::chrono::steady_clock::duration limit) {
  auto done = [](awaitable<void> inner) -> awaitable<bool> {
    co_await std::move(inner);
    co_return true;
  };
  co_return (co_await with_timeout(done(std::move(op)), limit)).has_value();
}

}  // namespace pelko::async
