// Tests of the serial queue and the worker pool.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "SerialQueue.h"
#include "WorkerPool.h"

namespace kp {
namespace {

TEST(SerialQueue, RunsOneAtATimeInTheOrderQueuedFromEveryThread) {
  constexpr int kProducers = 4, kEach = 2000;
  std::vector<std::pair<int, int>> ran;  // only touched on the queue
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  {
    SerialQueue queue("test.serial");
    EXPECT_EQ(queue.label(), "test.serial");
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i)
          queue.async([&, p, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            ran.emplace_back(p, i);
            running.fetch_sub(1);
          });
      });
    for (auto& t : producers) t.join();
  }  // the destructor runs what is still queued
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(ran.size(), static_cast<size_t>(kProducers * kEach));
  std::map<int, int> next;
  for (const auto& [p, i] : ran) {
    ASSERT_EQ(i, next[p]) << "producer " << p;
    next[p] = i + 1;
  }
}

TEST(SerialQueue, AsyncDoesNotWaitForABusyQueue) {
  SerialQueue queue("test.busy");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  queue.async([&, released] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  // The queue is held; queuing more must still return.
  std::atomic<int> after{0};
  for (int i = 0; i < 100; ++i) queue.async([&] { ++after; });
  EXPECT_EQ(after.load(), 0);
  release.set_value();
  std::promise<void> drained;
  queue.async([&] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_EQ(after.load(), 100);
}

TEST(WorkerPool, GrowsSoABlockedClosureStallsNothing) {
  WorkerPool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Like the printer service: holds its thread until told otherwise.
  pool.async([released] { released.wait(); });

  // These only finish when all of them run at the same time, next to the
  // blocked one: the pool must have grown past its single thread.
  constexpr int kTogether = 8;
  std::latch together(kTogether);
  std::atomic<int> done{0};
  std::promise<void> allDone;
  for (int i = 0; i < kTogether; ++i)
    pool.async([&] {
      together.arrive_and_wait();
      if (++done == kTogether) allDone.set_value();
    });
  allDone.get_future().wait();
  EXPECT_EQ(done.load(), kTogether);
  release.set_value();
}

TEST(WorkerPool, RunsEveryClosureBeforeItIsDestroyed) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(2);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
      producers.emplace_back([&] {
        for (int i = 0; i < 500; ++i) pool.async([&] { ++ran; });
      });
    for (auto& t : producers) t.join();
  }
  EXPECT_EQ(ran.load(), 2000);
}

TEST(WorkerPool, GlobalIsOneSharedPoolOffTheCallingThread) {
  EXPECT_EQ(&WorkerPool::global(), &WorkerPool::global());
  std::promise<std::thread::id> where;
  WorkerPool::global().async([&] { where.set_value(std::this_thread::get_id()); });
  EXPECT_NE(where.get_future().get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace kp
