# Shared shell helpers for the project's scripts. Source it; do not run it.

QEV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# mosquitto lives in /usr/sbin, which an unprivileged user's PATH may lack.
export PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:${PATH:-}"

# The camera runs apps as an unprivileged user, and Mosquitto started as root
# would drop to its own user and lose access to our 0700 password file. So when
# we are root, everything that runs the daemon or the broker runs as nobody.
QEV_APP_USER=nobody
QEV_APP_GROUP=nogroup

as_app_user() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid="$QEV_APP_USER" --regid="$QEV_APP_GROUP" --clear-groups -- "$@"
  else
    "$@"
  fi
}

# Gives a directory to the app user (no-op when not root).
give_to_app_user() {
  if [ "$(id -u)" -eq 0 ]; then
    chown -R "$QEV_APP_USER:$QEV_APP_GROUP" "$@"
  fi
}

# The app user must reach the checkout: ctest runs inside the build trees, the
# tests read web/nginx.conf.in, html/, the scripts and the fuzz corpora by the
# source path built into them, and nginx's workers serve html/. It cannot when
# root runs a checkout in its own 0700 home, and nginx's configuration and our
# word lists cannot carry a path with a space in it. Such a checkout is copied
# to a directory under /tmp (QEV_WORK_COPY overrides it) and the calling script
# runs again from the copy, so its build trees, test output and packages go
# there. The user's own folders keep their permissions.
plain_path() { [[ "$1" =~ ^[A-Za-z0-9_./+-]+$ ]]; }

checkout_reachable() {
  plain_path "$QEV_ROOT" || return 1
  [ "$(id -u)" -eq 0 ] || return 0
  as_app_user test -r "$QEV_ROOT/scripts/lib.sh" -a -r "$QEV_ROOT/web/nginx.conf.in" \
    -a -r "$QEV_ROOT/html/index.html" -a -x "$QEV_ROOT/html"
}

# Call first, with the script's arguments: returns when the checkout can be
# used where it is, otherwise does not return.
use_reachable_checkout() {
  # Once in the copy, stay there.
  if [ -n "${QEV_CHECKOUT:-}" ] || checkout_reachable; then
    return 0
  fi
  local name hash copy
  name="$(basename "$QEV_ROOT")"
  name="${name//[^A-Za-z0-9_.-]/_}"
  hash="$(printf '%s' "$QEV_ROOT" | md5sum | cut -c1-8)"
  copy="${QEV_WORK_COPY:-/tmp/mqttbroker_qev-$name-$hash}"
  # Only a directory of our own: another user could have prepared this name.
  mkdir -p "$copy"
  if [ -L "$copy" ] || [ ! -O "$copy" ]; then
    echo "$copy belongs to someone else; set QEV_WORK_COPY to another directory." >&2
    exit 1
  fi
  # The sources are replaced; the build trees stay, so builds remain incremental.
  find "$copy" -mindepth 1 -maxdepth 1 ! -name 'build*' ! -name dist ! -name test-output \
    -exec rm -rf {} +
  tar -C "$QEV_ROOT" --exclude=node_modules --anchored --exclude='./build*' \
    --exclude=./dist --exclude=./test-output --exclude=./.git -cf - . |
    tar -C "$copy" --no-same-owner -xf -
  chmod 0755 "$copy"
  find "$copy" -mindepth 1 -maxdepth 1 ! -name 'build*' ! -name dist ! -name test-output \
    -exec chmod -R a+rX {} +
  # The copy has no git history; the package is named after the checkout's commit.
  QEV_VERSION="${QEV_VERSION:-$(git -C "$QEV_ROOT" describe --tags --always --dirty 2>/dev/null ||
    echo unknown)}"
  export QEV_VERSION QEV_CHECKOUT="$QEV_ROOT"
  if plain_path "$QEV_ROOT"; then
    echo "User $QEV_APP_USER cannot read $QEV_ROOT; working in a copy: $copy"
  else
    echo "The path $QEV_ROOT does not fit nginx's configuration; working in a copy: $copy"
  fi
  echo "What this run builds and writes goes there (build*/, test-output/, dist/)."
  exec bash "$copy/scripts/$(basename "$0")" "$@"
}

# Installs the Debian packages given that are missing. As root it runs apt-get;
# otherwise it prints the command to run and fails.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "Missing packages. Run as root:" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    return 1
  fi
}

# What building and running the daemon needs.
QEV_BUILD_PACKAGES=(build-essential cmake pkg-config libglib2.0-dev libfcgi-dev liburiparser-dev
  libssl-dev libgtest-dev)
# openssl makes the tests' certificate authorities.
QEV_RUN_PACKAGES=(mosquitto mosquitto-clients nginx-light util-linux curl openssl)

# Configures and builds into the given directory (default: build).
build_project() {
  local dir="${1:-$QEV_ROOT/build}"
  shift || true
  cmake -S "$QEV_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}

# Writes an nginx configuration from the repository's template: nginx on
# 127.0.0.1:PORT, its pid, temp and log files in RUN_DIR, control.cgi passed to
# the FastCGI SOCKET, the page served from HTML_DIR.
write_nginx_conf() {
  local port="$1" run_dir="$2" socket="$3" html_dir="$4" out="$5"
  "$QEV_ROOT/scripts/render_template.sh" "$QEV_ROOT/web/nginx.conf.in" "$out" \
    PORT="$port" RUN_DIR="$run_dir" SOCKET="$socket" HTML_DIR="$html_dir"
}

# A loopback TCP port nothing listens on now (for the benchmarks' servers),
# below the kernel's range for outgoing connections (32768 up): a port that is
# the local end of a client's connection accepts nothing, yet a listener
# cannot bind it.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 12000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

# True when something accepts on the loopback port.
accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Starts a command in the background as the app user, its output to a log, and
# stores its pid, so the process itself (not a wrapping shell) can be measured
# and stopped.
spawn_as_app() {
  local pidfile="$1" log="$2"
  shift 2
  as_app_user bash -c 'echo $$ >"$0"; exec "$@"' "$pidfile" "$@" >"$log" 2>&1 &
}

# The pid a spawn_as_app stored, once it is there (up to 5 s).
wait_for_pidfile() {
  for _ in $(seq 500); do [ -s "$1" ] && break; sleep 0.01; done
  cat "$1"
}

# Ends the process and waits until it is gone.
stop_pid() { kill "$1" 2>/dev/null || true; while kill -0 "$1" 2>/dev/null; do sleep 0.05; done; }

# Stops the process of each pid file given that is not empty and removes the
# file (a benchmark's cleanup: stop_pidfiles "$WORK"/*.pid).
stop_pidfiles() {
  local file
  for file in "$@"; do
    [ -s "$file" ] && stop_pid "$(cat "$file")"
    rm -f "$file"
  done
  return 0
}

# Builds the daemon without its tests in DIR and the benchmarks' reference
# programs (bench/) in DIR/ref.
build_bench() {
  build_project "$1" -DQEV_BUILD_TESTS=OFF >/dev/null
  cmake -S "$QEV_ROOT/bench" -B "$1/ref" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$1/ref" -j "$(nproc)" >/dev/null
}

# Starts the DAEMON program in DIR (its parameters file, localdata/, daemon.pid
# and daemon.log there) on the FastCGI SOCKET, and nginx in front of it on
# 127.0.0.1:HTTP serving HTML_DIR (its files in DIR/nginx, nginx.pid and
# nginx.log in DIR). Both run as the app user, who gets DIR.
start_daemon_behind_nginx() {
  local daemon="$1" dir="$2" socket="$3" http="$4" html_dir="$5"
  write_nginx_conf "$http" "$dir/nginx" "$socket" "$html_dir" "$dir/nginx/nginx.conf"
  give_to_app_user "$dir"
  (cd "$dir" && PARAMETER_STORE="$dir/parameters" FCGI_SOCKET_NAME="$socket" \
    spawn_as_app "$dir/daemon.pid" "$dir/daemon.log" "$daemon")
  spawn_as_app "$dir/nginx.pid" "$dir/nginx.log" \
    nginx -p "$dir/nginx" -e "$dir/nginx/nginx-error.log" -c "$dir/nginx/nginx.conf"
}
