// Test helper: a PostgreSQL server of the test's own. initdb into a fresh
// temporary folder (as nobody when the test runs as root: the server refuses
// root), listening on a free loopback port and on a socket folder inside
// that temporary folder; stopped and removed at the end.
#ifndef QUARTEST_PG_SERVER_H
#define QUARTEST_PG_SERVER_H

#include <string>

namespace quartest {

class PgServer {
public:
  PgServer() = default;
  ~PgServer();
  PgServer(const PgServer &) = delete;
  PgServer &operator=(const PgServer &) = delete;

  // True when the server binaries are installed.
  static bool available();

  // Before start: run the server in network namespace netns, listening on
  // address there too (clients from its /16 are trusted).
  void use_network(const std::string &netns, const std::string &address)
  {
    netns_ = netns;
    address_ = address;
  }

  // initdb and start; false with the cause in error.
  bool start(std::string &error);
  // pg_ctl stop -m MODE (smart, fast, immediate); true when it stopped.
  bool stop(const char *mode = "fast");
  // Starts the stopped server again on the same folder and port.
  bool restart();

  // Runs psql as the superuser on database db (-v ON_ERROR_STOP=1, -At);
  // the output, and ok false when psql failed.
  std::string sql(const std::string &db, const std::string &statements, bool *ok = nullptr) const;

  // A libpq conninfo for db as user (the superuser "postgres" by default).
  std::string conninfo(const std::string &db, const std::string &user = "postgres") const;

  // Creates a database; with PostGIS unless postgis is false.
  bool create_database(const std::string &db, bool postgis = true, const std::string &owner = "postgres");

  int port() const { return port_; }
  const std::string &socket_dir() const { return dir_; }

private:
  int run(const std::string &command) const;
  std::string as_server_user(const std::string &command) const;

  std::string dir_;
  std::string netns_, address_;
  int port_ = 0;
  bool running_ = false;
};

} // namespace quartest

#endif // QUARTEST_PG_SERVER_H
