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
  libgtest-dev)
QEV_RUN_PACKAGES=(mosquitto mosquitto-clients nginx-light util-linux curl)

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
