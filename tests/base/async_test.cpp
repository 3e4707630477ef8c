/*
 * Exercises the coroutine primitives of the async header: broadcast, mutexes, once-cell, one-shot,
 * channel, time-outs, blocking jobs and abortable tasks. Simple cases go through run(), which
 * drives a single operation on a private context, while contention cases use run_parallel() to
 * resume many coroutines on several threads. Where a waiter has to be parked first, the test puts
 * it on a second thread with std::async, or steps a context itself with poll(). Results come back
 * through futures or captured variables, and a plain captured variable is read after the context
 * that changes it has finished.
 */
#include "core/base/async.hpp"

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

using namespace pelko;
using namespace pelko::async;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Runs one coroutine to its end on a fresh single-threaded context.
template <class T>
T run(awaitable<T> op) {
  // run() returns once the coroutine has finished, so the future is ready by then. get() also
  // rethrows what the coroutine threw, which the EXPECT_THROW tests rely on.
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return result.get();
}

// Runs `tasks` coroutines made by `make(i)` on `threads` threads and waits for all of them.
template <class Make>
void run_parallel(int threads, int tasks, Make make) {
  // `make` is usually a lambda coroutine, whose captures live in the closure and not in the
  // coroutine frame. Holding it as a parameter keeps those captures alive until all threads have
  // been joined.
  asio::io_context io(threads);
  std::vector<std::future<void>> done;
  // The coroutines are queued before any thread starts: a thread calling run() on a context
  // without work would return at once.
  for (int i = 0; i < tasks; ++i) done.push_back(asio::co_spawn(io, make(i), asio::use_future));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back([&io] { io.run(); });
  for (auto& t : pool) t.join();
  // get() rethrows a coroutine's exception here on the test's thread.
  for (auto& d : done) d.get();
}

// Posts the rest of the coroutine to the back of its executor's queue, so other ready coroutines
// get a turn and, on a pool, the caller may resume on another thread.
awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Takes what is available now without waiting. An empty try_recv() ends the loop, and a Closed
// report is kept as the last element, so a result without it shows that the broadcast was still
// open.
template <class T>
std::vector<Received<T>> drain(BroadcastReceiver<T>& rx) {
  std::vector<Received<T>> out;
  while (auto got = rx.try_recv()) {
    out.push_back(*got);
    if (std::holds_alternative<Closed>(*got)) break;
  }
  return out;
}

}  // namespace

TEST(Broadcast, SlowReceiverLosesTheOldestThenGoesOnWithTheOldestKept) {
  Broadcast<int> tx(4);
  auto slow = tx.subscribe();
  // Seven items, 0 to 6, go into a buffer of four: 3, 4, 5 and 6 stay and 0, 1 and 2 are lost,
  // hence Lagged{3} first. send() returns the number of receivers, not whether they kept up.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(tx.send(i), 1u);
  auto first = run(slow.recv());
  EXPECT_EQ(first, Received<int>(Lagged{3}));
  std::vector<Received<int>> rest = drain(slow);
  std::vector<Received<int>> expected = {3, 4, 5, 6};
  EXPECT_EQ(rest, expected);
}

TEST(Broadcast, WithoutReceiversItemsAreDroppedAndLateSubscribersSeeOnlyNewItems) {
  Broadcast<std::string> tx(8);
  EXPECT_EQ(tx.send("lost"), 0u);
  auto a = tx.subscribe();
  EXPECT_EQ(tx.send("one"), 1u);
  // Subscribing after "one" puts b's starting point at "two", while a is still owed both.
  auto b = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(tx.send("two"), 2u);
  EXPECT_EQ(drain(a), (std::vector<Received<std::string>>{"one", "two"}));
  EXPECT_EQ(drain(b), (std::vector<Received<std::string>>{"two"}));
  { auto gone = std::move(b); }
  // The moved-to receiver died at the end of the inner block, which unsubscribed it; the emptied b
  // no longer counts.
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Broadcast, ClosesWhenTheLastSenderGoesAfterTheBufferedItems) {
  std::optional<Broadcast<int>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  // A copy is a second sender, so resetting tx below does not close the broadcast. That is why the
  // first drain ends with the item 1 and no Closed.
  auto copy = std::make_optional(*tx);
  tx->send(1);
  tx.reset();
  EXPECT_EQ(drain(rx), (std::vector<Received<int>>{1}));
  // A parked receiver is woken by the close.
  auto result = std::async(std::launch::async, [&] { return run(rx.recv()); });
  // Gives the other thread time to reach its wait, so that the close finds a parked receiver to
  // wake.
  std::this_thread::sleep_for(20ms);
  copy.reset();
  EXPECT_EQ(result.get(), Received<int>(Closed{}));
}

// Receivers on a thread pool against a sender thread: each sees an ascending run of items
// where every gap is exactly announced by a Lagged report.
TEST(Broadcast, ConcurrentReceiversSeeEveryItemOrItsLossInOrder) {
  constexpr int kItems = 20000;
  Broadcast<int> tx(64);
  std::vector<BroadcastReceiver<int>> receivers;
  // All receivers subscribe before the sender starts, so each of them is owed the items from 0 on.
  for (int i = 0; i < 6; ++i) receivers.push_back(tx.subscribe());
  std::thread sender([tx]() mutable {
    for (int i = 0; i < kItems; ++i) tx.send(i);
  });
  std::atomic<int> faults = 0;
  run_parallel(4, 6, [&](int r) -> awaitable<void> {
    // Task r uses receiver r alone; the receivers share the broadcast but not their positions.
    auto& rx = receivers[r];
    std::uint64_t expected = 0;
    for (;;) {
      auto got = co_await rx.recv();
      if (auto* n = std::get_if<int>(&got)) {
        if (static_cast<std::uint64_t>(*n) != expected) ++faults;
        expected = *n + 1;
      } else if (auto* lag = std::get_if<Lagged>(&got)) {
        // A lag moves the expectation past the lost items: with 10 expected, Lagged{5} makes it
        // 15, and the next item must then be exactly 15.
        expected += lag->count;
      } else {
        break;
      }
      // The test's own tx outlives the tasks, so no close arrives to end this loop; reaching the
      // last item does. A Closed report would leave `expected` short and count as a fault below.
      if (expected == kItems) break;
    }
    if (expected != kItems) ++faults;
  });
  sender.join();
  EXPECT_EQ(faults, 0);
}

TEST(Broadcast, ClosingAsTheRuntimeShutsDownWakesNoOneUnderItsLock) {
  // The last sender sits in a task waiting on a socket, a receiver in a task on a strand made
  // after it: the runtime's shutdown ends the socket's task first, whose sender wakes the
  // receiver's task, which the shut-down strand drops at once, and the receiver leaves.
  auto io = std::make_unique<asio::io_context>();
  {
    // Port 0 lets the system pick a free port. Nobody connects, so the accept stays pending.
    asio::ip::tcp::acceptor acceptor(*io, {asio::ip::make_address("127.0.0.1"), 0});
    Broadcast<int> tx(4);
    // The unnamed parameter keeps a sender alive in the coroutine frame. Once the test's own tx
    // goes at the end of the block, that frame holds the last one.
    auto holds_the_sender = [](asio::ip::tcp::acceptor& a, Broadcast<int>) -> awaitable<void> {
      co_await a.async_accept(asio::use_awaitable);
    };
    auto receives = [](BroadcastReceiver<int> rx) -> awaitable<void> { co_await rx.recv(); };
    asio::co_spawn(*io, holds_the_sender(acceptor, tx), asio::detached);
    asio::co_spawn(asio::make_strand(*io), receives(tx.subscribe()), asio::detached);
    // poll() runs what is ready without blocking: both tasks reach their waits and stay suspended
    // there, to be destroyed along with the context.
    io->poll();
  }
  io.reset();  // returns: no deadlock
}

TEST(AsyncMutex, ExcludesAcrossThreadsWhileHoldersYield) {
  AsyncMutex mutex;
  // Plain ints, not atomics: the mutex alone keeps the four threads from racing on them.
  int inside = 0, overlaps = 0, total = 0;
  run_parallel(4, 16, [&](int) -> awaitable<void> {
    for (int k = 0; k < 200; ++k) {
      auto guard = co_await mutex.lock();
      if (++inside != 1) ++overlaps;
      // Suspends with the lock held, between the increment and the decrement, so a second holder
      // would show up as an overlap. The coroutine may resume on another thread, so the lock
      // cannot belong to a thread.
      co_await yield_now();
      ++total;
      --inside;
    }
  });
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(total, 16 * 200);
}

TEST(AsyncMutex, HandsTheLockOverInArrivalOrderAndSkipsCancelledWaiters) {
  AsyncMutex mutex;
  std::vector<int> order;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock());
  asio::io_context io;
  auto waiter = [&](int id) -> awaitable<void> {
    auto guard = co_await mutex.lock();
    order.push_back(id);
    co_await yield_now();
  };
  // Spawned first, so this waiter stands at the head of the queue. It gives up after 1 ms, long
  // before the release at 30 ms, and the handover has to pass it by.
  auto timed_out = asio::co_spawn(io, with_timeout(mutex.lock(), 1ms), asio::use_future);
  // One thread runs the context, so the spawn order is also the order in which the waiters reach
  // lock().
  for (int id = 1; id <= 3; ++id) asio::co_spawn(io, waiter(id), asio::detached);
  asio::steady_timer later(io, 30ms);
  // Releases the lock from inside the running context, when the three waiters are already queued.
  later.async_wait([&](auto) { first.reset(); });
  io.run();
  EXPECT_FALSE(timed_out.get().has_value());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // Succeeds only if the last waiter released the lock and the cancelled one was not given it.
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutexOver, GuardsItsValue) {
  // The arguments go to the vector's constructor, giving {7, 7}.
  AsyncMutexOver<std::vector<int>> list(2, 7);
  run([&]() -> awaitable<void> {
    auto guard = co_await list.lock();
    guard->push_back(8);
    // The same coroutine holds the guard, and a second attempt still fails: the lock is not
    // recursive.
    EXPECT_FALSE(list.try_lock());
  }());
  // The outer star opens the guard and the inner one the optional holding it. The coroutine's
  // guard went when the coroutine ended, so this try_lock() succeeds.
  EXPECT_EQ(**list.try_lock(), (std::vector<int>{7, 7, 8}));
}

TEST(OnceCell, ConcurrentCallersShareOneInitialisation) {
  OnceCell<int> cell;
  std::atomic<int> runs = 0;
  std::atomic<int> sum = 0;
  run_parallel(4, 10, [&](int) -> awaitable<void> {
    sum += co_await cell.get_or_try_init([&]() -> awaitable<int> {
      ++runs;
      // The 20 ms wait keeps the initialisation unfinished while the other callers arrive, so they
      // have to share it. Ten callers each adding 42 make 420.
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      co_await t.async_wait(asio::use_awaitable);
      co_return 42;
    });
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(sum, 420);
  EXPECT_EQ(cell.get(), 42);
}

// The first initialisation fails: its caller gets the error, the cell stays empty and one of
// the waiting callers runs the initialisation again.
TEST(OnceCell, FailedInitialisationIsRetriedByTheNextCaller) {
  OnceCell<std::string> cell;
  int runs = 0;
  std::vector<std::string> results;
  auto init = [&]() -> awaitable<std::string> {
    // Kept in a local because `runs` may change across the yield. Run 1 throws to its own caller,
    // run 2 returns "bound" for the second, and the third gets that value without a run of its
    // own.
    int mine = ++runs;
    co_await yield_now();
    if (mine == 1) throw Error("port busy");
    co_return "bound";
  };
  auto caller = [&]() -> awaitable<void> {
    try {
      results.push_back(co_await cell.get_or_try_init(init));
    } catch (const Error& e) {
      results.push_back(display(e));
    }
  };
  asio::io_context io;
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, caller(), asio::detached);
  io.run();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(results, (std::vector<std::string>{"port busy", "bound", "bound"}));
  EXPECT_EQ(cell.get(), "bound");
}

// A reset cell is initialised again by its next caller; a reset during an initialisation
// leaves that initialisation's value in place.
TEST(OnceCell, ResetMakesTheNextCallerInitialiseAgain) {
  OnceCell<int> cell;
  int runs = 0;
  auto init = [&]() -> awaitable<int> {
    // True only in the run after the first success: with runs at 1, the cell is reset while its
    // own initialisation is under way, and the value 2 must still be stored.
    if (runs == 1) cell.reset();
    co_return ++runs;
  };
  EXPECT_EQ(run(cell.get_or_try_init(init)), 1);
  // The cell already holds 1, so init does not run; had it run, it would have returned 2.
  EXPECT_EQ(run(cell.get_or_try_init(init)), 1);
  cell.reset();
  EXPECT_EQ(cell.get(), std::nullopt);
  EXPECT_EQ(run(cell.get_or_try_init(init)), 2);
  EXPECT_EQ(cell.get(), 2);
}

TEST(OneShot, DeliversOnceAndReportsAGoneSideEitherWay) {
  auto shot = make_oneshot<int>();
  EXPECT_TRUE(shot.sender.send(5));
  EXPECT_FALSE(shot.sender.send(6));
  EXPECT_EQ(run(shot.receiver.recv()), 5);
  // The value has been taken and no other can come, so a further receive ends with nothing instead
  // of waiting.
  EXPECT_EQ(run(shot.receiver.recv()), std::nullopt);

  auto dropped = make_oneshot<int>();
  auto waiting = std::async(std::launch::async, [&] { return run(dropped.receiver.recv()); });
  // Lets the receiver park, so that dropping the sender has a waiter to wake.
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(dropped.sender); }
  EXPECT_EQ(waiting.get(), std::nullopt);

  auto unheard = make_oneshot<int>();
  { auto gone = std::move(unheard.receiver); }
  EXPECT_FALSE(unheard.sender.send(1));
}

TEST(OneShot, TimedOutWaitLeavesTheValueForTheNextReceive) {
  auto shot = make_oneshot<std::string>();
  EXPECT_EQ(run(with_timeout(shot.receiver.recv(), 10ms)), std::nullopt);
  shot.sender.send("late");
  // The earlier time-out cancelled only that wait; the receiver is still usable. The value is
  // already there, so the 10 s limit is not waited out.
  EXPECT_EQ(run(with_timeout(shot.receiver.recv(), 10s)), std::optional<std::string>("late"));
}

TEST(Channel, DrainsQueuedItemsAfterCloseThenEnds) {
  Channel<int> ch;
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(ch.send(i));
  ch.close();
  EXPECT_FALSE(ch.send(4));
  std::vector<std::optional<int>> got;
  // Four receives for three items: the last returns nullopt, because the close left the queue
  // readable but nothing follows it.
  for (int i = 0; i < 4; ++i) got.push_back(run(ch.recv()));
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, 3, std::nullopt}));
}

TEST(Channel, ClosesWhenTheLastCountedSenderGoes) {
  Channel<std::string> ch;
  auto reader = std::async(std::launch::async, [ch] {
    std::vector<std::string> lines;
    while (auto line = run(ch.recv())) lines.push_back(*line);
    return lines;
  });
  {
    // Only handles made by sender() count: ch itself is still alive when the block ends, yet the
    // end of a and b closes the channel.
    auto a = ch.sender();
    auto b = a;
    a.send("from a");
    std::this_thread::sleep_for(10ms);
    b.send("from b");
  }
  EXPECT_EQ(reader.get(), (std::vector<std::string>{"from a", "from b"}));
  EXPECT_TRUE(ch.is_closed());
}

TEST(WithTimeout, CancelsTheOperationWithoutTakingItsItem) {
  Channel<int> ch;
  EXPECT_EQ(run(with_timeout(ch.recv(), 10ms)), std::nullopt);
  ch.send(9);
  // The cancelled wait must have left the queue; otherwise 9 could go to a receiver that is no
  // longer there.
  EXPECT_EQ(ch.try_recv(), 9);
}

TEST(WithTimeout, ResultBeforeTheLimitAndErrorsAtOnce) {
  Channel<int> ch;
  ch.send(3);
  // The outer optional says whether the wait ended in time, the inner one whether the channel gave
  // an item or had ended.
  EXPECT_EQ(run(with_timeout(ch.recv(), 10s)), std::optional<std::optional<int>>(3));
  auto failing = []() -> awaitable<int> {
    co_await yield_now();
    throw Error("broken");
  };
  // The error is the answer, not a time-out after a minute.
  EXPECT_THROW(run(with_timeout(failing(), 60s)), Error);
  EXPECT_TRUE(run(with_timeout(yield_now(), 10s)));
  auto never = [&]() -> awaitable<void> { co_await ch.recv(); };
  EXPECT_FALSE(run(with_timeout(never(), 1ms)));
}

TEST(RunBlocking, ReturnsTheJobsResultOrErrorAndCanBeAbandoned) {
  asio::thread_pool pool(2);
  auto pool_thread = run(run_blocking(pool, [] { return std::this_thread::get_id(); }));
  // run() drives its context on the test's own thread, so a different id shows that the job ran on
  // the pool.
  EXPECT_NE(pool_thread, std::this_thread::get_id());
  EXPECT_THROW(run(run_blocking(pool, []() -> int { throw Error("job failed"); })), Error);

  std::promise<void> release;
  // A shared future can be copied into the job, which then blocks until the promise is set, well
  // past the 10 ms limit.
  auto gate = release.get_future().share();
  std::atomic<bool> finished = false;
  auto abandoned = run(with_timeout(run_blocking(pool, [gate, &finished] {
                                      gate.wait();
                                      finished = true;
                                    }),
                                    10ms));
  EXPECT_FALSE(abandoned);
  // Has to come before join(), which would otherwise wait for ever on the gated job. The time-out
  // ended the waiting, not the job, which still sets `finished`.
  release.set_value();
  pool.join();
  EXPECT_TRUE(finished);
}

TEST(TaskHandle, AbortStopsATaskAtItsWaitAndLeavesTheItemQueued) {
  asio::io_context io(2);
  // Keeps run() from returning on the two threads while there is no task, before the spawn and
  // after the abort.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int t = 0; t < 2; ++t) pool.emplace_back([&io] { io.run(); });

  Channel<int> channel;
  std::atomic<int> taken{0};
  auto reader = [](Channel<int> ch, std::atomic<int>& count) -> awaitable<void> {
    while (co_await ch.recv()) ++count;
  };
  TaskHandle handle = spawn(io.get_executor(), reader(channel, taken));
  channel.send(1);
  while (taken.load() < 1) std::this_thread::yield();
  EXPECT_FALSE(handle.finished());
  handle.abort();
  while (!handle.finished()) std::this_thread::yield();
  // Sent after the reader has finished, so the item must stay in the queue for the try_recv()
  // below.
  channel.send(2);
  EXPECT_EQ(channel.try_recv(), 2);  // nobody reads any more
  EXPECT_EQ(taken.load(), 1);
  handle.abort();  // once more, after the end: nothing happens

  work.reset();
  for (auto& t : pool) t.join();
  EXPECT_TRUE(TaskHandle().finished());
}

TEST(TaskHandle, AbortingOneOfManyWaitersLeavesTheOthersWaiting) {
  // The aborted waiter sits between others on the same broadcast: taking it out must leave
  // them parked, each still to be woken by the next item.
  asio::io_context io;
  Broadcast<int> tx(8);
  std::atomic<int> got{0};
  auto waiter = [](BroadcastReceiver<int> rx, std::atomic<int>& count) -> awaitable<void> {
    // Counts real items only; a waiter woken by a close or a lag would be missing from the total.
    if (std::holds_alternative<int>(co_await rx.recv())) ++count;
  };
  std::vector<TaskHandle> handles;
  for (int i = 0; i < 5; ++i) handles.push_back(spawn(io.get_executor(), waiter(tx.subscribe(), got)));
  // Brings all five tasks to their waits before the third is aborted. The second poll() lets the
  // aborted one unwind.
  io.poll();
  handles[2].abort();
  io.poll();
  EXPECT_TRUE(handles[2].finished());
  tx.send(7);
  io.run();
  // Five waiters less the aborted one.
  EXPECT_EQ(got.load(), 4);
  for (auto& h : handles) EXPECT_TRUE(h.finished());
}

TEST(TaskHandle, ATaskSpawnedFromAStrandGetsAStrandOverTheRuntime) {
  asio::io_context io;
  using Io = asio::io_context::executor_type;
  asio::any_io_executor strand = asio::make_strand(io.get_executor());
  // A strand around a strand: base_executor() has to unwrap both layers to reach the context's
  // executor.
  asio::any_io_executor nested = asio::make_strand(strand);
  // target<Io>() is null unless the wrapped executor is exactly of type Io, so a leftover strand
  // layer would fail here.
  EXPECT_NE(base_executor(strand).target<Io>(), nullptr);
  EXPECT_NE(base_executor(nested).target<Io>(), nullptr);
  asio::any_io_executor plain = io.get_executor();
  EXPECT_NE(base_executor(plain).target<Io>(), nullptr);
}
