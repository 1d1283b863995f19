# Shared by the JACK tests (sourced after script_setup.sh, not run): a private jackd with the
# dummy driver (no sound card) under a server name of the test's own, a player on it whose
# standard input is held open by a feeder, and the clean-up of both. Exits 77 (skipped) with
# one line when jackd or jack_lsp is missing. Sets $jackd_pid, $player_pid, $feeder_pid.
for tool in jackd jack_lsp; do
  command -v "$tool" > /dev/null || { echo "SKIP: $tool is not installed (jackd2)"; exit 77; }
done
export JACK_DEFAULT_SERVER=tessera-test-$$
export JACK_NO_AUDIO_RESERVATION=1
jackd_pid=
player_pid=
feeder_pid=
jack_cleanup() {
  [ -n "$player_pid" ] && kill "$player_pid" 2> /dev/null
  [ -n "$feeder_pid" ] && kill "$feeder_pid" 2> /dev/null
  [ -n "$jackd_pid" ] && kill "$jackd_pid" 2> /dev/null
  [ -n "$jackd_pid" ] && wait "$jackd_pid" 2> /dev/null
  rm -rf "$work"
}
trap jack_cleanup EXIT

# Starts the server at rate $1 (default 48000), 256 frames a cycle, and waits until a client
# can reach it; false when it does not come up.
start_jackd() {
  jackd --no-realtime --sync -d dummy -r "${1:-48000}" -p 256 > "$work/jackd.log" 2>&1 &
  jackd_pid=$!
  for _ in $(seq 50); do
    jack_lsp > /dev/null 2>&1 && return 0
    kill -0 "$jackd_pid" 2> /dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Starts the player with the given arguments, its standard input held open until
# end_player, its output in $work/player.out and $work/player.err.
start_player() {
  [ -p "$work/stdin" ] || mkfifo "$work/stdin"
  sleep 900 > "$work/stdin" &
  feeder_pid=$!
  "$player" "$@" < "$work/stdin" > "$work/player.out" 2> "$work/player.err" &
  player_pid=$!
}

# Closes the player's standard input and waits for it to end; fails unless its status is 0.
end_player() {
  kill "$feeder_pid"
  feeder_pid=
  for _ in $(seq 100); do kill -0 "$player_pid" 2> /dev/null || break; sleep 0.1; done
  wait "$player_pid"
  local status=$?
  player_pid=
  [ "$status" -eq 0 ] || fail "the player exited with $status: $(tail -5 "$work/player.err")"
}
