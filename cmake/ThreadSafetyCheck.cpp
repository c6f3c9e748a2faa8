// Compiled twice at configure time by cmake/ThreadSafety.cmake: as it is, it
// must compile; with LEAVE_LOCK_OUT, the analysis must reject it.
#include "platform/mutex.h"

class Counter {
 public:
  void Add() {
#ifndef LEAVE_LOCK_OUT
    quorvel::platform::MutexLock lock(mu_);
#endif
    ++count_;
  }

 private:
  quorvel::platform::Mutex mu_;
  int count_ GUARDED_BY(mu_) = 0;
};

void Use() {
  Counter counter;
  counter.Add();
}
