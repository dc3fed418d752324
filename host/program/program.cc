// The quar program: options, signals, the runtime, operator commands and
// the console.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-daemon.h>

#include "cameras/cameras.h"
#include "control/console.h"
#include "control/control_client.h"
#include "control/control_protocol.h"
#include "control/control_server.h"
#include "http/http_server.h"
#include "picture/picture.h"
#include "io/keepalive.h"
#include "program/alarm_setup.h"
#include "program/install_paths.h"
#include "program/hangup.h"
#include "program/instance_lock.h"
#include "program/options.h"
#include "registry/command_words.h"
#include "core/host_log.h"
#include "registry/module_registry.h"
#include "quar/audit.h"
#include "quar/cli.h"
#include "quar/logger.h"
#include "runtime/alarm_service.h"
#include "runtime/attribute_rules.h"
#include "runtime/audit_space.h"
#include "runtime/module_loader.h"
#include "runtime/runtime.h"
#include "bus/bus_sink.h"
#include "cameras/onvif_mover.h"
#include "cameras/ptz_cues.h"
#include "cot/cot_device_types.h"
#include "cot/cot_output.h"
#include "http/http_render.h"
#include "mqtt/mqtt_output.h"
#include "runtime/devices_file.h"
#include "program/bus_sites.h"
#include "store/audit_db.h"
#include "store/pg_session.h"
#include "core/error_text.h"
#include "core/thread_name.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the database sink may go on sending at shutdown; what it has not
// sent by then waits in the audit file for the next start.
constexpr int kAuditDbDrainMs = 5000;

// Milliseconds until deadline for poll: -1 without deadline, 0 when past.
int poll_timeout(const std::optional<Clock::time_point> &deadline)
{
  if (!deadline)
    return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0)
    return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Opens whichever of 0, 1 and 2 is closed to /dev/null, so that no file the
// program opens later becomes its stdin, stdout or stderr.
void open_standard_descriptors()
{
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

const quar_program::ProgramOptions *g_options = nullptr;

// True when sigfd holds SIGINT or SIGTERM (logged); SIGHUP and SIGUSR1 are
// handled here.
bool take_signal(int sigfd)
{
  struct signalfd_siginfo info;
  ssize_t n = ::read(sigfd, &info, sizeof(info));
  if (n != static_cast<ssize_t>(sizeof(info)))
    return false;
  if (info.ssi_signo == SIGHUP) {
    if (g_options)
      quar_program::on_hangup(*g_options);
    return false;
  }
  if (info.ssi_signo == SIGUSR1) {
    if (g_options)
      quar_program::on_reopen_signal(*g_options);
    return false;
  }
  HOST_LOG(QUAR_LOG_NOTICE, "Received %s; shutting down\n", info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM");
  return true;
}

// While the runtime stops: a second SIGINT or SIGTERM ends the program at
// once, with the shutdown incomplete.
class ShutdownWatch {
public:
  explicit ShutdownWatch(int sigfd) : sigfd_(sigfd)
  {
    if (::pipe2(wake_, O_CLOEXEC) != 0)
      return;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception &) {
      ::close(wake_[0]);
      ::close(wake_[1]);
      wake_[0] = wake_[1] = -1;
    }
  }
  ~ShutdownWatch()
  {
    if (thread_.joinable()) {
      char byte = 0;
      while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
      }
      thread_.join();
      ::close(wake_[0]);
      ::close(wake_[1]);
    }
  }
  ShutdownWatch(const ShutdownWatch &) = delete;
  ShutdownWatch &operator=(const ShutdownWatch &) = delete;

private:
  void run()
  {
    quar_core::name_this_thread("quar-stop-watch");
    for (;;) {
      struct pollfd fds[2] = {{sigfd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR)
          continue;
        return;
      }
      if (fds[1].revents)
        return;
      struct signalfd_siginfo info;
      if (::read(sigfd_, &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info)) || info.ssi_signo == SIGHUP ||
          info.ssi_signo == SIGUSR1)
        continue;  // no reopen while stopping
      HOST_LOG(QUAR_LOG_ERROR, "Received %s during the shutdown; exiting now, %lu audit entries not written\n",
               info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM", quar_auditlog_unwritten_count());
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(QUAR_EXIT_STUCK);
    }
  }

  int sigfd_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// Waits for SIGINT/SIGTERM or the deadline; true when a signal came.
bool wait_for_signal(int sigfd, const std::optional<Clock::time_point> &deadline)
{
  for (;;) {
    struct pollfd pfd = {sigfd, POLLIN, 0};
    int timeout = poll_timeout(deadline);
    if (deadline && timeout == 0)
      return false;
    int ready = ::poll(&pfd, 1, timeout);
    if (ready < 0 && errno != EINTR)
      return false;
    if (ready > 0 && take_signal(sigfd))
      return true;
  }
}

// The command's status as -x reports it: 0 done, 1 unknown or usage (and
// any failure), with the cause on stderr.
int exec_status(const std::string &command, int result)
{
  if (result == 0)
    return QUAR_EXIT_OK;
  const char *cause = result < 0 ? "no such command" : result == 1 ? "bad usage (usage printed)" : "the command failed";
  std::fprintf(stderr, "quar: --exec '%s': %s\n", quar_registry::cli_shown(command).c_str(), cause);
  return QUAR_EXIT_USAGE;
}

// -x and -r against a running instance. Returns the exit status, or nothing
// when no instance answers (the process then runs them itself).
// passed_by: the path tried first, where nothing answered; -x then says
// which instance it attached to.
std::optional<int> attached_run(const quar_program::ProgramOptions &o, const std::string &path,
                                const std::string &passed_by = "")
{
  quar_control::Attachment attachment;
  std::string why;
  switch (attachment.attach(path, why)) {
  case quar_control::Attach::no_instance:
    return std::nullopt;
  case quar_control::Attach::refused:
    std::fprintf(stderr, "quar: %s\n", why.c_str());
    return QUAR_EXIT_USAGE;
  case quar_control::Attach::attached:
    break;
  }
  if (!passed_by.empty() && !o.console)
    std::fprintf(stderr, "quar: attached to %s on '%s' (no quar answers on '%s')\n", attachment.hello().c_str(),
                 path.c_str(), passed_by.c_str());
  int status = QUAR_EXIT_OK;
  for (const std::string &command : o.exec) {
    int32_t result = 0;
    std::string output;
    if (!attachment.run(command, result, output)) {
      std::fprintf(stderr, "quar: the running quar went away during '%s'\n", quar_registry::cli_shown(command).c_str());
      return QUAR_EXIT_USAGE;
    }
    std::string shown = quar_control::terminal_safe(output);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
    if (exec_status(command, result) != QUAR_EXIT_OK)
      status = QUAR_EXIT_USAGE;
  }
  if (!o.console)
    return status;

  quar_control::ConsoleHooks hooks;
  hooks.owner = false;
  hooks.leave_text = "Leaving the console; " + attachment.hello() + " keeps running.\n";
  hooks.run = [&](const std::string &line) {
    int32_t result = 0;
    std::string output;
    if (!attachment.run(line, result, output))
      return false;
    std::string shown = quar_control::terminal_safe(output);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
    return true;
  };
  hooks.complete = [&](const std::string &line) {
    std::vector<std::string> candidates;
    attachment.complete(line, candidates);
    return candidates;
  };
  // Between commands the instance sends nothing: readable means it closed.
  hooks.watch_fd = attachment.fd();
  hooks.on_watch = [] { return true; };
  std::printf("Attached to %s on '%s'; 'help' lists the commands, 'quit' leaves.\n", attachment.hello().c_str(),
              path.c_str());
  std::fflush(stdout);
  quar_control::ConsoleEnd end = quar_control::run_console(hooks);
  if (end == quar_control::ConsoleEnd::watched || end == quar_control::ConsoleEnd::lost) {
    // A console the instance detached gets the reason first.
    int32_t why_status = 0;
    std::string detached;
    if (end == quar_control::ConsoleEnd::watched &&
        quar_control::read_reply(attachment.fd(), why_status, detached, 200) && why_status == quar_control::kRefused)
      std::fprintf(stderr, "quar: %s", quar_control::terminal_safe(detached).c_str());
    else
      std::fprintf(stderr, "quar: the running quar went away\n");
    return QUAR_EXIT_USAGE;
  }
  return status;
}

// The owning console: this process's commands; quit stops quar. True when a
// stopping signal came.
bool owning_console(int sigfd, const std::optional<Clock::time_point> &deadline)
{
  bool signalled = false;
  quar_control::ConsoleHooks hooks;
  hooks.owner = true;
  hooks.leave_text = "Stopping quar.\n";
  // Output reaches the terminal as an attached console shows it: control
  // bytes (a module echoing what was typed) escaped.
  hooks.run = [](const std::string &line) {
    std::fflush(stdout);
    int out = ::memfd_create("quar-console-output", MFD_CLOEXEC);
    if (out < 0) {
      quar_cli_command(STDOUT_FILENO, line.c_str());
      return true;
    }
    quar_cli_command(out, line.c_str());
    std::string output;
    char chunk[8192];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(out, chunk, sizeof chunk, at)) > 0; at += n)
      output.append(chunk, static_cast<size_t>(n));
    ::close(out);
    std::string shown = quar_control::terminal_safe(output);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
    return true;
  };
  hooks.complete = [](const std::string &line) { return quar_registry::cli_complete(line); };
  hooks.watch_fd = sigfd;
  hooks.on_watch = [&] { return signalled = take_signal(sigfd); };
  hooks.deadline = deadline;
  quar_control::run_console(hooks);
  return signalled;
}

// Warnings of a run that only reports, as "quar: warning: ..." lines.
void warnings_to_stderr(void *, int level, const char *, int, const char *, const char *message)
{
  if (level == QUAR_LOG_WARNING)
    std::fprintf(stderr, "quar: warning: %s", message);
}

// The host log of a run that only reports (--version, --check): the file
// given with -l, else only its warnings on stderr (a rules file that cannot
// be read, say), since what matters comes back as text. The settings file's
// log is the service's: a check by root or another user neither makes it
// (owned by them, where the service could not open it) nor writes to it.
bool open_quiet_log(const quar_program::ProgramOptions &o)
{
  const bool log_of_settings = std::any_of(o.conf_lines.begin(), o.conf_lines.end(),
                                           [](const auto &entry) { return entry.first == "log"; });
  if (o.log.empty() || log_of_settings) {
    quar_log_set_sink(warnings_to_stderr, nullptr, 1);
    return true;
  }
  if (quar_log_open(o.log.c_str()) == 0)
    return true;
  std::fprintf(stderr, "quar: cannot open the log file '%s': %s\n", o.log.c_str(), std::strerror(errno));
  return false;
}

// quar --version: the program's version, then each module of the module
// folder with the digest of its build.
int print_version(const quar_program::ProgramOptions &o, const std::string &module_dir)
{
  std::printf("quar %s\n", QUAR_VERSION);
  std::fflush(stdout);
  if (module_dir.empty())
    return QUAR_EXIT_OK;
  if (!open_quiet_log(o))
    return QUAR_EXIT_USAGE;
  char error[1024];
  if (quar_modules_load_dir(module_dir.c_str(), error, sizeof(error)) != 0) {
    std::fprintf(stderr, "quar: %s\n", error);
    return QUAR_EXIT_MODULE;
  }
  for (const quar_module *m : quar_registry::modules_registered())
    if (!m->file.empty() && m->info)
      std::printf("%s build %.32s (%s)\n", m->name.c_str(), m->info->build_options_digest, m->file.c_str());
  quar_modules_unload_all();
  return QUAR_EXIT_OK;
}

// --cot and its settings (the devices' types are read at the start).
quar_cot::CotOptions cot_options_of(const quar_program::ProgramOptions &o)
{
  quar_cot::CotOptions c;
  c.targets = o.cot;
  c.ttl = o.cot_ttl;
  c.interval_ms = std::llround(o.cot_interval * 1000.0);
  c.lost_after_ms = std::llround(o.track_lost_after * 1000.0);
  c.tls = quar_cot::TlsFiles{o.cot_cert, o.cot_key, o.cot_ca};
  for (const auto &[kind, type] : o.cot_zone_types)
    c.zone_types[kind] = type;
  return c;
}

// --mqtt and its settings.
quar_mqtt::MqttConfig mqtt_config_of(const quar_program::ProgramOptions &o)
{
  quar_mqtt::MqttConfig c;
  c.url = o.mqtt;
  c.user = o.mqtt_user;
  c.password_file = o.mqtt_password_file;
  c.ca_file = o.mqtt_ca;
  c.prefix = o.mqtt_prefix;
  c.site = o.site;
  // The alarm log while zones are in force.
  if (!o.zones.empty())
    c.alarm_log = o.alarm_log;
  c.track_feature = &quar_http::render_track_feature;
  return c;
}

// The bus sink's settings from the options.
quar_bus::BusConfig bus_config_of(const quar_program::ProgramOptions &o)
{
  quar_bus::BusConfig c;
  size_t at = 0;
  while (at <= o.bus.size()) {
    size_t comma = o.bus.find(',', at);
    std::string url = o.bus.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (!url.empty())
      c.urls.push_back(url);
    if (comma == std::string::npos)
      break;
    at = comma + 1;
  }
  c.site = o.site;
  c.creds_file = o.bus_creds;
  c.nkey_file = o.bus_nkey;
  c.token_file = o.bus_token_file;
  c.ca_file = o.bus_ca;
  c.max_age_s = o.bus_max_age;
  c.max_bytes = o.bus_max_bytes;
  c.duplicate_window_s = o.bus_duplicate_window;
  c.max_pending = o.bus_max_pending;
  // The followed files: the audit file, and the alarm log while zones are
  // in force (quar.SITE.alarms, the stream QUAR_ALARMS).
  c.files.push_back(quar_bus::BusFile{o.audit, "events"});
  if (!o.zones.empty() && !o.alarm_log.empty())
    c.files.push_back(quar_bus::BusFile{o.alarm_log, "alarms"});
  return c;
}

// What is wrong with the files that the options name (the token file, the
// database's certificate and password files), a line each: "PATH:LINE: key
// 'KEY': ..." for a key of the settings file, "option '--KEY': ..." for one
// of the command line.
// The checks of the files and values that the options name, a problem a
// line as named_file_problems gives them.
class NamedFileCheck {
 public:
  explicit NamedFileCheck(const quar_program::ProgramOptions &o) : o_(o) {}

  std::vector<std::string> run()
  {
    http();
    bus();
    mqtt();
    cot();
    database();
    return std::move(problems_);
  }

 private:
  std::string where(const std::string &key) const
  {
    for (const auto &[k, line] : o_.conf_lines)
      if (k == key)
        return o_.conf + ":" + std::to_string(line) + ": key '" + key + "'";
    return "option '--" + key + "'";
  }

  void add(const std::string &key, const std::string &what) { problems_.push_back(where(key) + ": " + what); }

  // A file checked as a devices file's key of that type would be.
  void check(const std::string &key, const std::string &what, const std::string &path, const char *type_name)
  {
    for (const quar_runtime::AttributeValueType &t : quar_runtime::attribute_value_types())
      if (std::strcmp(t.name, type_name) == 0) {
        if (std::optional<std::string> wrong = t.check(path, {}))
          add(key, what + " " + *wrong);
        return;
      }
  }

  void http()
  {
    if (!o_.http.listen.empty())
      if (const std::string bad = quar_http::http_access_problem(o_.http); !bad.empty())
        add("http", bad);
    if (!o_.http.token_file.empty())
      check("http-token-file", "the token file", o_.http.token_file, "secret-file");
  }

  void bus()
  {
    if (o_.bus_view_given && o_.bus.empty())
      add("bus-view", "needs --bus (the cluster's addresses)");
    if (o_.bus_view_given && o_.zones_given)
      add("bus-view", "a quar that views the bus takes no zones (its sites keep theirs)");
    if (o_.bus.empty())
      return;
    std::string bad;
    if (o_.audit == "-" && !o_.bus_view_given)
      add("bus", "needs an audit file (-a FILE)");
    else if (!quar_bus::bus_config_check(bus_config_of(o_), bad) && bad.rfind("cannot read '", 0) != 0)
      add("bus", bad);
  }

  void mqtt()
  {
    std::string bad;
    if (o_.mqtt.empty() || quar_mqtt::mqtt_config_check(mqtt_config_of(o_), bad))
      return;
    // The key the problem is about, where the message names it.
    std::string key = "mqtt";
    if (bad.find("password file") != std::string::npos && !o_.mqtt_password_file.empty())
      key = "mqtt-password-file";
    else if (bad.find("CA file") != std::string::npos && !o_.mqtt_ca.empty())
      key = "mqtt-ca";
    else if (bad.find("topic prefix") != std::string::npos && !o_.mqtt_prefix.empty())
      key = "mqtt-prefix";
    add(key, bad);
  }

  void cot()
  {
    if (o_.cot.empty())
      return;
    for (const quar_cot::CotProblem &p : quar_cot::cot_options_check(cot_options_of(o_)))
      add(p.option, p.what);
    if (!o_.cot_cert.empty())
      check("cot-cert", "the certificate file", o_.cot_cert, "file");
    if (!o_.cot_key.empty())
      check("cot-key", "the key file", o_.cot_key, "secret-file");
    if (!o_.cot_ca.empty())
      check("cot-ca", "the CA file", o_.cot_ca, "file");
  }

  void database()
  {
    if (o_.audit_db.empty())
      return;
    std::string bad;
    if (!quar_store::pg_conninfo_check(o_.audit_db, bad))
      add("audit-db", bad);
    for (const auto &[keyword, path] : quar_store::pg_conninfo_files(o_.audit_db))
      check("audit-db", "its " + keyword, path, keyword == "passfile" ? "secret-file" : "file");
  }

  const quar_program::ProgramOptions &o_;
  std::vector<std::string> problems_;
};

std::vector<std::string> named_file_problems(const quar_program::ProgramOptions &o) { return NamedFileCheck(o).run(); }

// quar --check: every problem of the settings file, of the files its keys
// and the options name, and of the devices file on stdout, the verdict on
// stderr; nothing starts.
int run_check(const quar_program::ProgramOptions &o, const std::string &module_dir, const std::string &devices,
              const std::vector<std::string> &settings_problems)
{
  if (!open_quiet_log(o))
    return QUAR_EXIT_USAGE;
  std::vector<std::string> problems = settings_problems;
  for (const std::string &p : named_file_problems(o))
    problems.push_back(p);
  for (const std::string &p : problems)
    std::fprintf(stdout, "%s\n", p.c_str());
  if (!problems.empty())
    std::fprintf(stderr, "quar: %s: %zu %s\n", o.conf.empty() ? "the options" : o.conf.c_str(), problems.size(),
                 problems.size() == 1 ? "problem" : "problems");
  if (devices.empty()) {
    std::fflush(stdout);
    std::fprintf(stderr, "quar: --check needs a devices file (-c FILE)\nTry 'quar --help'.\n");
    return QUAR_EXIT_USAGE;
  }
  quar_runtime_config config = {module_dir.empty() ? nullptr : module_dir.c_str(), devices.c_str(), 0, 0};
  char error[1024] = "";
  // The host's own interfaces (Camera) are checked as the modules' are.
  std::string camera_why;
  quar_cameras::cameras_register(quar_cameras::CamerasConfig{}, camera_why);
  quar_cot::cot_device_types_register();
  int status = quar_runtime_check(&config, stdout, error, sizeof(error));
  quar_cameras::cameras_unregister();
  std::fflush(stdout);
  if (status == QUAR_EXIT_OK)
    std::fprintf(stderr, "quar: %s: sound%s%s%s\n", devices.c_str(), *error ? " (" : "", error, *error ? ")" : "");
  else
    std::fprintf(stderr, "quar: %s\n", error);
  if (status == QUAR_EXIT_OK && !problems.empty())
    status = QUAR_EXIT_USAGE;
  if (!quar_program::check_zones(o, stdout) && status == QUAR_EXIT_OK)
    status = QUAR_EXIT_USAGE;
  return status;
}

} // namespace

int quar_program_options_check(int argc, char **argv, char *error, size_t error_size)
{
  quar_program::ProgramOptions options;
  std::string why;
  if (quar_program::parse_program_options(argc, argv, options, why))
    return QUAR_EXIT_OK;
  return quar_core::error_text_fail(QUAR_EXIT_USAGE, why, error, error_size);
}

namespace {

// One run of the quar program, as its steps in order: each either goes on
// or ends the run with an exit status.
class ProgramRun {
 public:
  ProgramRun(int argc, char **argv, const char *default_module_dir)
      : argc_(argc), argv_(argv), default_module_dir_(default_module_dir)
  {
  }

  int run()
  {
    using Step = std::optional<int> (ProgramRun::*)();
    static constexpr Step kSteps[] = {
        &ProgramRun::read_options,
        &ProgramRun::settle_paths,
        &ProgramRun::check_outputs,
        &ProgramRun::attach,
        &ProgramRun::read_zones,
        &ProgramRun::watch_signals,
        &ProgramRun::open_logs,
        &ProgramRun::lock_instance,
        &ProgramRun::start_sinks,
        &ProgramRun::start_picture,
        &ProgramRun::start_http,
        &ProgramRun::serve_control,
        &ProgramRun::start_devices,
        &ProgramRun::start_site_actions,
    };
    for (Step step : kSteps)
      if (std::optional<int> status = (this->*step)())
        return *status;
    return wait_and_stop();
  }

 private:
  // The options and the settings file; --help.
  std::optional<int> read_options()
  {
    open_standard_descriptors();
    // An installed quar takes its module folder and settings file from its
    // own place; plain `quar` then runs the installed devices file into the
    // installed audit log.
    installed = quar_program::install_paths_of_this_program();
    std::string why;
    if (!quar_program::program_options_read(argc_, argv_, installed.installed ? installed.settings_file : "", o,
                                            settings_problems, why)) {
      std::fprintf(stderr, "quar: %s\nTry 'quar --help'.\n", why.c_str());
      return QUAR_EXIT_USAGE;
    }
    if (o.help) {
      std::fputs(quar_program::program_usage(), stdout);
      return QUAR_EXIT_OK;
    }
    // A settings file with a mistake starts nothing (--check lists them all).
    if (!settings_problems.empty() && !o.check && !o.version) {
      for (const std::string &problem : settings_problems)
        std::fprintf(stderr, "quar: %s\n", problem.c_str());
      std::fprintf(stderr, "quar: the settings file '%s' has %s; check it with quar --check\n", o.conf.c_str(),
                   settings_problems.size() == 1 ? "a mistake" : "mistakes");
      return QUAR_EXIT_USAGE;
    }
    return std::nullopt;
  }

  // The module folder and an installed quar's own files; --version and --check end here.
  std::optional<int> settle_paths()
  {
    module_dir = o.module_dir;
    if (module_dir.empty()) {
      const char *from_env = std::getenv("QUAR_MODULE_DIR");
      module_dir = from_env && *from_env ? from_env
                   : installed.installed ? installed.module_dir
                                         : (default_module_dir_ ? default_module_dir_ : "");
    }
    const bool asks_nothing = (o.config.empty() || o.config_from_file) && o.exec.empty() && !o.console;
    if (asks_nothing && installed.installed) {
      if (o.config.empty())
        o.config = installed.devices_file;
      if (!o.audit_given && !o.check)
        o.audit = installed.audit;
    }
    // An installed quar's check is the service's: without -a, what needs an
    // audit file (the bus) is judged with the installed one, as it runs.
    if (o.check && installed.installed && !o.audit_given)
      o.audit = installed.audit;
    quar_program::alarm_defaults(o, installed, asks_nothing);
    if (o.version)
      return print_version(o, module_dir);
    if (o.check)
      return run_check(o, module_dir, o.config, settings_problems);
    if (o.config.empty() && o.exec.empty() && !o.console) {
      std::fputs(quar_program::program_usage(), stderr);
      return QUAR_EXIT_USAGE;
    }
    return std::nullopt;
  }

  // The database and the bus: what they need before anything starts.
  std::optional<int> check_outputs()
  {
    if (!o.audit_db.empty()) {
      std::string bad;
      if (o.audit == "-") {
        std::fprintf(stderr, "quar: --audit-db needs an audit file (-a FILE): the file is the spool that the database "
                             "is fed from\n");
        return QUAR_EXIT_USAGE;
      }
      if (!quar_store::pg_conninfo_check(o.audit_db, bad)) {
        std::fprintf(stderr, "quar: --audit-db: %s\n", bad.c_str());
        return QUAR_EXIT_USAGE;
      }
    }

    if (o.bus_view_given && o.bus.empty()) {
      std::fprintf(stderr, "quar: --bus-view needs --bus (the cluster's addresses)\n");
      return QUAR_EXIT_USAGE;
    }
    if (o.bus_view_given && o.zones_given) {
      std::fprintf(stderr, "quar: --bus-view takes no --zones: the sites viewed keep their own zones and alarms\n");
      return QUAR_EXIT_USAGE;
    }
    if (o.bus_view_given)
      o.zones.clear();  // a default zones file (installed) is the sites' business
    if (!o.bus.empty()) {
      if (o.audit == "-" && !o.bus_view_given) {
        std::fprintf(stderr, "quar: --bus needs an audit file (-a FILE): the file is the spool that the bus is fed from\n");
        return QUAR_EXIT_USAGE;
      }
      quar_bus::BusConfig c = bus_config_of(o);
      c.files.clear();
      c.files.push_back(quar_bus::BusFile{"/dev/null", "events"});
      std::string bad;
      if (!quar_bus::bus_config_check(c, bad)) {
        std::fprintf(stderr, "quar: --bus: %s\n", bad.c_str());
        return QUAR_EXIT_USAGE;
      }
    }
    if (!o.cot.empty()) {
      const std::vector<quar_cot::CotProblem> bad = quar_cot::cot_options_check(cot_options_of(o));
      if (!bad.empty()) {
        std::fprintf(stderr, "quar: --%s: %s\n", bad.front().option.c_str(), bad.front().what.c_str());
        return QUAR_EXIT_USAGE;
      }
    }
    quar_cot::cot_device_types_register();
    return std::nullopt;
  }

  // -x and -r without a devices file attach to the running quar when one answers on the control socket; otherwise this process is the instance.
  std::optional<int> attach()
  {
    // -x and -r without a devices file attach to the running quar when one
    // answers on the control socket; otherwise this process is the instance.
    control_path = o.control.empty() ? quar_control::default_control_path() : o.control;
    may_attach = (!o.exec.empty() || o.console) && o.config.empty();
    if (may_attach) {
      ::signal(SIGPIPE, SIG_IGN);
      if (std::optional<int> status = attached_run(o, control_path))
        return *status;
      // An installed quar run by root in a shell with a runtime folder of its
      // own: the service's socket too, and which one answered (or that none
      // did) is said.
      const std::string service = quar_control::service_control_path();
      if (installed.installed && o.control.empty() && ::geteuid() == 0 && control_path != service) {
        if (std::optional<int> status = attached_run(o, service, control_path))
          return *status;
        std::fprintf(stderr, "quar: no quar answers on '%s' or '%s'; the commands run in this process\n",
                     control_path.c_str(), service.c_str());
      }
    }
    return std::nullopt;
  }

  // The zones file, read before anything starts.
  std::optional<int> read_zones()
  {
    // A perimeter without its zones is worse than none: a zones file with
    // errors starts nothing.
    if (!may_attach) {
      std::vector<std::string> messages;
      const bool zones_sound = quar_program::zones_read_for_start(o, zones, messages);
      for (const std::string &m : messages)
        std::fprintf(stderr, zones_sound ? "quar: warning: %s\n" : "quar: %s\n", m.c_str());
      if (!zones_sound)
        return QUAR_EXIT_USAGE;
    }
    return std::nullopt;
  }

  // The signals the main thread takes from a signalfd.
  std::optional<int> watch_signals()
  {
    // Every thread started from here on inherits the blocked signals; the
    // main thread takes them from a signalfd.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    sigaddset(&mask, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    sigfd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sigfd < 0) {
      std::fprintf(stderr, "quar: cannot watch for signals: %s\n", std::strerror(errno));
      return QUAR_EXIT_USAGE;
    }
    return std::nullopt;
  }

  // The host log, its rate, keepalive and debug levels.
  std::optional<int> open_logs()
  {
    if (!o.log.empty() && quar_log_open(o.log.c_str()) != 0) {
      std::fprintf(stderr, "quar: cannot open the log file '%s': %s\n", o.log.c_str(), std::strerror(errno));
      ::close(sigfd);
      return QUAR_EXIT_USAGE;
    }
    quar_log_set_rate_limit(static_cast<unsigned>(o.log_rate));
    if (!o.tcp_keepalive.empty()) {
      quar_io::KeepaliveSettings keepalive;
      quar_io::keepalive_parse(o.tcp_keepalive.c_str(), keepalive);
      quar_io::keepalive_set(keepalive);
    }
    g_options = &o;
    if (o.debug_given)
      option_debug = o.debug;
    for (const auto &[name, level] : o.module_debug)
      quar_debug_set_by_module(name.c_str(), level);
    if (!o.module_debug.empty())
      quar_options |= QUAR_OPT_DEBUG_MODULE;
    return std::nullopt;
  }

  // One quar per audit file and snapshot folder.
  std::optional<int> lock_instance()
  {
    // One quar per audit file and snapshot folder: a second one on them
    // (whatever its control path) does not start.
    snapshot_folder =
        o.snapshots.empty() ? quar_cameras::default_snapshot_folder(o.audit) : o.snapshots;
    {
      std::string taken;
      bool refused = !o.audit.empty() && o.audit != "-" &&
                     quar_program::instance_lock(o.audit, false, "the audit log", taken) == quar_program::Lock::taken;
      refused = refused || (!may_attach && quar_program::instance_lock(snapshot_folder, true, "the snapshot folder",
                                                                       taken) == quar_program::Lock::taken);
      if (refused) {
        std::fprintf(stderr, "quar: %s; not starting a second quar on it\n", taken.c_str());
        quar_program::instance_unlock_all();
        ::close(sigfd);
        return QUAR_EXIT_USAGE;
      }
    }
    return std::nullopt;
  }

  // The audit log and the sinks that follow it.
  std::optional<int> start_sinks()
  {
    if (quar_auditlog_open(o.audit.c_str()) != 0) {
      std::fprintf(stderr, "quar: cannot open the audit log '%s': %s\n", o.audit.c_str(), std::strerror(errno));
      ::close(sigfd);
      return QUAR_EXIT_USAGE;
    }

    if (!o.audit_db.empty()) {
      quar_store::AuditDbConfig db_config;
      db_config.conninfo = o.audit_db;
      db_config.audit_path = o.audit;
      // One source name for the three logs; each has its own position.
      db_config.source = o.audit_db_source.empty() ? quar_store::audit_db_default_source(o.audit) : o.audit_db_source;
      db_config.retention_days = o.audit_db_retention_days;
      db_config.lanes = static_cast<size_t>(o.audit_db_connections);
      std::vector<quar_store::AuditDbConfig> followed{db_config};
      // The snapshot log (followed once the cameras write it) and, while zones
      // are in force, the alarm log: few lines, one connection each.
      db_config.retention_days = 0;
      db_config.lanes = 1;
      db_config.log = "snapshots";
      db_config.audit_path = snapshot_folder + "/snapshots.jsonl";
      followed.push_back(db_config);
      if (!o.zones.empty() && !o.alarm_log.empty()) {
        db_config.log = "alarms";
        db_config.audit_path = o.alarm_log;
        followed.push_back(db_config);
      }
      std::string bad;
      for (const quar_store::AuditDbConfig &c : followed)
        if (!quar_store::audit_db_start(c, bad)) {
          std::fprintf(stderr, "quar: --audit-db: %s\n", bad.c_str());
          quar_store::audit_db_stop(0);
          quar_auditlog_close();
          ::close(sigfd);
          return QUAR_EXIT_USAGE;
        }
    }
    if (!o.bus.empty() && !o.bus_view_given) {
      // The alarm log is followed from its start: made now if it is new (the
      // alarm service appends to it once it runs).
      if (!o.zones.empty() && !o.alarm_log.empty()) {
        const int fd = ::open(o.alarm_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
        if (fd >= 0)
          ::close(fd);
      }
      std::string bad;
      if (!quar_bus::bus_start(bus_config_of(o), bad)) {
        std::fprintf(stderr, "quar: --bus: %s\n", bad.c_str());
        quar_auditlog_close();
        quar_store::audit_db_stop(kAuditDbDrainMs);
        ::close(sigfd);
        return QUAR_EXIT_USAGE;
      }
    }
    return std::nullopt;
  }

  // The track picture and the centre's view of the bus.
  std::optional<int> start_picture()
  {
    // The track picture before the devices, so that it has their first
    // reports: when the HTTP server serves it, or when asked for (the
    // console's track show); it stops at every return. A radar's thread pays
    // for each observer, so none runs that nothing reads.
    if (o.track_picture || !o.http.listen.empty() || o.bus_view_given || (!o.cot.empty() && !may_attach) ||
        !o.mqtt.empty()) {
      quar_picture::PictureOptions picture_options;
      picture_options.trail = static_cast<size_t>(o.http.trail);
      picture_options.timeout_ms = static_cast<int64_t>(o.http.track_timeout_s) * 1000;
      // Viewing the bus, the picture is the sites': fed from the bus alone.
      picture_options.observe_audit = !o.bus_view_given;
      std::string picture_error;
      if (!quar_picture::picture_start(picture_options, picture_error)) {
        std::fprintf(stderr, "quar: %s\n", picture_error.c_str());
        quar_auditlog_close();
        quar_store::audit_db_stop(kAuditDbDrainMs);
        quar_bus::bus_stop(kAuditDbDrainMs);
        ::close(sigfd);
        return QUAR_EXIT_USAGE;
      }
    } else {
      quar_picture::picture_commands_only();
    }
    picture_stop_at_return.on = true;
    // The Cursor on Target output on the picture; it stops at every return,
    // before the picture.
    if (!o.cot.empty() && !may_attach) {
      quar_cot::CotOptions cot = cot_options_of(o);
      std::vector<quar_runtime::DeviceConfig> devices;
      std::string devices_error;
      if (!o.config.empty() && quar_runtime::devices_load(o.config, devices, devices_error))
        cot.device_types = quar_cot::cot_device_types(devices);
      std::string cot_error;
      if (!quar_cot::cot_start(cot, quar_picture::current_picture(), cot_error)) {
        std::fprintf(stderr, "quar: --cot: %s\n", cot_error.c_str());
        quar_auditlog_close();
        quar_store::audit_db_stop(kAuditDbDrainMs);
        quar_bus::bus_stop(kAuditDbDrainMs);
        ::close(sigfd);
        return QUAR_EXIT_USAGE;
      }
    }
    cot_stop_at_return.on = true;
    // The MQTT output reads the picture, the alarm log and the devices'
    // status on its own thread; it stops at every return, after the alarm
    // service wrote out what it holds.
    if (!o.mqtt.empty()) {
      if (!o.zones.empty() && !o.alarm_log.empty()) {
        const int fd = ::open(o.alarm_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
        if (fd >= 0)
          ::close(fd);
      }
      std::string bad;
      if (!quar_mqtt::mqtt_start(mqtt_config_of(o), bad)) {
        std::fprintf(stderr, "quar: --mqtt: %s\n", bad.c_str());
        quar_auditlog_close();
        quar_store::audit_db_stop(kAuditDbDrainMs);
        quar_bus::bus_stop(kAuditDbDrainMs);
        ::close(sigfd);
        return QUAR_EXIT_USAGE;
      }
    }
    mqtt_stop_at_return.on = true;
    // The centre's view, after the picture it feeds and before the HTTP server
    // that shows it; stopped at every return, after the server.
    if (o.bus_view_given) {
      std::string view_error;
      if (!quar_program::centre_view_start(o, bus_config_of(o), view_error)) {
        std::fprintf(stderr, "quar: --bus-view: %s\n", view_error.c_str());
        quar_auditlog_close();
        ::close(sigfd);
        return QUAR_EXIT_USAGE;
      }
    }
    view_stop_at_return.on = o.bus_view_given;
    return std::nullopt;
  }

  // The HTTP server.
  std::optional<int> start_http()
  {
    // The HTTP server before the devices, so that it sees their first events.
    if (!o.http.listen.empty()) {
      std::string http_error;
      if (!quar_http::http_server_start(o.http, &http_error)) {
        std::fprintf(stderr, "quar: %s\n", http_error.c_str());
        quar_auditlog_close();
        quar_store::audit_db_stop(kAuditDbDrainMs);
        quar_bus::bus_stop(kAuditDbDrainMs);
        ::close(sigfd);
        return QUAR_EXIT_USAGE;
      }
    }
    return std::nullopt;
  }

  // The control socket.
  std::optional<int> serve_control()
  {
    // A running instance (not a one-off -x or console of its own) serves the
    // control socket; a second one on the same path does not start.
    if (!may_attach) {
      std::string serve_why;
      switch (quar_control::server_start(control_path, serve_why)) {
      case quar_control::Serve::serving:
        serving = true;
        break;
      case quar_control::Serve::other_instance:
        std::fprintf(stderr, "quar: %s; not starting a second one (--control PATH gives another place)\n",
                     serve_why.c_str());
        quar_http::http_server_stop();
        quar_auditlog_close();
        ::close(sigfd);
        return QUAR_EXIT_USAGE;
      case quar_control::Serve::failed:
        if (!o.control.empty()) {
          std::fprintf(stderr, "quar: %s\n", serve_why.c_str());
          quar_http::http_server_stop();
          quar_auditlog_close();
          ::close(sigfd);
          return QUAR_EXIT_USAGE;
        }
        HOST_LOG(QUAR_LOG_WARNING, "No control socket (quar -r and -x cannot attach): %s\n", serve_why.c_str());
        break;
      }
    }
    return std::nullopt;
  }

  // Cameras, the alarm service and the devices.
  std::optional<int> start_devices()
  {
    quar_runtime::audit_space_watch(o.audit, static_cast<int64_t>(o.audit_min_free_mib * 1048576.0));
    quar_runtime_config config = {module_dir.empty() ? nullptr : module_dir.c_str(),
                                  o.config.empty() ? nullptr : o.config.c_str(), o.sensor_debug ? 1 : 0,
                                  static_cast<long>(o.silent_after * 1000.0)};
    // Cameras before the devices: their interface, and the snapshot requests
    // of the first events.
    quar_cameras::CamerasConfig cameras_config;
    cameras_config.folder = snapshot_folder;
    cameras_config.floor_bytes = static_cast<int64_t>(o.snapshot_min_free_mib * 1048576.0);
    std::string cameras_why;
    // Cameras with ONVIF_URL are pointed over ONVIF.
    quar_cameras::ptz_mover_factory_set(quar_cameras::onvif_mover_make);
    if (!quar_cameras::cameras_register(cameras_config, cameras_why))
      HOST_LOG(QUAR_LOG_WARNING, "No camera devices: %s\n", cameras_why.c_str());
    // The alarm service before the devices, so that it sees their first
    // reports.
    std::string alarms_why;
    if (!may_attach && !quar_program::alarm_start(o, std::move(zones), alarms_why)) {
      std::fprintf(stderr, "quar: %s\n", alarms_why.c_str());
      if (serving)
        quar_control::server_stop();
      quar_http::http_server_stop();
      quar_auditlog_close();
      quar_store::audit_db_stop(kAuditDbDrainMs);
      ::close(sigfd);
      return QUAR_EXIT_USAGE;
    }
    char error[1024];
    int started = quar_runtime_start(&config, error, sizeof(error));
    if (started != QUAR_EXIT_OK) {
      quar_runtime::alarm_service_stop();
      std::fprintf(stderr, "quar: %s\n", error);
      if (serving)
        quar_control::server_stop();
      quar_http::http_server_stop();
      quar_auditlog_close();
      quar_store::audit_db_stop(kAuditDbDrainMs);
      quar_bus::bus_stop(kAuditDbDrainMs);
      ::close(sigfd);
      return started;
    }
    return std::nullopt;
  }

  // A site's answers to the centre, and an idle devices file refused.
  std::optional<int> start_site_actions()
  {
    // A site with zones answers the centre's actions on its alarms.
    if (!o.bus.empty() && !o.bus_view_given && !o.zones.empty() && !may_attach) {
      std::string actions_why;
      if (quar_program::site_actions_start(bus_config_of(o), actions_why))
        actions_stop_at_return.on = true;
      else
        HOST_LOG(QUAR_LOG_WARNING, "Bus: the centre's actions are not taken: %s\n", actions_why.c_str());
    }

    // A devices file that runs nothing would leave quar idle for ever (a
    // viewer of the bus has its sites' devices instead).
    std::string idle = o.bus_view_given ? std::string() : quar_runtime::runtime_idle_reason();
    if (!idle.empty()) {
      std::fprintf(stderr, "quar: %s\n", idle.c_str());
      if (serving)
        quar_control::server_stop();
      quar_runtime_stop();
      quar_runtime::alarm_service_stop();
      quar_store::audit_db_stop(kAuditDbDrainMs);
      quar_bus::bus_stop(kAuditDbDrainMs);
      quar_http::http_server_stop();
      ::close(sigfd);
      return QUAR_EXIT_USAGE;
    }
    return std::nullopt;
  }

  // Ready; waits for a signal, the commands or the console, then stops in order.
  int wait_and_stop()
  {
    // Under systemd (Type=notify): ready once the devices run.
    ::sd_notifyf(0, "READY=1\nSTATUS=Running the devices of %s", o.config.empty() ? "no devices file" : o.config.c_str());

    std::optional<Clock::time_point> deadline;
    if (o.duration >= 0)
      deadline = Clock::now() + std::chrono::milliseconds(static_cast<long long>(o.duration * 1000.0));

    int status = QUAR_EXIT_OK;
    bool signalled = false;
    if (!o.exec.empty()) {
      if (deadline && !o.console)
        signalled = wait_for_signal(sigfd, deadline);
      for (size_t i = 0; i < o.exec.size() && !signalled; ++i)
        if (exec_status(o.exec[i], quar_cli_command(STDOUT_FILENO, o.exec[i].c_str())) != QUAR_EXIT_OK)
          status = QUAR_EXIT_USAGE;
    }
    if (!signalled && o.console)
      signalled = owning_console(sigfd, deadline);
    else if (!signalled && o.exec.empty())
      signalled = wait_for_signal(sigfd, deadline);

    ::sd_notify(0, "STOPPING=1");
    int stopped;
    {
      ShutdownWatch watch(sigfd);
      // Attached consoles first: a command of theirs may be running.
      if (serving)
        quar_control::server_stop();
      stopped = quar_runtime_stop();
    }
    if (stopped == 0) {
      quar_cameras::cameras_unregister();
      // No device pushes any more: the alarm service writes out what it holds.
      quar_runtime::alarm_service_stop();
    }
    if (stopped != 0) {
      // A device thread still runs module code, or the audit writer sits in a
      // write: leave at once, without the library destructors that would pull
      // their code away. The counts of suppressed log lines are copies, safe
      // to write even so.
      quar_log_flush_suppressed();
      std::fprintf(stderr, "quar: shutdown incomplete: a device did not stop or the audit log was not written out "
                           "in time (see the log)\n");
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(QUAR_EXIT_STUCK);
    }
    // The audit file is complete now: the database sink sends what is left.
    quar_store::audit_db_stop(kAuditDbDrainMs);
    quar_bus::bus_stop(kAuditDbDrainMs);
    quar_http::http_server_stop();
    quar_log_flush_suppressed();
    g_options = nullptr;
    ::close(sigfd);
    quar_program::instance_unlock_all();
    if (quar_auditlog_lost_count() > 0) {
      std::fprintf(stderr, "quar: %lu audit entries were lost (see the log)\n", quar_auditlog_lost_count());
      if (status == QUAR_EXIT_OK)
        status = QUAR_EXIT_LOST;
    }
    return status;
  }

  // Stopped at every return once started, in the reverse order of their start.
  struct PictureStop {
    bool on = false;
    ~PictureStop()
    {
      if (on)
        quar_picture::picture_stop();
    }
  };
  struct CotStop {
    bool on = false;
    ~CotStop()
    {
      if (on)
        quar_cot::cot_stop();
    }
  };
  struct MqttStop {
    bool on = false;
    ~MqttStop()
    {
      if (on)
        quar_mqtt::mqtt_stop(kAuditDbDrainMs);
    }
  };
  struct ViewStop {
    bool on = false;
    ~ViewStop()
    {
      if (on)
        quar_program::centre_view_stop();
    }
  };
  struct ActionsStop {
    bool on = false;
    ~ActionsStop()
    {
      if (on)
        quar_program::site_actions_stop();
    }
  };

  const int argc_;
  char **const argv_;
  const char *const default_module_dir_;
  quar_program::InstallPaths installed;
  quar_program::ProgramOptions o;
  std::vector<std::string> settings_problems;
  std::string module_dir;
  std::string control_path;
  bool may_attach = false;
  std::vector<quar_zones::Zone> zones;
  int sigfd = -1;
  std::string snapshot_folder;
  bool serving = false;
  PictureStop picture_stop_at_return;
  CotStop cot_stop_at_return;
  MqttStop mqtt_stop_at_return;
  ViewStop view_stop_at_return;
  ActionsStop actions_stop_at_return;
};

} // namespace

int quar_program_main(int argc, char **argv, const char *default_module_dir)
{
  ProgramRun run(argc, argv, default_module_dir);
  return run.run();
}
