// A PostgreSQL server of the test's own.
#include "pg_server.h"

#include "free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace quartest {

namespace {

// Sets up and drives a throwaway PostgreSQL server by running its command-line tools through the
// shell. start() makes a folder, fills it with initdb and leaves the launch to restart(); sql()
// then runs psql over the Unix socket in that folder. The data, socket and logs share dir_, which
// the destructor removes after stopping the server. running_ follows the last successful start or
// stop and decides whether the destructor must stop anything.
const char kBin[] = "/usr/lib/postgresql/15/bin";


// Single quotes keep the shell from interpreting the text. An inner quote closes the string, adds
// an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string &s)
{
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

} // namespace

bool PgServer::available() { return ::access((std::string(kBin) + "/initdb").c_str(), X_OK) == 0; }

// Immediate mode skips the shutdown checkpoint, which is pointless for data about to be deleted.
// The error_code overload keeps a failed removal from throwing out of the destructor.
PgServer::~PgServer()
{
  if (running_)
    stop("immediate");
  if (!dir_.empty() && !std::getenv("KEEP_E2E_DIRS")) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// The prefix covers just the command itself: a redirection after it is still opened by the calling
// shell, as the test's user.
std::string PgServer::as_server_user(const std::string &command) const
{
  if (::geteuid() != 0)
    return command;
  return "setpriv --reuid=nobody --regid=nogroup --clear-groups " + command;
}

// Gives the exit code, or -1 when the shell did not exit normally, so 0 alone means success.
int PgServer::run(const std::string &command) const
{
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool PgServer::start(std::string &error)
{
  if (!available()) {
    error = "PostgreSQL server binaries are not installed under " + std::string(kBin);
    return false;
  }
  char pattern[] = "/tmp/quar-pg-XXXXXX";
  if (!::mkdtemp(pattern)) {
    error = "mkdtemp failed";
    return false;
  }
  dir_ = pattern;
  ::chmod(dir_.c_str(), 0755);
  // As root, initdb and the server run as nobody and create the data folder, socket and server.log
  // in here, so nobody must own it.
  if (::geteuid() == 0 && std::system(("chown nobody:nogroup " + shell_quoted(dir_)).c_str()) != 0) {
    error = "cannot hand the folder to nobody";
    return false;
  }
  const std::string log = dir_ + "/initdb.log";
  if (run(as_server_user(std::string(kBin) + "/initdb -D " + shell_quoted(dir_ + "/data") +
                         " -U postgres --auth=trust -E UTF8 --locale=C --no-sync > " + shell_quoted(log) + " 2>&1")) != 0) {
    error = "initdb failed; see " + log;
    return false;
  }
  if (!address_.empty()) {
    if (FILE *hba = std::fopen((dir_ + "/data/pg_hba.conf").c_str(), "a")) {
      std::fprintf(hba, "host all all %s/16 trust\n", address_.c_str());
      std::fclose(hba);
    }
  }
  port_ = free_port();
  if (!restart()) {
    error = "the server did not start; see " + dir_ + "/server.log";
    return false;
  }
  return true;
}

// Tries up to three ports, each with up to 30 seconds for the server to come up. A failed attempt
// changes port_, so take port() and conninfo() after this returns.
bool PgServer::restart()
{
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Quoted as a whole below, so that pg_ctl receives it as one -o argument. Turning fsync and
    // full_page_writes off trades crash safety for speed.
    const std::string options = "-p " + std::to_string(port_) + " -k " + dir_ +
                                " -c listen_addresses=127.0.0.1" + (address_.empty() ? "" : "," + address_) +
                                " -c fsync=off -c full_page_writes=off"
                                " -c max_connections=60 -c log_min_messages=warning";
    // Goes in front of the setpriv prefix, because entering the namespace needs the root rights
    // that setpriv gives up.
    const std::string in_netns = netns_.empty() ? "" : "ip netns exec " + shell_quoted(netns_) + " ";
    if (run(in_netns + as_server_user(std::string(kBin) + "/pg_ctl -D " + shell_quoted(dir_ + "/data") + " -l " +
                           shell_quoted(dir_ + "/server.log") + " -w -t 30 -o " + shell_quoted(options) + " start > /dev/null")) ==
        0) {
      running_ = true;
      return true;
    }
    port_ = free_port();  // taken meanwhile: another port
  }
  return false;
}

bool PgServer::stop(const char *mode)
{
  int rc = run(as_server_user(std::string(kBin) + "/pg_ctl -D " + shell_quoted(dir_ + "/data") + " -m " + mode +
                              " -w -t 30 stop > /dev/null 2>&1"));
  if (rc == 0)
    running_ = false;
  return rc == 0;
}

std::string PgServer::conninfo(const std::string &db, const std::string &user) const
{
  return "host=" + dir_ + " port=" + std::to_string(port_) + " dbname=" + db + " user=" + user;
}

// The statements go through a file, so the shell never sees them. Error text lands in the same
// output, so on failure the result holds psql's message. Statements before the failing one stay
// committed unless the script opens a transaction.
std::string PgServer::sql(const std::string &db, const std::string &statements, bool *ok) const
{
  // Shared by all servers in the process and atomic, so parallel calls get separate files.
  static std::atomic<unsigned> calls{0};
  const std::string tag = std::to_string(calls.fetch_add(1));
  const std::string out = dir_ + "/psql-" + tag + ".out";
  const std::string in = dir_ + "/psql-" + tag + ".in";
  if (FILE *f = std::fopen(in.c_str(), "w")) {
    std::fputs(statements.c_str(), f);
    std::fclose(f);
  }
  int rc = run(std::string("/usr/bin/psql -X -q -v ON_ERROR_STOP=1 -At -h ") + shell_quoted(dir_) + " -p " +
               std::to_string(port_) + " -U postgres -d " + shell_quoted(db) + " -f " + shell_quoted(in) + " > " + shell_quoted(out) +
               " 2>&1");
  if (ok)
    *ok = rc == 0;
  std::string text;
  if (FILE *f = std::fopen(out.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
      text.append(buf, n);
    std::fclose(f);
  }
  // Strips the line end psql adds, so a single value "1\n" compares equal to "1".
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  ::unlink(in.c_str());
  ::unlink(out.c_str());
  return text;
}

// Names go into the SQL unquoted, where PostgreSQL folds them to lower case, so pass plain
// lower-case identifiers. Extensions belong to one database, hence the second connection; if that
// step fails the result is false but the database remains.
bool PgServer::create_database(const std::string &db, bool postgis, const std::string &owner)
{
  bool ok = false;
  sql("postgres", "CREATE DATABASE " + db + " OWNER " + owner + ";", &ok);
  if (ok && postgis)
    sql(db, "CREATE EXTENSION postgis;", &ok);
  return ok;
}

} // namespace quartest
