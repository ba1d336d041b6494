#!/usr/bin/env bash
# The private MariaDB server of a benchmark run, for bench/bench.py: scripts/lib/mariadb.sh does
# the work. Runs as its own process so that a fatal error there ends only this helper, and the
# benchmark goes on with vorb's rows marked as failed.
#
#   db.sh start DIR PORT SOCKET PASSWORD   starts (preparing DIR on first use) and provisions the
#                                          database "vorb" for user "vorb"; prints the server's
#                                          pid. Exit 2 when PORT is taken, 1 on other failures.
#   db.sh stop PID                         stops that server and waits for it
#
# The server keeps running after "start" returns (it runs in a session of its own); whoever
# started it stops it by its pid.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VORB_SCRIPT=bench
# shellcheck source-path=SCRIPTDIR source=../scripts/lib/mariadb.sh
. "$ROOT/scripts/lib/mariadb.sh"

case ${1:-} in
  start)
    (($# == 5)) || vorb_die "usage: db.sh start DIR PORT SOCKET PASSWORD"
    # The server runs in another directory: relative names would point elsewhere.
    dir=$(realpath -m -- "$2") port=$3 socket=$(realpath -m -- "$4") password=$5
    rc=0
    # Our stdout is the pid for the caller; the server's own messages go to its log.
    vorb_db_start "$dir" "$port" "$socket" >&2 || rc=$?
    ((rc == 0)) || exit "$rc"
    if ! vorb_db_provision "$socket" vorb vorb "$password" 'vorb.*' "$ROOT/sql/schema.sql" >&2; then
      vorb_db_stop
      vorb_die "could not create the benchmark's database"
    fi
    echo "$VORB_DB_PID"
    ;;
  stop)
    if (($# != 2)) || [[ ! $2 =~ ^[0-9]+$ ]]; then vorb_die "usage: db.sh stop PID"; fi
    vorb_stop_pid "$2"
    ;;
  *)
    vorb_die "usage: db.sh start DIR PORT SOCKET PASSWORD | db.sh stop PID"
    ;;
esac
