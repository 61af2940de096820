#include "workers.hpp"

#include <chrono>
#include <cstdint>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <sys/eventfd.h>

#include <vemo/vemo.h>

// The library is linked in whole: a reload signals by its own rules of a recorded process.
#include "core/errors.hpp"
#include "log_writer.hpp"
#include "platform/ops/recorded.hpp"
#include "platform/ops/service_checks.hpp"

namespace vemod {
namespace {

constexpr auto kIdleLife = std::chrono::seconds(10);

// Sends the reload signal to the recorded process under the service's lock, by the rules of a
// pause: never to a pid that no longer names the recorded process, to the program that a
// dispatched service runs, to the group when AppProcessGroup says so.
int reload_service(const std::string& name, int sig) noexcept {
  vemo::ServiceDir dir;
  if (!vemo::open_service(dir, name.c_str()) || dir.lock() != 0) return -1;
  const vemo::ServiceState state = dir.sync_status();
  if (state.status != VEMO_SERVICE_RUNNING && state.status != VEMO_SERVICE_PAUSED) {
    vemo::set_error(VEMO_ERR_WRONG_STATE, "service is not running");
    return -1;
  }
  if (const int err = state.pid > 0 ? vemo::signal_recorded_process(dir, state.pid, sig) : 0)
    return vemo::report_unsignalled(state.pid, err);
  return 0;
}

void fail_job(JobResult& r, int code, std::string error) {
  r.rc = -1;
  r.error_code = code;
  r.error = std::move(error);
}

// The pipes a start asks for: one per stream that has a log, one for both when they name the
// same file (so that the log keeps the order of a 2>&1 stream).
unsigned log_pipes(const std::string& name) {
  const std::string out = vemo_service_get_param(name.c_str(), "AppStdout");
  const std::string err = vemo_service_get_param(name.c_str(), "AppStderr");
  if (!out.empty() && out == err) return VEMO_START_PIPE_STDOUT | VEMO_START_PIPE_MERGED;
  return (out.empty() ? 0U : VEMO_START_PIPE_STDOUT) | (err.empty() ? 0U : VEMO_START_PIPE_STDERR);
}

} // namespace

void Workers::start(const Job& job, JobResult& r) {
  if (!read_readiness(job.name, r.readiness, r.error)) {
    fail_job(r, VEMO_ERR_BAD_DATA, r.error);
    return;
  }
  vemo_start_options options{};
  options.size = sizeof options;
  options.open_files = job.open_files;
  std::string environment;
  UniqueFd ready_write;
  if (r.readiness.mode == ReadyMode::kNotify) {
    if (job.notify_socket.empty()) {
      fail_job(r, VEMO_ERR_SYSTEM, "it is ready once it says so, and vemod has no notify socket");
      return;
    }
    environment = "NOTIFY_SOCKET=" + job.notify_socket;
    options.environment = environment.c_str();
  } else if (r.readiness.mode == ReadyMode::kFd) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      fail_job(r, VEMO_ERR_SYSTEM, "cannot make its readiness pipe: " + errno_text(errno));
      return;
    }
    r.ready_fd.reset(ends[0]);
    ready_write.reset(ends[1]);
    (void)::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    options.ready_fd = ends[1];
    options.ready_fd_number = r.readiness.fd_number;
  }
  // A service with logs writes them through pipes to a writer of its own, spawned first, so
  // that one that cannot be made leaves the start to open the logs itself.
  LogWriter writer;
  const unsigned pipes = log_pipes(job.name);
  if (pipes != 0 && !spawn_log_writer(job.name, writer))
    r.note = "its log writer cannot be started (" + errno_text(errno) +
             "): the logs are written directly and not rotated while it runs";
  else
    options.flags |= pipes;
  vemo_start_result started{};
  started.size = sizeof started;
  started.stdout_fd = -1;
  started.stderr_fd = -1;
  r.rc = vemo_service_start_with(job.name.c_str(), &options, &started);
  if (r.rc != 0) {
    r.error_code = vemo_last_error_code();
    r.error = vemo_last_error();
    r.ready_fd.reset();
    return; // the writer, given nothing, ends at once
  }
  r.pid = started.pid;
  r.pidfd.reset(started.pidfd);
  const UniqueFd out(started.stdout_fd);
  const UniqueFd err(started.stderr_fd);
  // A writer that died before it got them is replaced once: without a reader the service would
  // end at its first line.
  if (writer.channel && !hand_over(writer, out.get(), err.get()) &&
      !(spawn_log_writer(job.name, writer) && hand_over(writer, out.get(), err.get())))
    r.note = "its output cannot reach its log writer: " + errno_text(errno);
  // From now on only the program holds the write end: its end of file means it will never say.
}

Workers::Workers() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Workers::~Workers() { shut_down(); }

void Workers::submit(Job job, std::size_t max_threads) {
  bool more = false;
  {
    const std::lock_guard<std::mutex> hold(mu_);
    queue_.push_back(std::move(job));
    more = idle_ < queue_.size() && threads_ < max_threads;
    if (more) ++threads_;
  }
  // Woken once the lock is free: a thread woken while it is held would wait for it at once.
  if (more) std::thread([this] { run_thread(); }).detach();
  cv_.notify_one();
}

std::vector<JobResult> Workers::take_results() {
  std::uint64_t count = 0;
  (void)retry_eintr([&] { return ::read(event_.get(), &count, sizeof count); });
  const std::lock_guard<std::mutex> hold(mu_);
  return std::exchange(results_, {});
}

void Workers::shut_down() {
  std::unique_lock<std::mutex> lock(mu_);
  quit_ = true;
  cv_.notify_all();
  ended_.wait(lock, [&] { return threads_ == 0; });
}

void Workers::run_thread() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    const bool work = cv_.wait_for(lock, kIdleLife, [&] { return quit_ || !queue_.empty(); });
    --idle_;
    if (!work || queue_.empty()) { // idle for long, or asked to quit with nothing left to do
      --threads_;
      // What the last thread's library state and the jobs held goes back to the system.
      if (threads_ == 0) (void)::malloc_trim(0);
      // Notified under the lock: shut_down may destroy this object as soon as it sees 0.
      ended_.notify_all();
      return;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    JobResult r = run(job);
    lock.lock();
    results_.push_back(std::move(r));
    // The loop is woken once the lock is free: it takes the results under the lock at once.
    // This thread still counts among threads_, so shut_down cannot end the object meanwhile.
    lock.unlock();
    const std::uint64_t one = 1;
    (void)retry_eintr([&] { return ::write(event_.get(), &one, sizeof one); });
    lock.lock();
  }
}

JobResult Workers::run(const Job& job) {
  JobResult r;
  r.job = job;
  if (job.kind == JobKind::kStart) {
    start(job, r);
    return r;
  }
  if (job.kind == JobKind::kStop) {
    vemo_stop_ticket ticket{};
    ticket.size = sizeof ticket;
    r.rc = vemo_service_stop_begin(job.name.c_str(), job.grace_ms, &ticket);
    r.pid = ticket.pid;
    r.pidfd.reset(ticket.pidfd);
    r.lock.reset(ticket.lock_fd);
    r.deadline_ms = ticket.deadline_ms;
  } else if (job.kind == JobKind::kPause) {
    r.rc = vemo_service_pause(job.name.c_str());
  } else if (job.kind == JobKind::kContinue) {
    r.rc = vemo_service_continue(job.name.c_str());
  } else {
    r.rc = reload_service(job.name, job.sig);
  }
  if (r.rc != 0) {
    r.error_code = vemo_last_error_code();
    r.error = vemo_last_error();
  }
  return r;
}

} // namespace vemod
