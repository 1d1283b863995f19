#!/usr/bin/env bash
# The player on JACK while its server is killed and started again, 40 times, at 48000 and
# 44100 Hz in turn, each time after a random pause of up to 0.7 s: after every restart the
# player must say that the server is back within 10 s, and it must end with status 0 when its
# standard input closes. (libjack's close of a client whose server died could hang for ever,
# about once in 20 restarts: the player then never came back.) Skipped with one line when
# jackd is missing or cannot run here.
# Arguments: BINARY_DIR SOURCE_DIR.
set -u
source "$(dirname "$0")/script_setup.sh"
player=$build/app/tessera
song=$source_dir/songs/legato-lead.song
source "$(dirname "$0")/jack_server.sh"

count() { grep -c "$1" "$work/player.err"; }
wait_for_count() {  # TEXT COUNT SECONDS
  for _ in $(seq $(($3 * 20))); do
    [ "$(count "$1")" -ge "$2" ] && return 0
    sleep 0.05
  done
  return 1
}

start_jackd 48000 || { echo "SKIP: jackd cannot run here ($(tail -1 "$work/jackd.log"))"; exit 77; }
start_player --jack --no-connect --loop "$song"
wait_for_count "frames of playback latency" 1 10 || fail "the player did not start on JACK: $(cat "$work/player.err")"
RANDOM=7
for round in $(seq 40); do
  kill "$jackd_pid"
  wait "$jackd_pid" 2> /dev/null
  jackd_pid=
  wait_for_count "went away" "$round" 10 || fail "round $round: the player did not report the server's loss"
  sleep "0.$((RANDOM % 7))$((RANDOM % 10))"
  rate=$((round % 2 ? 44100 : 48000))
  start_jackd "$rate" || fail "round $round: jackd did not start again"
  wait_for_count "is back ($rate Hz)" $(((round + 1) / 2)) 10 ||
    fail "round $round: the player did not come back within 10 s: $(tail -5 "$work/player.err")"
done
end_player
echo "ok: 40 restarts of the server, the player back after each, status 0"
