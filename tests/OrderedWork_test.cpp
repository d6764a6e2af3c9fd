// Ordered work answers as one thread in walk order would, however the
// workers interleave: the first failure in order wins, what ran after it is
// taken back the last first, and a job that failed for want of memory or
// descriptors beside the others is run again alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OrderedWork.h"
#include "platform/Workers.h"

namespace {

// What the jobs of one run did, seen from the caller's thread once the
// workers have ended.
struct TLog {
  std::vector<int> Undone;  // in the order Undo was called
  std::vector<int> Ran;     // jobs that ran; each job writes its own slot
  std::vector<std::thread::id> Threads;
};

class TTestJob : public TOrderedJob {
 public:
  TTestJob(TLog* log, int index, TDeclsResult fails, TRetry retry, int failures)
      : log_(log),
        index_(index),
        fails_(fails),
        retry_(retry),
        failuresLeft_(failures) {}

  void Run() override {
    ++log_->Ran[index_];
    log_->Threads[index_] = std::this_thread::get_id();
    if (fails_ == drOk || failuresLeft_ == 0)
      return;
    --failuresLeft_;
    Status = Failure.InDir(fails_, "job" + std::to_string(index_), "refused");
    Retry = retry_;
  }
  void Undo() override { log_->Undone.push_back(index_); }

 private:
  TLog* log_;
  int index_;
  TDeclsResult fails_;
  TRetry retry_;
  int failuresLeft_;  // -1: every time
};

struct TPlan {
  const char* Name;
  int Threads;
  std::vector<int> Failing;  // jobs that fail for good
  int Expected;              // the failure that counts; -1 for none
};

TEST(OrderedWork, TheFirstFailureInOrderWinsAndWhatCameAfterIsTakenBack) {
  const TPlan plans[] = {
      {"all well, on workers", 4, {}, -1},
      {"all well, alone", 0, {}, -1},
      {"one fails, on workers", 4, {17}, 17},
      {"one fails, alone", 0, {17}, 17},
      {"a later one may fail first", 4, {5, 40, 41}, 5},
      {"the first job fails", 4, {0}, 0},
      {"the last job fails", 4, {59}, 59},
  };
  constexpr int kJobs = 60;
  for (const TPlan& plan : plans) {
    SCOPED_TRACE(plan.Name);
    TWorkers workers(plan.Threads);
    TLog log;
    log.Ran.assign(kJobs, 0);
    log.Threads.resize(kJobs);
    bool going = true;
    int submitted = 0;
    {
      TOrderedWork work(&workers, 1000, 1000);
      for (int i = 0; i < kJobs && going; ++i, ++submitted) {
        const bool fails = std::find(plan.Failing.begin(), plan.Failing.end(),
                                     i) != plan.Failing.end();
        going = work.Submit(
            std::make_unique<TTestJob>(&log, i, fails ? drWriteFailed : drOk,
                                       TOrderedJob::TRetry::kNo, -1),
            1);
      }
      const bool settled = work.Settle();
      EXPECT_EQ(settled && going, plan.Expected < 0);
      if (plan.Expected < 0) {
        EXPECT_EQ(work.Status(), drOk);
        EXPECT_FALSE(work.Failure().Noted());
      } else {
        EXPECT_EQ(work.Status(), drWriteFailed);
        EXPECT_EQ(work.Failure().Path, "job" + std::to_string(plan.Expected));
        EXPECT_EQ(work.FailedSeq(), plan.Expected);
      }
    }
    // Every job up to the failure ran, once; alone nothing past it was
    // handed over. Each job past it that ran was taken back, the last
    // first, and nothing else was.
    const int last = plan.Expected < 0 ? kJobs - 1 : plan.Expected;
    for (int i = 0; i <= last; ++i)
      EXPECT_EQ(log.Ran[i], 1) << i;
    if (plan.Threads == 0) {
      EXPECT_EQ(submitted, last + 1);
    }
    std::vector<int> ranPast;
    for (int i = kJobs - 1; i > last; --i)
      if (log.Ran[i] != 0)
        ranPast.push_back(i);
    EXPECT_EQ(log.Undone, ranPast);
  }
}

TEST(OrderedWork, AJobStarvedBesideTheOthersRunsAgainAlone) {
  struct TCase {
    const char* Name;
    TOrderedJob::TRetry Retry;
    int Failures;     // how often job 3 fails before it succeeds
    bool AloneAfter;  // whether the rest of the work goes on alone
    bool EndsInFailure;
  };
  const TCase cases[] = {
      {"memory, then well", TOrderedJob::TRetry::kMemory, 1, true, false},
      {"descriptors, then well", TOrderedJob::TRetry::kDescriptors, 1, false,
       false},
      {"memory, alone too", TOrderedJob::TRetry::kMemory, -1, true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TWorkers workers(4);
    TLog log;
    log.Ran.assign(8, 0);
    log.Threads.resize(8);
    TOrderedWork work(&workers, 1000, 1000);
    for (int i = 0; i < 6; ++i)
      ASSERT_TRUE(work.Submit(
          std::make_unique<TTestJob>(&log, i, i == 3 ? drOutOfMemory : drOk,
                                     c.Retry, i == 3 ? c.Failures : 0),
          1));
    EXPECT_EQ(work.Settle(), !c.EndsInFailure);
    EXPECT_EQ(log.Ran[3], 2);
    // The second run was the caller's.
    EXPECT_EQ(log.Threads[3], std::this_thread::get_id());
    EXPECT_EQ(work.Alone(), c.AloneAfter);
    if (c.EndsInFailure) {
      EXPECT_EQ(work.Status(), drOutOfMemory);
      EXPECT_EQ(work.FailedSeq(), 3);
      EXPECT_EQ(log.Undone, (std::vector<int>{5, 4}));
      continue;
    }
    EXPECT_TRUE(log.Undone.empty());
    // Alone, what follows runs at once on the caller.
    ASSERT_TRUE(work.Submit(
        std::make_unique<TTestJob>(&log, 6, drOk, TOrderedJob::TRetry::kNo, 0),
        1));
    if (c.AloneAfter) {
      EXPECT_EQ(log.Ran[6], 1);
      EXPECT_EQ(log.Threads[6], std::this_thread::get_id());
    }
    EXPECT_TRUE(work.Settle());
    EXPECT_EQ(log.Ran[6], 1);
  }
}

TEST(OrderedWork, ABatchIsDueWhenFullByCountOrWeightOrWhenAJobFailed) {
  TWorkers workers(2);
  TLog log;
  log.Ran.assign(8, 0);
  log.Threads.resize(8);
  TOrderedWork work(&workers, 3, 10);
  auto job = [&](int i, TDeclsResult fails) {
    return std::make_unique<TTestJob>(&log, i, fails, TOrderedJob::TRetry::kNo,
                                      -1);
  };
  ASSERT_TRUE(work.Submit(job(0, drOk), 1));
  ASSERT_TRUE(work.Submit(job(1, drOk), 1));
  EXPECT_FALSE(work.Due());
  ASSERT_TRUE(work.Submit(job(2, drOk), 1));
  EXPECT_TRUE(work.Due());  // three jobs
  ASSERT_TRUE(work.Settle());
  EXPECT_FALSE(work.Due());
  ASSERT_TRUE(work.Submit(job(3, drOk), 10));
  EXPECT_TRUE(work.Due());  // their weight
  ASSERT_TRUE(work.Settle());
  ASSERT_TRUE(work.Submit(job(4, drCreateFailed), 1));
  // A failure is seen once the job has run; the settling waits for it.
  EXPECT_FALSE(work.Settle());
  EXPECT_EQ(work.Status(), drCreateFailed);
  EXPECT_EQ(work.Submitted(), 5);
  // What settled well before stays: nothing was taken back.
  EXPECT_TRUE(log.Undone.empty());
}

}  // namespace
