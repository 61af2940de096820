// The manager of one store: boots its services, watches their processes, carries out their
// recovery actions and stops what it started when it is asked to end.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "deadlines.hpp"
#include "history.hpp"
#include "http.hpp"
#include "notify.hpp"
#include "protocol.hpp"
#include "readiness.hpp"
#include "start_limit.hpp"
#include "store_view.hpp"
#include "sys.hpp"
#include "workers.hpp"

namespace vemod {

struct Options {
  std::string store;                         // the root, as messages name it
  int delayed_start_after_s = 120;           // delayed Auto services start this long after the boot
  bool leave_running = false;                // end without stopping what vemod started
  unsigned long long service_open_files = 0; // the soft limit of open files services start with
  std::optional<HttpAddress> http;           // where the status page listens, if anywhere
};

class Manager {
public:
  // root is a descriptor of the store root (O_PATH); signals TERM, INT, HUP and CHLD must be
  // blocked in every thread already.
  Manager(Options options, int root_fd, Notifier notifier);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Runs until a stop signal has been dealt with; 0 after a clean shutdown, 1 when the event
  // sources could not be set up.
  int run();

  // The tokens of epoll events besides the fixed ones: the socket's, and each connection's id
  // with the top bit set (the pids' tokens count up from 16 and never reach it).
  static constexpr std::uint64_t kListenToken = 4;
  static constexpr std::uint64_t kNotifyToken = 5;
  static constexpr std::uint64_t kHttpToken = 6;
  static constexpr std::uint64_t kClientTokenBit = std::uint64_t{1} << 63;
  static constexpr std::uint64_t kReadyTokenBit = std::uint64_t{1} << 62; // readiness pipes

  // Where a service's life is. It changes only through on_event, by the table in manager.cpp;
  // the process, the stop under way and the deadlines are the details of each state.
  enum class Life : std::uint8_t {
    kDown,     // no process that vemod watches, and nothing under way
    kStarting, // vemod's own start is under way
    kUp,       // its process is watched
    kStopping, // vemod's own stop is under way, in either half
    kBackoff,  // down, with a restart (or a start tried again) scheduled
  };
  enum class Event : std::uint8_t {
    kStart,       // vemod issues a start
    kStarted,     // the start made a process
    kStartFailed, // it made none
    kFound,       // a process of the service is watched
    kEnded,       // the watched process ended
    kStop,        // vemod issues a stop
    kStopped,     // the stop is over
    kScheduled,   // a restart is scheduled
    kCancelled,   // the scheduled restart is no longer wanted
  };
  static constexpr int kLives = 5;
  static constexpr int kEvents = 9;

private:
  // One service of the store, as vemod knows it.
  struct Service {
    std::string name;
    Life life = Life::kDown;
    int wd = -1; // its inotify watch, or -1 when it is looked at by the rescan
    // The watched process.
    int pid = 0;
    std::int64_t stamp = 0; // the pid file's time when it was taken up
    UniqueFd pidfd;
    std::uint64_t token = 0;
    bool ours = false; // started (or restarted) by this vemod
    int our_pid = 0;   // the pid that vemod's last start of it recorded
    // The last record whose end was dealt with: it is not taken up again while it stands.
    int ended_pid = 0;
    std::int64_t ended_stamp = 0;
    // The stop between its halves: the process was signalled, and vemod waits for its end.
    struct Stop {
      std::uint64_t tag = 0;     // the Purpose of the stop
      std::uint64_t request = 0; // the connection that waits for it, or 0
      int pid = 0;
      UniqueFd lock; // the service's lock, held until the second half
      std::int64_t begun_ms = 0;
      bool killed = false;   // the grace ran out and the process was sent SIGKILL
      bool finished = false; // the second half is done: the store records it as stopped
      std::string exit;      // how the process ended, once vemod saw it
      bool core = false;
    };
    std::unique_ptr<Stop> stop;
    // How the watched process tells it is ready, as its start asked; a process vemod did not
    // start, or one without a way to tell, is ready once it is watched.
    ReadyMode ready_mode = ReadyMode::kNone;
    bool ready = false;
    int ready_timeout_ms = kDefaultReadyTimeoutMs; // how long its start and reload may wait
    std::string status_text; // its last STATUS=
    // A start that waits for its process to be ready, and what goes on once it is.
    struct ReadyWait {
      std::uint64_t tag = 0;     // the Purpose of the start
      std::uint64_t request = 0; // the connection whose start waits, or 0
      int pid = 0;
      std::int64_t begun_ms = 0;
      int timeout_ms = 0;
      UniqueFd fd; // the read end of the readiness pipe (fd:N)
      std::uint64_t token = 0;
    };
    std::unique_ptr<ReadyWait> ready_wait;
    int not_ready_ms = 0; // stopped for not being ready within so long: a failure once it ended
    // A reload of a notify service waits for READY=1 after RELOADING=1.
    // The service may speak before vemod has seen its signal sent: what it said is kept.
    enum class Reload : std::uint8_t { kNone, kSignalled, kReloading, kReady };
    Reload reload = Reload::kNone;
    std::uint64_t reload_request = 0;
    // What the last process left in its session, sent SIGTERM; a restart waits for them.
    std::vector<UniqueFd> leftovers;
    bool leftovers_killed = false;
    // Its start type, delayed start and dependencies as last read, while its directory is
    // watched: a change to one of their files drops them (settings_of reads them again).
    std::optional<Settings> settings;
    // Its status and pid files as the status page last read them, while its directory is
    // watched: a change to either drops it.
    std::optional<Recorded> page_record;
    History history;
    History written;
    std::int64_t last_failure_ms = -1; // monotonic, for failures this vemod saw
    long long failures_seen = 0;       // by this vemod, never reset: the metrics' counter
    // The wait after the next failed restart (0 until one is scheduled), doubling as the
    // supervisor's back-off does.
    std::int64_t restart_backoff_ms = 0;
    bool retrying_start = false; // what is scheduled is a failed start tried again
    // The monotonic times of vemod's own starts of it within its start limit's window; a start
    // on request empties it.
    std::deque<std::int64_t> starts_ms;
    std::string limit_refused; // a stored AppStartLimit that was logged as refused
    // A crash loop in the log: its first end and restart are logged whole, and the like ends
    // after them (the same exit, restarted) are counted and logged as one line per interval.
    struct LoopLog {
      bool open = false;          // an end was logged whole: like ones are counted until the due
      std::int64_t since_ms = 0;  // when the interval that the counts cover began
      long long ends = 0;         // the like ends counted since then
      long long restarts = 0;     // and the restarts made after them
      std::string phrase;         // how the ends read ("exited with code 127")
      long long failure = 0;      // the failure count of the last one
      bool quiet_restart = false; // the restart under way follows a counted end
      bool quiet_ready = false;   // and its wait for readiness is told with the count too
    };
    LoopLog loop;
    // A boot left it down because a dependency did not start: it starts once they all run.
    bool held_by_dependency = false;
    bool dirty = false;
    bool write_failed = false;
    std::uint64_t request = 0; // the control connection whose request works on it, or 0
  };
  // A start of a boot or of the delayed start, and the starts that wait for it.
  struct Step {
    enum class State { kWaiting, kStarting, kStarted, kFailed };
    State state = State::kWaiting;
    std::vector<std::string> after;
    std::vector<std::string> dependents;
  };
  // A stop at shutdown: issued once every service vemod stops that depends on it has stopped.
  struct StopNode {
    std::vector<std::string> dependencies; // the services to stop that this one depends on
    int dependents_left = 0;
    bool issued = false;
    bool done = false;
  };
  // A running failure command.
  struct Command {
    std::string service;
    UniqueFd pidfd;
    std::int64_t kill_at = 0;
    bool killed = false;
  };
  enum class Phase { kRunning, kDraining, kStopping, kDone };
  enum class Wave { kNone, kBoot, kDelayed };

  bool set_up();
  void loop_once();
  [[nodiscard]] int next_timeout() const;
  void run_timers();

  // The store and its services.
  void initial_scan();
  void full_rescan();
  Service* add_service(const std::string& name);
  // Why a restart of a service with these settings must not start it (a dependency that is
  // missing, or Disabled and not running), or "".
  std::string dependency_refusal(const Settings& st);
  // Logs a directory that is no service of the store's, once while it stays refused.
  void note_refused(const Refused& r);
  void watch_directory(Service& s);
  void remove_service(const std::string& name);
  void on_inotify();
  void on_root_gone();
  void rescan(Service& s);
  void mark_dirty(Service& s);
  void rescan_dirty();

  // Processes.
  void pick_up(Service& s, const Recorded& raw);
  void watch(Service& s, const Recorded& raw, UniqueFd fd);
  void unwatch(Service& s);
  void on_process_end(Service& s);
  // Moves the service's life on by the table; an event that the table does not allow in the
  // state is a fault of vemod's, logged once, and leaves the state as it is.
  void on_event(Service& s, Event e);
  // Ends what the process of a service left running in its session (unless AppKeepSession
  // keeps it): SIGTERM now, SIGKILL once the grace is over.
  void end_leftovers(Service& s, int sid);
  void on_leftovers_due(Service& s);
  void ended_unwatched(Service& s, const Recorded& raw);
  // A record found at the first scan whose process had ended before vemod came: recorded as
  // stopped through the library, logged, and no failure.
  void record_ended_before_vemod(Service& s, const Recorded& raw);
  // what, when given, says how it failed in place of how the process ended.
  void handle_failure(Service& s, const std::string& exit, bool core, const std::string& what = "");
  // Keeps an end in the service's recent history, and counts it when it is a failure.
  void note_end(Service& s, const std::string& exit, bool failure);
  // The start limit of a service: its AppStartLimit, or the default when it has none or one
  // that is no limit (logged once while it stays so).
  vemo::tools::StartLimit start_limit_of(Service& s);
  // Whether one more start of vemod's own would go beyond the start limit.
  bool start_limit_reached(Service& s);
  // The restart is not made: the service is left down as failed.
  void hit_start_limit(Service& s);
  // A request or another process started the service, or it was reset: no longer failed.
  void clear_start_limit(Service& s);
  // Logs what a crash loop's counts hold, and closes the loop: the next end is logged whole.
  void flush_loop_log(Service& s);
  void on_loop_log_due(Service& s);
  void run_failure_command(Service& s, long long count, const std::string& exit);
  void reap_children();
  void on_command_end(int pid);

  // Starts and stops, carried out by the workers. kRequest is a control request's own job;
  // kRequestRestart the stop of a restart on request, whose start follows.
  enum class Purpose : std::uint64_t {
    kWave = 1,
    kRestart = 2,
    kStop = 3,
    kRequest = 4,
    kRequestRestart = 5,
    kRetry = 6, // a start of vemod's own (not a restart) tried again after it failed
    kNotReady = 7, // the stop of a process that was not ready in time
  };
  void submit_start(Service& s, Purpose purpose, std::uint64_t request = 0);
  void submit_stop(Service& s, Purpose purpose, int grace_ms, std::uint64_t request = 0);
  void on_results();
  void on_start_result(JobResult& r);
  // The first half of a stop is back: the process was signalled (or there was none).
  void on_stop_begun(JobResult& r);
  // The second half: the store records the service as stopped and its lock is given back; the
  // process is sent SIGKILL first when it still runs.
  void finish_stop(Service& s);
  // The stop is over (the process ended, or never did after SIGKILL): its purpose goes on.
  void end_stop(Service& s);
  void stop_done(const std::string& name, std::uint64_t tag, std::uint64_t request, int rc,
                 int code, const std::string& error);
  void on_stop_grace_over(Service& s);
  void on_stop_gone(Service& s);
  void log_stopped(Service& s);
  [[nodiscard]] bool restart_scheduled(const Service& s) const {
    return deadlines_.get(Due::kRestart, s.name) >= 0;
  }
  // Readiness (manager_ready.cpp).
  void open_notify_socket();
  // The start's purpose goes on once the process is ready, not now.
  void wait_until_ready(Service& s, JobResult& r);
  void on_ready(Service& s);
  // The wait ends without readiness (why): its start fails.
  void end_ready_wait(Service& s, const std::string& why);
  void on_ready_timeout(Service& s);
  void on_ready_fd(std::uint64_t token);
  void close_ready_pipe(Service& s);
  void on_notifications();
  void apply_notification(Service& s, const Notification& n);
  void ignore_notification(int pid);
  // What the service said before vemod took up its start.
  void take_early_notifications(Service& s);
  void on_reload_timeout(Service& s);
  void reload_done(Service& s);
  void forget_readiness(Service& s);
  // A start's purpose once it is over: the boot's step, the request's reply, held dependents.
  void start_over(Service* s, const std::string& name, std::uint64_t tag, std::uint64_t request,
                  bool started, int rc, int pid, int code, const std::string& error);
  // Starts the Auto services that a boot left down for a dependency that did not start, once
  // every dependency of theirs runs.
  void start_held_dependents();
  void schedule_restart(Service& s, std::int64_t when);
  void cancel_restart(Service& s, const char* why);
  void do_restart(Service& s);
  // A restart that failed (its log refused, say) is tried again after the back-off.
  void retry_restart(Service& s, const std::string& error, bool restart);

  // Boot and the delayed start.
  void begin_wave(Wave kind);
  void issue_step(const std::string& name);
  void step_done(const std::string& name, bool started);
  void finish_wave();

  // Shutdown.
  void on_signals();
  void begin_shutdown(int sig);
  void advance_shutdown();
  void plan_stops();
  void issue_ready_stops();
  void issue_stop(const std::string& name);

  // The control socket (control.cpp): requests, one JSON line each, from root, the store's
  // owner and vemod's own user.
  struct Client {
    std::uint64_t id = 0;
    UniqueFd fd;
    unsigned uid = 0;
    int pid = 0;
    std::string in;              // bytes read and not yet taken as requests
    std::string out;             // replies not yet written
    bool waiting = false;        // a request's job is under way: the next lines wait for it
    bool eof = false;            // nothing more will come from the client
    bool hup = false;            // the peer hung up: what it sent is read without epoll
    bool closing = false;        // closed once its output is written
    bool dead = false;           // closed at the end of this round
    std::int64_t line_due = -1;  // a line begun must be whole by then
    std::int64_t write_due = -1; // queued output must have moved by then
    std::uint32_t events = 0;    // what epoll watches of it
  };
  void open_control_socket();
  void close_control_socket();
  void on_accept();
  void on_client(std::uint64_t id, std::uint32_t events);
  void pull(Client& c);
  void serve(Client& c);
  void handle_line(Client& c, std::string_view line);
  void handle_request(Client& c, const protocol::Request& req);
  void send_reply(std::uint64_t client, const std::string& text);
  void flush(Client& c);
  void update_client(Client& c);
  void sweep_clients();
  void client_timers(std::int64_t now);
  [[nodiscard]] bool may_read(const Client& c) const;
  // The service a request names, taken up when the store has it but vemod has not seen it yet;
  // nullptr after the error reply.
  Service* request_target(Client& c, const std::string& name);
  void status_request(Client& c, const protocol::Request& req);
  // Every service's status, as the status reply tells it, with the end of each service that
  // the loop has not dealt with yet dealt with first; names that are no UTF-8 are left out.
  // For the status page, the records that no change was seen to since the page's last look
  // are taken as they were, and ends not dealt with yet wait for their round of the loop: the
  // page may be a round behind, and a scrape of a thousand services costs no file read.
  std::vector<std::pair<Service*, protocol::ServiceStatus>> every_status(bool for_page = false);
  void reset_failed(Client& c, Service& s);
  protocol::ServiceStatus status_of(Service& s, int status);
  // The same, with the service's record as read already.
  protocol::ServiceStatus status_of(Service& s, int status, const Recorded& raw);
  void on_control_result(const JobResult& r);
  void finish_request(Service* s, std::uint64_t request, int rc, int code, const std::string& error,
                      const std::string& ok_text);

  // The status page (manager_http.cpp): its server asks, the loop answers with a snapshot.
  void open_http();
  void on_http();

  const Settings& settings_of(Service& s);
  void save_history(Service& s);
  void write_history(Service& s);
  void write_all_histories(); // at the end, in parallel
  Service* find(const std::string& name);
  Service* by_pid(int pid);

  Options opt_;
  int exit_code_ = 0;
  int root_fd_;
  Notifier notify_;
  UniqueFd epoll_;
  UniqueFd signal_fd_;
  UniqueFd inotify_;
  int root_wd_ = -1;
  bool root_gone_ = false;
  std::map<std::string, std::unique_ptr<Service>> services_;
  std::unordered_map<int, std::string> wd_names_;
  std::unordered_map<std::uint64_t, std::string> token_names_;
  std::unordered_map<int, std::string> pid_names_;
  std::uint64_t next_token_;
  std::map<int, std::unique_ptr<Command>> commands_;
  std::unique_ptr<Workers> workers_;
  int starts_in_flight_ = 0;
  bool initial_scan_ = false;
  bool need_full_rescan_ = false;
  // A child may have ended since the last look (a SIGCHLD came, or a start under way kept an
  // unknown child unreaped): waitid over every child costs the kernel a look at each of them,
  // so rounds without one do not call it.
  bool reap_due_ = true;
  std::set<std::string> refused_; // directories refused as services, each logged once
  bool polled_ = false;           // some service, or the whole store, has no inotify watch
  std::int64_t next_rescan_ = -1;
  std::size_t watched_ = 0;
  Deadlines deadlines_;
  std::vector<std::string> dirty_; // services to look at again this round

  Wave wave_kind_ = Wave::kNone;
  std::map<std::string, Step> wave_;
  std::int64_t last_start_issued_ = -1;
  std::int64_t delayed_due_ = -1;
  int wave_started_ = 0;
  int wave_refused_ = 0;

  Phase phase_ = Phase::kRunning;
  int stop_signals_ = 0;
  std::map<std::string, StopNode> stops_;
  int stops_in_flight_ = 0;

  NotifySocket notify_socket_;
  bool notify_open_ = false;
  std::unordered_map<std::uint64_t, std::string> ready_tokens_;
  // Notifications that came while starts were under way, from no process vemod knew yet.
  struct EarlyNote {
    int pid = 0;
    int sid = 0;
    std::int64_t at_ms = 0;
    Notification note;
  };
  static constexpr std::int64_t kEarlyNoteMs = 5000;
  static constexpr std::size_t kEarlyNotes = 1024;
  std::deque<EarlyNote> early_notes_;
  std::uint64_t next_ready_token_ = 1;

  UniqueFd listen_;
  std::uint64_t socket_ino_ = 0; // the socket file vemod made, removed at its end
  unsigned owner_uid_ = 0;       // the store root's owner
  std::map<std::uint64_t, std::unique_ptr<Client>> clients_;
  std::uint64_t next_client_ = 1;
  std::int64_t accept_due_ = -1; // accepting again after the descriptors ran out
  bool too_many_logged_ = false; // the limit of connections was logged while it holds
  int requests_in_flight_ = 0;   // jobs of requests other than starts

  std::unique_ptr<HttpServer> http_;
  std::int64_t started_wall_ = 0; // unix seconds
};

} // namespace vemod
