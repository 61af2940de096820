// Threads for the library's calls that may block (each waits for its service's lock, which
// another controller may hold), so that the event loop never waits on one service for another.
// A stop here is only its first half: the loop waits for the end of the process itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "readiness.hpp"
#include "sys.hpp"

namespace vemod {

enum class JobKind { kStart, kStop, kPause, kContinue, kReload };

struct Job {
  JobKind kind = JobKind::kStart;
  std::string name;
  unsigned long long open_files = 0; // for a start: the program's soft limit of open files
  int grace_ms = 0;                  // for a stop: 0 is the library's default grace
  int sig = 0;                       // for a reload: the signal to send
  std::uint64_t tag = 0;             // the caller's, handed back with the result
  std::uint64_t request = 0;         // the control connection that waits for the result, or 0
  std::string notify_socket;         // for a start: NOTIFY_SOCKET, or "" when vemod has none
};

struct JobResult {
  Job job;
  int rc = -1;
  int error_code = 0;
  std::string error;
  std::string note; // after a start: what went wrong with its log writer, to be logged
  int pid = -1;   // after a start: the child; after a stop's first half: the process signalled
  UniqueFd pidfd; // a pidfd of that process, when the kernel gives one
  // After a stop's first half: the service's lock, held until the second, and the end of the
  // grace on the monotonic clock.
  UniqueFd lock;
  std::int64_t deadline_ms = 0;
  // After a start: how the program tells it is ready, and the read end of its pipe for fd:N.
  Readiness readiness;
  UniqueFd ready_fd;
};

class Workers {
public:
  // Results are announced on an eventfd that the loop watches.
  Workers();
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
  static JobResult run(const Job& job);
  static void start(const Job& job, JobResult& r);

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
