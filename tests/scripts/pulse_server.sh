# Shared by the end-to-end tests (sourced, not run): the checks and clean-up every such test
# needs, a private PulseAudio daemon with a 48 kHz s16le stereo null sink, an ALSA
# configuration whose "default" reaches it (given to the player's process only, through
# ALSA_CONFIG_PATH), and a recording of the sink's monitor. Sets $server, $pulse_pid,
# $parec_pid.

rate=48000
pulse_pid="" parec_pid="" player_pid=""

# Sets $player, $render and $work (a fresh temporary folder, removed at exit with every process
# started here); fails when the binaries or the given tools are missing; exits 77 (skipped)
# without PulseAudio. Defines fail MESSAGE, which shows the player's output files.
e2e_setup() {  # BINARY_DIR [TOOL...]
  player="$1/app/tessera"
  render="$1/tools/tessera-render"
  shift
  local tool
  for tool in "$player" "$render"; do
    [ -x "$tool" ] || { echo "FAIL: missing $tool" >&2; exit 1; }
  done
  for tool in parec pactl python3 "$@"; do
    command -v "$tool" > /dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
  done
  if ! command -v pulseaudio > /dev/null; then
    echo "SKIP: pulseaudio is not installed" >&2
    exit 77
  fi
  work=$(mktemp -d)
  trap e2e_cleanup EXIT
}

e2e_cleanup() {
  { exec 3>&-; } 2> /dev/null
  if [ -n "$player_pid" ]; then
    kill -CONT "$player_pid" 2> /dev/null
    kill "$player_pid" 2> /dev/null && wait "$player_pid" 2> /dev/null
  fi
  pulse_stop
  rm -rf "$work"
}

fail() {
  echo "FAIL: $*" >&2
  for f in out err; do [ -s "$work/$f" ] && echo "player $f: $(head -c 2000 "$work/$f")" >&2; done
  exit 1
}

# Starts the daemon: its own HOME, runtime and socket; no default script, only the modules
# named here; never exits on idle. Returns 1 (with the reason on standard error) when
# PulseAudio cannot start here.
pulse_start() {
  export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config"
  mkdir -p "$XDG_CONFIG_HOME/pulse" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  cat > "$XDG_CONFIG_HOME/pulse/daemon.conf" << 'CONF'
default-sample-format = s16le
default-sample-rate = 48000
alternate-sample-rate = 48000
default-sample-channels = 2
avoid-resampling = yes
CONF
  echo "autospawn = no" > "$XDG_CONFIG_HOME/pulse/client.conf"
  server="unix:$work/native"
  rm -f "$work/native"
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    -L "module-native-protocol-unix socket=$work/native auth-anonymous=1" \
    -L "module-null-sink sink_name=tessera_e2e rate=$rate format=s16le channels=2" \
    --log-target=file:"$work/pulse.log" > "$work/pulse.out" 2>&1 &
  pulse_pid=$!
  for _ in $(seq 100); do
    pactl --server="$server" info > /dev/null 2>&1 && break
    kill -0 "$pulse_pid" 2> /dev/null || break
    sleep 0.1
  done
  if ! pactl --server="$server" info > /dev/null 2>&1; then
    echo "PulseAudio cannot start here: $(tail -n 3 "$work/pulse.out" "$work/pulse.log" 2> /dev/null | tr '\n' ' ')" >&2
    return 1
  fi
  cat > "$work/asound.conf" << CONF
pcm.!default { type pulse server "$server" }
ctl.!default { type pulse server "$server" }
CONF
}

# Records the sink's monitor into the given file until pulse_record_stop; returns 1 when the
# recorder does not connect.
pulse_record() {
  parec --server="$server" --device=tessera_e2e.monitor --format=s16le --rate=$rate --channels=2 \
    --raw --latency-msec=20 > "$1" 2> "$work/parec.err" &
  parec_pid=$!
  for _ in $(seq 50); do
    [ -n "$(pactl --server="$server" list short source-outputs 2> /dev/null)" ] && return 0
    sleep 0.1
  done
  return 1
}

pulse_record_stop() {
  [ -n "$parec_pid" ] || return 0
  kill -INT "$parec_pid" 2> /dev/null
  wait "$parec_pid" 2> /dev/null
  parec_pid=""
}

# Ends the recorder and the daemon, if still running.
pulse_stop() {
  pulse_record_stop
  if [ -n "$pulse_pid" ]; then
    kill "$pulse_pid" 2> /dev/null && wait "$pulse_pid" 2> /dev/null
    pulse_pid=""
  fi
}
