# Sourced by the database benchmarks: a PostgreSQL server of the script's
# own in a new temporary folder (as nobody when run as root: the server
# refuses root), on a free loopback port and a socket in that folder; it and
# the processes in pids are ended, and the folder removed, at exit.
#
#   pg_server_start NAME [SERVER-OPTIONS]   sets dir and port
pgbin=/usr/lib/postgresql/15/bin
pids=()

as_server() { if [ "$(id -u)" = 0 ]; then setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; else "$@"; fi; }

pg_server_cleanup() {
  # This shell's background processes that still run (its job table: a
  # number once started and since ended may be another program's by now).
  for pid in $(jobs -p); do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  as_server "$pgbin/pg_ctl" -D "$dir/data" -m fast stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}

pg_server_start() {
  dir="$(mktemp -d "/tmp/quar-$1.XXXXXX")"
  chmod 755 "$dir"
  [ "$(id -u)" = 0 ] && chown nobody:nogroup "$dir"
  trap pg_server_cleanup EXIT
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  as_server "$pgbin/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --locale=C >/dev/null
  as_server "$pgbin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1 ${2:-}" start >/dev/null
}
