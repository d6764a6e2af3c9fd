// Work that runs on the worker threads but answers as if it had run in
// order on one: jobs are handed over in the order a walk meets them, each
// keeps its own outcome, and the outcomes are taken in that order once the
// workers have ended. The first failure in order wins; the jobs after it
// are taken back, or never start. Both engines run their side-by-side
// work through it: unpack's block jobs and pack's block gatherings.

#ifndef DECLS_ORDEREDWORK_H_
#define DECLS_ORDEREDWORK_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Common.h"

class TWorkers;

// One piece of ordered work. Run fills in the outcome; it throws nothing,
// as it may run on a worker thread.
class TOrderedJob {
 public:
  // Why a failed job may succeed when it is run again alone, on the
  // caller, once the workers have ended.
  enum class TRetry { kNo, kMemory, kDescriptors };

  virtual ~TOrderedJob() = default;

  // Does the work and notes its outcome below.
  virtual void Run() = 0;
  // Takes back what Run made: called on the caller's thread, after the
  // workers have ended, for a job that comes after the first failure in
  // order. Throws nothing.
  virtual void Undo() {}

  // The outcome. Written by Run, on the thread that runs the job (or by
  // whatever Run hands the rest of its work to, before that work ends);
  // read by TOrderedWork on the caller's thread only once the workers have
  // ended (TWorkers::Wait orders it after the write).
  TDeclsResult Status = drOk;
  TFailure Failure;  // where and why, when Status is not drOk
  TRetry Retry = TRetry::kNo;

 private:
  friend class TOrderedWork;
  // Written by Submit before the hand-over, read by the worker that runs
  // the job: its place among the jobs submitted, from 0.
  int64_t seq_ = 0;
  // Whether Run was never called: an earlier job had failed for good
  // before this one started. Written by the worker that takes the job,
  // read by the caller once the workers have ended.
  bool skipped_ = false;
};

class TOrderedWork {
 public:
  // Runs jobs on workers, or each at once on the caller when workers is
  // null or has no threads. A batch of at most maxJobs jobs, or of jobs
  // whose weights reach maxWeight, is settled before more are handed over,
  // so that what the jobs hold stays bounded.
  TOrderedWork(TWorkers* workers, size_t maxJobs, size_t maxWeight);
  // Waits for the workers; what is still held is not settled.
  ~TOrderedWork();
  TOrderedWork(const TOrderedWork&) = delete;
  TOrderedWork& operator=(const TOrderedWork&) = delete;

  // Whether jobs run at once on the caller: there are no workers, or a job
  // ran out of memory beside the others and the rest of the work goes on
  // alone, as it does without workers.
  bool Alone() const { return alone_; }

  // The place the next job submitted takes, from 0.
  int64_t Submitted() const { return submitted_; }

  // Hands job over, in walk order, with its weight (the batch's measure of
  // what it holds). Alone it runs at once, and false tells that it failed,
  // which ends the work: then Status and Failure tell it. Beside the
  // workers it is held until the batch is settled, and Submit is true.
  bool Submit(std::unique_ptr<TOrderedJob> job, size_t weight);

  // Whether the batch is to be settled before more is handed over: it is
  // full, or a job in it has failed.
  bool Due() const { return failed_ || Full(); }
  // Whether the batch is full: no more may be handed over before it is
  // settled.
  bool Full() const {
    return held_.size() >= maxJobs_ || weight_ >= maxWeight_;
  }

  // Waits for the workers, then takes the jobs handed over since the last
  // settling in order: a job that failed for want of memory or descriptors
  // is run again alone first (after memory ran out, so is the rest of the
  // work), the first that failed wins, and every job after it is taken
  // back, the last first. True when none failed; the jobs are released.
  bool Settle();

  // The first failure in order, once Submit or Settle returned false;
  // FailedSeq is the failed job's place, and every job past it was taken
  // back.
  TDeclsResult Status() const { return status_; }
  const TFailure& Failure() const { return failure_; }
  int64_t FailedSeq() const { return failedSeq_; }

 private:
  // Runs job on the thread that takes it, unless an earlier job has
  // failed for good.
  void RunJob(TOrderedJob* job);
  // Notes job's failure as the work's.
  bool Fail(const TOrderedJob& job);

  TWorkers* const workers_;  // null: none
  const size_t maxJobs_;
  const size_t maxWeight_;
  // The caller's thread alone reads and writes these.
  bool alone_;
  int64_t submitted_ = 0;
  // The jobs handed over since the last settling, in order; the workers
  // reach a job only through the pointer handed to them, until Wait.
  std::vector<std::unique_ptr<TOrderedJob>> held_;
  size_t weight_ = 0;
  TDeclsResult status_ = drOk;
  TFailure failure_;
  int64_t failedSeq_ = -1;
  // Set by any worker whose job failed; read and cleared by the caller,
  // which then settles.
  std::atomic<bool> failed_{false};
  // The place of the first job that failed for good (not for want of
  // memory or descriptors), or INT64_MAX: a job past it need not start.
  // Lowered by any worker; read by any worker before it runs a job.
  std::atomic<int64_t> lost_{INT64_MAX};
};

#endif  // DECLS_ORDEREDWORK_H_
