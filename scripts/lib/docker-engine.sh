# shellcheck shell=bash
# Sourced by scripts/test and scripts/main-job: whether a Docker engine answers, and a private
# dockerd with its own data root, exec root, pid file and unix socket under one directory.
#
# Beside another engine on the same host, give the private one a bridge interface of its own
# ("--bridge=<interface> --iptables=false"); never "--bridge=none", with which dockerd deletes
# the host's docker0 interface that the other engine uses. The private engine's containers then
# reach one another only where the host's FORWARD chain lets bridged traffic pass: the other
# engine sets its policy to DROP, so an app behind its ingress proxy answers no health probe
# there. To deploy beside another engine, point DOCKER_HOST at it instead.

# engine_answers HOST CLIENT_CONFIG: true when an engine answers at HOST. The client runs with
# the private configuration directory CLIENT_CONFIG, so the user's credential helpers and
# plugins never run here.
engine_answers() {
  DOCKER_HOST="$1" DOCKER_CONFIG="$2" timeout 20 \
    docker version --format '{{.Server.Version}}' >/dev/null 2>&1
}

# detached KEEP COMMAND...: runs COMMAND in a session of its own with no descriptor above 2
# but KEEP (give "" for none), so a daemon that outlives its script holds neither the script's
# locks nor a pipe that someone waits on. Run it with "&": $! is then the command's process id.
detached() {
  local keep=$1 entry fd
  shift
  for entry in /proc/self/fd/*; do
    fd=${entry##*/}
    if [[ "$fd" =~ ^[0-9]+$ ]] && ((fd > 2)) && [[ "$fd" != "$keep" ]]; then
      eval "exec $fd>&-" 2>/dev/null || true
    fi
  done
  exec setsid "$@"
}

# start_private_engine DIR CLIENT_CONFIG NAME [--detach] [DOCKERD ARGUMENTS...]
# Starts dockerd in DIR (its socket is DIR/sock: keep DIR short, a unix socket path must fit in
# 108 bytes) and waits until it answers. Sets private_engine_pid and private_engine_host. With
# --detach the daemon gets a session of its own, so it outlives the calling script. NAME
# prefixes the messages. On failure it prints the daemon's log and returns 1.
start_private_engine() {
  local dir=$1 client_config=$2 name=$3
  shift 3
  local launcher=()
  if [[ "${1:-}" == --detach ]]; then
    launcher=(detached "")
    shift
  fi
  mkdir -p "$dir"
  local socket="unix://$dir/sock"
  # In the background, the function's subshell becomes dockerd itself (exec), so $! is dockerd.
  "${launcher[@]}" dockerd --data-root "$dir/data" --exec-root "$dir/exec" \
    --pidfile "$dir/pid" -H "$socket" "$@" </dev/null >>"$dir/dockerd.log" 2>&1 &
  # shellcheck disable=SC2034 # the caller's results
  private_engine_pid=$!
  # shellcheck disable=SC2034
  private_engine_host=$socket
  for _ in $(seq 1 120); do
    if engine_answers "$socket" "$client_config"; then
      return 0
    fi
    if ! kill -0 "$private_engine_pid" 2>/dev/null; then
      echo "$name: the private Docker engine ended before it answered. Its log:" >&2
      tail -n 40 "$dir/dockerd.log" >&2 || true
      return 1
    fi
    sleep 0.5
  done
  echo "$name: the private Docker engine did not answer within 60 seconds. Its log:" >&2
  tail -n 40 "$dir/dockerd.log" >&2 || true
  return 1
}

# stop_private_engine PID DIR: stops the dockerd of process PID that runs in DIR (TERM, then
# KILL after 30 seconds) and unmounts what it left mounted below DIR. The caller decides
# whether DIR goes too.
stop_private_engine() {
  local pid=$1 dir=$2
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 150); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.2
    done
    kill -KILL "$pid" 2>/dev/null || true
    # Reaped here when it is this shell's child; otherwise its parent reaps it.
    wait "$pid" 2>/dev/null || true
  fi
  if [[ -n "$dir" && -d "$dir" ]]; then
    # Mounts the daemon left behind (overlays, network namespaces) block a removal.
    awk -v root="$dir/" 'index($2, root) == 1 { print $2 }' /proc/mounts | sort -r |
      while read -r mount; do umount -l "$mount" 2>/dev/null || true; done
  fi
}
