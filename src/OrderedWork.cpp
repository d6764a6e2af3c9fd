#include "OrderedWork.h"

#include "platform/Workers.h"

TOrderedWork::TOrderedWork(TWorkers* workers, size_t maxJobs, size_t maxWeight)
    : workers_(workers),
      maxJobs_(maxJobs),
      maxWeight_(maxWeight),
      alone_(workers == nullptr || workers->Threads() == 0) {
  // Listing a job then allocates nothing, so that it cannot fail after
  // the job is handed over.
  if (!alone_)
    held_.reserve(maxJobs_);
}

TOrderedWork::~TOrderedWork() {
  if (workers_ != nullptr)
    workers_->Wait();
}

void TOrderedWork::RunJob(TOrderedJob* job) {
  if (job->seq_ > lost_.load()) {
    job->skipped_ = true;
    return;
  }
  job->Run();
  if (job->Status == drOk)
    return;
  failed_ = true;
  if (job->Retry != TOrderedJob::TRetry::kNo)
    return;
  int64_t lost = lost_.load();
  while (job->seq_ < lost && !lost_.compare_exchange_weak(lost, job->seq_)) {
  }
}

bool TOrderedWork::Fail(const TOrderedJob& job) {
  status_ = job.Status;
  failure_ = job.Failure;
  failedSeq_ = job.seq_;
  return false;
}

bool TOrderedWork::Submit(std::unique_ptr<TOrderedJob> job, size_t weight) {
  job->seq_ = submitted_++;
  if (alone_) {
    job->Run();
    return job->Status == drOk || Fail(*job);
  }
  TOrderedJob* running = job.get();
  held_.push_back(std::move(job));
  // Two pointers captured: handing the job over allocates nothing. Should
  // it throw all the same, the job is no longer held, so that it cannot
  // settle as done without having run.
  try {
    workers_->Run([this, running] { RunJob(running); });
  } catch (...) {
    held_.pop_back();
    throw;
  }
  weight_ += weight;
  return true;
}

bool TOrderedWork::Settle() {
  if (workers_ != nullptr)
    workers_->Wait();
  // A job skipped comes after one that failed for good, which ends the
  // loop first: only jobs that ran are met here.
  size_t failed = held_.size();
  for (size_t i = 0; i < held_.size(); ++i) {
    TOrderedJob& job = *held_[i];
    if (job.Status != drOk && job.Retry != TOrderedJob::TRetry::kNo) {
      // It failed for want of what the others held: alone it may not.
      if (job.Retry == TOrderedJob::TRetry::kMemory)
        alone_ = true;
      job.Status = drOk;
      job.Failure.Clear();
      job.Retry = TOrderedJob::TRetry::kNo;
      job.Run();
    }
    if (job.Status != drOk) {
      failed = i;
      break;
    }
  }
  const bool ended = failed < held_.size();
  if (ended) {
    Fail(*held_[failed]);
    for (size_t k = held_.size(); k-- > failed + 1;)
      if (!held_[k]->skipped_)
        held_[k]->Undo();
  }
  // A batch that ended well can no longer be taken back.
  held_.clear();
  weight_ = 0;
  failed_ = false;
  lost_ = INT64_MAX;
  return !ended;
}
