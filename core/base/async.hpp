// Async building blocks over Asio coroutines: broadcast, async mutex, once cell, one-shot and
// unbounded channels, abortable tasks, time-outs and the blocking pool. Everything here is thread-safe and works
// on a multi-threaded io_context; a parked task yields its thread, it never blocks it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/error.hpp"

namespace pelko::async {

template <class T>
using awaitable = boost::asio::awaitable<T>;

namespace detail {

// A borrowed `bool()` callable, so that the parking code needs no template per predicate.
class ReadyRef {
 public:
  template <class F>
  ReadyRef(F& f) : object_(&f), call_([](void* o) { return (*static_cast<F*>(o))(); }) {}
  bool operator()() const { return call_(object_); }

 private:
  void* object_;
  bool (*call_)(void*);
};

// One mutex and the tasks parked on it: the base of every primitive below. Callers check their
// condition under `mutex`; when it does not hold they park, and whoever changes the condition
// wakes them (with `mutex` held).
class WaitState : public std::enable_shared_from_this<WaitState> {
 public:
  using WakeHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  virtual ~WaitState() = default;

  std::mutex mutex;

  // With `mutex` held. Resumes the oldest parked task; false when none is parked.
  bool wake_one();
  // With `mutex` held. Resumes every parked task.
  void wake_all();
  // The same, with `mutex` held through `lock`, which it releases before the tasks are handed
  // back to their executors: for a waker whose wake-up may destroy the woken tasks at once
  // (a runtime that is shutting down drops what is posted to it), when those tasks take the
  // mutex themselves as they go.
  void wake_all_and_unlock(std::unique_lock<std::mutex>& lock);

  // Parks the calling coroutine until it is woken. `ready` runs under `mutex` before parking,
  // so a wake-up between the caller's own check and the parking is never lost; when it holds
  // the coroutine resumes at once. Cancellation (a time-out, a lost `||`) removes the task and
  // throws operation_aborted, also when the cancellation came just before the call.
  template <class Ready>
  awaitable<void> park(Ready ready);
  // The same, then throws operation_aborted when the task was cancelled while its wake-up was
  // in flight: a consumer then leaves the item for the next reader instead of losing it.
  template <class Ready>
  awaitable<void> park_then_check(Ready ready);

 private:
  struct Parked {
    std::uint64_t id;
    WakeHandler handler;
    boost::asio::any_io_executor work;  // keeps the task's io_context running while parked
  };
  struct Unpark {
    std::shared_ptr<WaitState> state;
    std::uint64_t id;
    void operator()(boost::asio::cancellation_type type) const;
  };

  void park_erased(WakeHandler handler, boost::asio::any_io_executor work, ReadyRef ready);
  void cancel(std::uint64_t id);
  static void resume(Parked parked, boost::system::error_code ec);

  // A list, not a deque: taking a cancelled task out of the middle must not move the others,
  // since Boost 1.81's any_completion_handler cannot be move-assigned (its assignment wraps
  // the handler in itself without end).
  std::list<Parked> parked_;
  std::uint64_t next_id_ = 0;
};

void throw_if_cancelled(const boost::asio::cancellation_state& state);

template <class Ready>
awaitable<void> WaitState::park(Ready ready) {
  throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code)>(
      [this, &ready](auto handler) {
        boost::asio::any_io_executor work = boost::asio::prefer(
            boost::asio::get_associated_executor(handler),
            boost::asio::execution::outstanding_work.tracked);
        park_erased(WakeHandler(std::move(handler)), std::move(work), ReadyRef(ready));
      },
      boost::asio::use_awaitable);
}

template <class Ready>
awaitable<void> WaitState::park_then_check(Ready ready) {
  co_await park(std::move(ready));
  throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
}

template <class T>
struct BroadcastState : WaitState {
  explicit BroadcastState(std::size_t capacity) : ring(capacity) {}
  std::vector<std::optional<T>> ring;
  std::uint64_t tail = 0;  // sequence number of the next item sent
  std::size_t receivers = 0;
  std::size_t senders = 1;
  bool closed = false;
};

struct MutexState : WaitState {
  bool locked = false;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Broadcast: every receiver sees every item sent after it subscribed, in send order. Sending
// never waits: a receiver that falls more than `capacity` items behind loses the oldest ones,
// and its next receive reports how many (Lagged) before it goes on with the oldest item kept.

struct Lagged {
  std::uint64_t count;
  bool operator==(const Lagged&) const = default;
};
struct Closed {
  bool operator==(const Closed&) const = default;
};
template <class T>
using Received = std::variant<T, Lagged, Closed>;

template <class T>
class BroadcastReceiver;

// The sending handle; copies share the channel. The channel closes when the last copy goes.
template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("broadcast capacity must be positive");
    state_ = std::make_shared<detail::BroadcastState<T>>(capacity);
  }
  Broadcast(const Broadcast& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Broadcast(Broadcast&& other) noexcept = default;
  Broadcast& operator=(Broadcast other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Broadcast() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0) {
      state_->closed = true;
      // The receivers' tasks may be destroyed by the wake-up itself (the runtime winding
      // down), and a receiver takes the mutex as it goes.
      state_->wake_all_and_unlock(lock);
    }
  }

  // Returns the number of receivers that will see the item; with none it is discarded (0).
  std::size_t send(T value) const {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.receivers == 0) return 0;
    s.ring[s.tail % s.ring.size()] = std::move(value);
    ++s.tail;
    s.wake_all();
    return s.receivers;
  }

  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->tail);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    BroadcastReceiver old(std::move(*this));
    state_ = std::move(other.state_);
    next_ = other.next_;
    return *this;
  }
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // The next item, a Lagged report, or Closed once every sender is gone and all is read.
  awaitable<Received<T>> recv() {
    for (;;) {
      if (auto got = try_recv()) co_return std::move(*got);
      co_await state_->park_then_check([this] { return next_ < state_->tail || state_->closed; });
    }
  }

  // Like recv, but nullopt instead of waiting when nothing is there yet.
  std::optional<Received<T>> try_recv() {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    if (next_ < s.tail) {
      std::uint64_t capacity = s.ring.size();
      std::uint64_t oldest = s.tail > capacity ? s.tail - capacity : 0;
      if (next_ < oldest) {
        Lagged lost{oldest - next_};
        next_ = oldest;
        return Received<T>(lost);
      }
      return Received<T>(std::in_place_index<0>, *s.ring[next_++ % capacity]);
    }
    if (s.closed) return Received<T>(Closed{});
    return std::nullopt;
  }

 private:
  friend class Broadcast<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_;
};

// ---------------------------------------------------------------------------------------------
// AsyncMutex: a lock that waiting tasks await; it is handed over in the order they asked.

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::MutexState> state_;
  };

  AsyncMutex();
  awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<detail::MutexState> state_;
};

// A value that is only reached through the lock.
template <class T>
class AsyncMutexOver {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncMutexOver;
    Guard(AsyncMutex::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
    AsyncMutex::Guard lock_;
    T* value_;
  };

  template <class... A>
  explicit AsyncMutexOver(A&&... args) : value_(std::forward<A>(args)...) {}

  awaitable<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }
  std::optional<Guard> try_lock() {
    auto lock = mutex_.try_lock();
    if (!lock) return std::nullopt;
    return Guard(std::move(*lock), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

// ---------------------------------------------------------------------------------------------
// OnceCell: set once by the first successful initialisation. Concurrent callers wait for the
// one that runs it; when it fails the cell stays empty and the next caller tries again.

template <class T>
class OnceCell {
 public:
  OnceCell() : state_(std::make_shared<State>()) {}

  std::optional<T> get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Empties a set cell (a value that went stale), so that the next caller initialises it
  // again. An initialisation under way is left to finish.
  void reset() {
    std::lock_guard lock(state_->mutex);
    if (!state_->initializing) state_->value.reset();
  }

  // `init` is a callable returning awaitable<T>; its exception goes to this caller only.
  template <class F>
  awaitable<T> get_or_try_init(F init) {
    auto s = state_;
    for (;;) {
      std::optional<T> known;
      bool mine = false;
      {
        std::lock_guard lock(s->mutex);
        if (s->value) {
          known = s->value;
        } else if (!s->initializing) {
          s->initializing = true;
          mine = true;
        }
      }
      if (known) co_return std::move(*known);
      if (!mine) {
        co_await s->park([&s] { return s->value || !s->initializing; });
        continue;
      }
      std::optional<T> made;
      try {
        made.emplace(co_await init());
      } catch (...) {
        finish(*s, std::nullopt);
        throw;
      }
      finish(*s, made);
      co_return std::move(*made);
    }
  }

 private:
  struct State : detail::WaitState {
    std::optional<T> value;
    bool initializing = false;
  };
  static void finish(State& s, const std::optional<T>& value) {
    std::lock_guard lock(s.mutex);
    s.value = value;
    s.initializing = false;
    s.wake_all();
  }

  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// One-shot channel: one value from one sender to one receiver.

namespace detail {
template <class T>
struct OneShotState : WaitState {
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    OneShotSender old(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneShotSender() { release(std::nullopt); }

  // False when the receiver is gone (or a value was already sent): the value is dropped.
  bool send(T value) { return release(std::move(value)); }

 private:
  bool release(std::optional<T> value) {
    auto s = std::move(state_);
    if (!s) return false;
    std::lock_guard lock(s->mutex);
    s->sender_gone = true;
    s->wake_all();
    if (!value || s->receiver_gone) return false;
    s->value = std::move(value);
    return true;
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    OneShotReceiver old(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneShotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  // The value, or nullopt when the sender went away without sending (or it was taken). Under a
  // time-out the value is not consumed, so a later recv still gets it.
  awaitable<std::optional<T>> recv() {
    auto s = state_;
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        if (s->value) co_return std::exchange(s->value, std::nullopt);
        if (s->sender_gone) co_return std::nullopt;
      }
      co_await s->park_then_check([&s] { return s->value || s->sender_gone; });
    }
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
struct OneShot {
  OneShotSender<T> sender;
  OneShotReceiver<T> receiver;
};

template <class T>
OneShot<T> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return OneShot<T>{OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------
// Unbounded multi-producer channel. `close()` keeps what is queued: receivers drain it, then
// get nullopt. Senders made with `sender()` are counted: when the last one goes, it closes.

template <class T>
class ChannelSender;

template <class T>
class Channel {
 public:
  Channel() : state_(std::make_shared<State>()) {}

  // Never waits; false once the channel is closed (the value is dropped).
  bool send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    state_->items.push_back(std::move(value));
    state_->wake_all();
    return true;
  }

  awaitable<std::optional<T>> recv() const {
    auto s = state_;
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        if (!s->items.empty()) co_return take_front(*s);
        if (s->closed) co_return std::nullopt;
      }
      co_await s->park_then_check([&s] { return !s->items.empty() || s->closed; });
    }
  }

  std::optional<T> try_recv() const {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    return take_front(*state_);
  }

  void close() const {
    std::lock_guard lock(state_->mutex);
    close_locked(*state_);
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  ChannelSender<T> sender() const { return ChannelSender<T>(*this); }

 private:
  friend class ChannelSender<T>;
  struct State : detail::WaitState {
    std::deque<T> items;
    bool closed = false;
    std::size_t senders = 0;
  };
  static T take_front(State& s) {
    T value = std::move(s.items.front());
    s.items.pop_front();
    return value;
  }
  static void close_locked(State& s) {
    s.closed = true;
    s.wake_all();
  }

  std::shared_ptr<State> state_;
};

template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(Channel<T> channel) : channel_(std::move(channel)) { count(true); }
  ChannelSender(const ChannelSender& other) : channel_(other.channel_) { count(true); }
  ChannelSender& operator=(const ChannelSender& other) {
    ChannelSender copy(other);
    std::swap(channel_.state_, copy.channel_.state_);
    return *this;
  }
  ~ChannelSender() { count(false); }

  bool send(T value) const { return channel_.send(std::move(value)); }

 private:
  void count(bool up) {
    auto& s = *channel_.state_;
    std::lock_guard lock(s.mutex);
    if (up) {
      ++s.senders;
    } else if (--s.senders == 0) {
      Channel<T>::close_locked(s);
    }
  }
  Channel<T> channel_;
};

// ---------------------------------------------------------------------------------------------
// Abortable tasks: a task started with a handle through which someone else can stop it.

// The executor under any strands `executor` is made of: a task started from inside a strand's
// work gets a strand of its own over the runtime, not a strand nested in the caller's (which
// would queue the new task behind every handler of the caller's).
boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& executor);

class TaskHandle {
 public:
  TaskHandle() = default;
  // Cancels the task at its next suspension point (a wait on a channel, a broadcast, a timer,
  // a socket); nothing once it has ended. Safe from any thread, any number of times.
  void abort() const;
  // The task has returned, failed or been aborted.
  bool finished() const;

 private:
  friend TaskHandle spawn_on(const boost::asio::any_io_executor& strand, awaitable<void> task);
  struct State;
  std::shared_ptr<State> state_;
};

// Starts `task` on a new strand over the base of `executor`. A failure of the task ends it
// silently: a task that must report one catches it itself.
TaskHandle spawn(const boost::asio::any_io_executor& executor, awaitable<void> task);
// Starts `task` on `strand` itself, which must be a strand (the abort is posted to it).
TaskHandle spawn_on(const boost::asio::any_io_executor& strand, awaitable<void> task);

// ---------------------------------------------------------------------------------------------
// Time-outs and the blocking pool.

namespace detail {
template <class T>
awaitable<std::optional<T>> as_optional(awaitable<T> op) {
  co_return co_await std::move(op);
}
}  // namespace detail

// Runs `op` with a time limit: nullopt when the time ran out first, in which case `op` is
// cancelled (and awaited until it has wound down, so it must honour cancellation, as Asio's
// operations and everything here do). A result that arrives together with the time-out is
// kept; an error of `op` is thrown at once, where a plain `op || timer` would swallow it and
// wait for the timer. Asio's cancellation is not thread-safe: on a multi-threaded io_context,
// run a task that uses time-outs on a strand.
template <class T>
awaitable<std::optional<T>> with_timeout(awaitable<T> op,
                                         std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto [order, error, value, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::as_optional(std::move(op)), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  if (!error) co_return std::move(value);
  if (order[0] == 0) std::rethrow_exception(error);
  co_return std::nullopt;
}

// The same for an operation without a result: false on time-out.
awaitable<bool> with_timeout(awaitable<void> op, std::chrono::steady_clock::duration limit);

namespace detail {
template <class V>
struct Outcome {
  std::variant<V, std::exception_ptr> result;
};
template <class V, class F>
Outcome<V> capture(F& fn) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      fn();
      return {std::monostate{}};
    } else {
      return {V(fn())};
    }
  } catch (...) {
    return {std::current_exception()};
  }
}
}  // namespace detail

// Runs the blocking `fn` on `pool` and awaits its result (or its exception). The waiting caller
// can be cancelled (a time-out): the job then runs to its end on the pool, its result dropped.
template <class F, class R = std::invoke_result_t<F&>>
awaitable<R> run_blocking(boost::asio::thread_pool& pool, F fn) {
  using V = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto shot = make_oneshot<detail::Outcome<V>>();
  boost::asio::post(pool, [tx = std::move(shot.sender), fn = std::move(fn)]() mutable {
    tx.send(detail::capture<V>(fn));
  });
  auto outcome = co_await shot.receiver.recv();
  if (!outcome) throw Error("the blocking pool dropped the job");
  if (auto* e = std::get_if<std::exception_ptr>(&outcome->result)) std::rethrow_exception(*e);
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<V>(outcome->result));
}

}  // namespace pelko::async
