#!/usr/bin/env bash
# Runs a command with a throwaway PostgreSQL cluster on a free loopback port.
# Exports CMPP2_TEST_PG_ODBC (an ODBC connection string through psqlODBC),
# CMPP2_TEST_PG_LIBPQ (the same database as a libpq URI) and
# CMPP2_TEST_PG_PORT for the command, and stops the cluster afterwards.
# The cluster runs with fsync=off (tests are about behaviour, not disks);
# PG_DURABLE=1 keeps PostgreSQL's default durability instead (fsync and
# synchronous_commit on), as the benchmarks need.
# When no cluster can be started the command still runs, without the variables
# (the PostgreSQL tests then skip, except under CI=true where they fail).
set -uo pipefail

PGBIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
run_cmd() { "$@"; }

if [ -z "$PGBIN" ]; then
  echo "with-postgres: no PostgreSQL server installed; running without it" >&2
  exec "$@"
fi
if [ "$(id -u)" -eq 0 ] && ! id postgres >/dev/null 2>&1; then
  echo "with-postgres: running as root without a postgres user; running without a cluster" >&2
  exec "$@"
fi

# The server refuses to run as root: as root it runs as postgres, otherwise
# as whoever runs this script.
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

PGTMP=$(mktemp -d /tmp/cmpp2-pg.XXXXXX)
chmod 755 "$PGTMP"
chown postgres "$PGTMP" 2>/dev/null || true
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()' 2>/dev/null || echo 55432)

cleanup() {
  as_pg "$PGBIN/pg_ctl" -D "$PGTMP/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$PGTMP"
}
trap cleanup EXIT

DURABILITY="-c fsync=off"
[ "${PG_DURABLE:-0}" = 1 ] && DURABILITY=""

if as_pg "$PGBIN/initdb" -A trust -U postgres -E UTF8 --locale=C.UTF-8 -D "$PGTMP/data" >"$PGTMP/initdb.log" 2>&1 \
   && as_pg "$PGBIN/pg_ctl" -D "$PGTMP/data" -l "$PGTMP/server.log" -w \
        -o "-c listen_addresses=127.0.0.1 -p $PORT -k $PGTMP $DURABILITY" start >/dev/null 2>&1 \
   && as_pg "$PGBIN/createdb" -h 127.0.0.1 -p "$PORT" -U postgres cmpp2test >/dev/null 2>&1; then
  export CMPP2_TEST_PG_PORT="$PORT"
  export CMPP2_TEST_PG_ODBC="Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=$PORT;Database=cmpp2test;Uid=postgres;Pwd=;"
  export CMPP2_TEST_PG_LIBPQ="postgresql://postgres@127.0.0.1:$PORT/cmpp2test"
  echo "with-postgres: cluster on 127.0.0.1:$PORT${DURABILITY:+ ($DURABILITY)}" >&2
else
  echo "with-postgres: could not start a cluster; running without it" >&2
  cat "$PGTMP/initdb.log" "$PGTMP/server.log" 2>/dev/null | tail -n 20 >&2
fi

"$@"
