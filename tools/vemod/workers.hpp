// Threads for the library's calls that may block (a start waits for a service's lock, a stop
// for its process to end), so that the event loop never waits on one service for another.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sys.hpp"

namespace vemod {

enum class JobKind { kStart, kStop, kPause, kContinue, kReload };

struct Job {
  JobKind kind = JobKind::kStart;
  std::string name;
  int grace_ms = 0;          // for a stop: 0 is the library's default grace
  int sig = 0;               // for a reload: the signal to send
  std::uint64_t tag = 0;     // the caller's, handed back with the result
  std::uint64_t request = 0; // the control connection that waits for the result, or 0
};

struct JobResult {
  Job job;
  int rc = -1;
  int error_code = 0;
  std::string error;
  int pid = -1; // after a start: the pid that the store recorded
  std::int64_t elapsed_ms = 0;
};

class Workers {
public:
  // Results are announced on an eventfd that the loop watches; root_fd is the store root, for
  // reading the pid that a start recorded.
  explicit Workers(int root_fd);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  [[nodiscard]] int event_fd() const { return event_.get(); }
  // Queues a job; a new thread is made when every thread is busy and fewer than max_threads
  // exist. A thread that has had nothing to do for a while ends, so that a manager at rest
  // keeps no threads (nor their memory) and nothing of it wakes.
  void submit(Job job, std::size_t max_threads);
  // The results ready so far; empties the eventfd.
  std::vector<JobResult> take_results();
  // Waits for the queued and running jobs, then ends the threads.
  void shut_down();

private:
  void run_thread();
  JobResult run(const Job& job) const;

  int root_fd_;
  UniqueFd event_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::vector<JobResult> results_;
  std::condition_variable ended_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool quit_ = false;
};

} // namespace vemod
