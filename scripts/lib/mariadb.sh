# shellcheck shell=bash
# Shared by scripts/run and scripts/test: installing what is missing, and a private MariaDB
# server that listens only on 127.0.0.1 and keeps all its files in one directory.
#
# The server runs in a session of its own (setsid), so a Ctrl-C typed at the terminal reaches
# the tracker and the script but never the database: the script stops it, after the tracker.

VORB_DB_PID=

vorb_log() { printf '%s: %s\n' "${VORB_SCRIPT:-vorb}" "$*" >&2; }
vorb_die() {
  vorb_log "error: $*"
  exit 1
}

# vorb_install_missing PACKAGE...: apt-get installs those not installed; nothing when all are.
vorb_install_missing() {
  local missing=() package
  for package in "$@"; do
    if [[ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" != "install ok installed" ]]; then
      missing+=("$package")
    fi
  done
  ((${#missing[@]} > 0)) || return 0
  [[ $(id -u) == 0 ]] || vorb_die "missing packages: ${missing[*]} (run as root or install them)"
  vorb_log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
}

# vorb_free_port: prints a loopback TCP port that no socket of this machine uses. Drawn below
# Linux's ephemeral range, so the port is not handed to some outgoing connection later.
vorb_free_port() {
  local used=" " _sl addr _rest port i
  while read -r _sl addr _rest; do
    if [[ $addr == *:* ]]; then used+="$((16#${addr##*:})) "; fi
  done < <(tail -q -n +2 /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  for ((i = 0; i < 500; i++)); do
    port=$((20000 + RANDOM % 12000))
    if [[ $used != *" $port "* ]]; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# vorb_random_secret: 32 hex digits from the kernel's random source.
vorb_random_secret() {
  od -An -N16 -tx1 /dev/urandom | tr -d ' \n'
}

# vorb_process_gone PID: true once the process has exited (a zombie counts as gone).
vorb_process_gone() {
  local state
  [[ -r /proc/$1/stat ]] || return 0
  state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 0
  [[ -z $state || $state == Z ]]
}

# vorb_stop_pid PID: SIGTERM, wait up to 60 s, then SIGKILL.
vorb_stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 600; i++)); do
    if vorb_process_gone "$pid"; then
      wait "$pid" 2>/dev/null || true
      return 0
    fi
    sleep 0.1
  done
  vorb_log "database did not stop within 60 seconds, killing it"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# vorb_db_start DIR PORT SOCKET: prepares DIR/data on first use and starts a server on
# 127.0.0.1:PORT with its socket at SOCKET, its log in DIR/mariadbd.log and its pid in
# DIR/mariadbd.pid. Returns when it answers; sets VORB_DB_PID. Returns 2 when PORT is taken, 1
# on any other failure (the log's tail is shown).
vorb_db_start() {
  local dir=$1 port=$2 socket=$3 user log i
  user=$(id -un)
  log=$dir/mariadbd.log
  ((${#socket} < 100)) || vorb_die "socket path too long for the system: $socket"
  # A temporary directory of its own: a starting server deletes every "#sql" file it finds in
  # its tmpdir, so servers sharing /tmp destroy each other's temporary tables (seen as failed
  # installs and crashes when several start at once).
  mkdir -p "$dir/tmp"

  if [[ ! -d $dir/data/mysql ]]; then
    # Prepared beside its final name, so an interrupted first run never leaves a half-made
    # data directory that later runs would take for a finished one.
    rm -rf "$dir/data.new"
    if ! mariadb-install-db --no-defaults --user="$user" --datadir="$dir/data.new" \
      --tmpdir="$dir/tmp" --auth-root-authentication-method=socket --skip-test-db \
      >"$dir/install.log" 2>&1; then
      tail -n 30 "$dir/install.log" >&2
      vorb_die "mariadb-install-db failed (log: $dir/install.log)"
    fi
    rm -rf "$dir/data"
    mv "$dir/data.new" "$dir/data"
  fi

  # A server left behind by a run that was killed outright still holds the data directory.
  if [[ -s $dir/mariadbd.pid ]]; then
    local old
    old=$(<"$dir/mariadbd.pid")
    if [[ $old =~ ^[0-9]+$ ]] && ! vorb_process_gone "$old" &&
      tr '\0' ' ' <"/proc/$old/cmdline" 2>/dev/null | grep -qF -- "--datadir=$dir/data "; then
      vorb_log "stopping the database server left running by an earlier run (pid $old)"
      vorb_stop_pid "$old"
    fi
    rm -f "$dir/mariadbd.pid"
  fi

  : >"$log"
  # Descriptor 9 is the callers' lock; the server must not keep it.
  setsid mariadbd --no-defaults --user="$user" --datadir="$dir/data" --tmpdir="$dir/tmp" \
    --socket="$socket" --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
    --pid-file="$dir/mariadbd.pid" --log-error="$log" </dev/null >>"$log" 2>&1 9>&- &
  VORB_DB_PID=$!

  for ((i = 0; i < 600; i++)); do
    if vorb_process_gone "$VORB_DB_PID"; then
      wait "$VORB_DB_PID" 2>/dev/null || true
      VORB_DB_PID=
      if grep -q "Address already in use" "$log"; then return 2; fi
      tail -n 30 "$log" >&2
      vorb_log "the database server did not start (log: $log)"
      return 1
    fi
    if mariadb-admin --no-defaults --socket="$socket" -u"$user" --connect-timeout=2 \
      status >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  tail -n 30 "$log" >&2
  vorb_log "the database server did not answer within 60 seconds (log: $log)"
  vorb_db_stop
  return 1
}

# vorb_db_stop: stops the server of vorb_db_start, if it runs, and waits for it.
vorb_db_stop() {
  [[ -n $VORB_DB_PID ]] || return 0
  vorb_log "stopping the database server (pid $VORB_DB_PID)"
  vorb_stop_pid "$VORB_DB_PID"
  VORB_DB_PID=
}

# vorb_db_provision SOCKET DATABASE USER PASSWORD SCOPE SCHEMA: creates the database and the
# user (who logs in over TCP from 127.0.0.1 with PASSWORD and gets every privilege on SCOPE,
# e.g. "vorb.*"), sets the password again if the user exists, and creates the tables of SCHEMA.
# Idempotent: existing tables and rows are kept.
vorb_db_provision() {
  local socket=$1 database=$2 user=$3 password=$4 scope=$5 schema=$6 name
  # These end up inside SQL text: our own names only.
  for name in "$database" "$user" "$password"; do
    [[ $name =~ ^[A-Za-z0-9_]+$ ]] || vorb_die "unsafe database name, user or password"
  done
  [[ $scope =~ ^([A-Za-z0-9_]+|\*)\.\*$ ]] || vorb_die "unsafe grant scope: $scope"
  mariadb --no-defaults --socket="$socket" -u"$(id -un)" <<SQL
CREATE DATABASE IF NOT EXISTS \`$database\`;
CREATE USER IF NOT EXISTS '$user'@'127.0.0.1' IDENTIFIED BY '$password';
ALTER USER '$user'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON $scope TO '$user'@'127.0.0.1';
SQL
  mariadb --no-defaults --socket="$socket" -u"$(id -un)" "$database" <"$schema"
}
