#!/usr/bin/env bash
# A virtual speaker and microphone for trying Brightlore where the machine has
# no sound devices (under Xvfb, say): a PulseAudio daemon of its own in a
# private folder, with a null sink as the speaker and a pipe source as the
# microphone, the same devices the speech tests use (tests/support/virtual_sound).
#
#   scripts/virtual-sound.sh start [--dir FOLDER]
#       Starts the daemon and prints the environment for the application on
#       standard output, as shell lines:  eval "$(scripts/virtual-sound.sh start)"
#   scripts/virtual-sound.sh say FILE [--dir FOLDER]
#       Speaks an audio file (anything ffmpeg reads) into the microphone at
#       its own pace; hold the microphone button meanwhile.
#   scripts/virtual-sound.sh listen OUT.wav [--dir FOLDER]
#       Records what the speaker plays into OUT.wav until interrupted.
#   scripts/virtual-sound.sh stop [--dir FOLDER]
#       Stops the daemon and removes its folder.
#
# FOLDER defaults to $BRIGHTLORE_SOUND_DIR, else /tmp/brightlore-sound-<uid>.
set -euo pipefail

usage() {
  sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

command=${1:-}
[[ -n $command ]] || usage
shift
file=""
if [[ $command == say || $command == listen ]]; then
  [[ $# -ge 1 ]] || usage
  file=$1
  shift
fi
dir=${BRIGHTLORE_SOUND_DIR:-/tmp/brightlore-sound-$(id -u)}
while [[ $# -gt 0 ]]; do
  case $1 in
    --dir) dir=$2; shift 2 ;;
    *) usage ;;
  esac
done

SPEAKER=brightlore_speaker
MICROPHONE=brightlore_microphone
RATE=44100
export PULSE_SERVER="unix:$dir/native"

running() {
  [[ -f $dir/daemon.pid ]] && kill -0 "$(cat "$dir/daemon.pid")" 2>/dev/null && pactl info >/dev/null 2>&1
}

print_environment() {
  echo "export PULSE_SERVER=unix:$dir/native"
  echo "export BRIGHTLORE_SOUND_DIR=$dir"
}

case $command in
  start)
    if running; then
      print_environment
      exit 0
    fi
    for tool in pulseaudio pactl; do
      command -v "$tool" >/dev/null || { echo "virtual-sound: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
    done
    rm -rf "$dir"
    mkdir -p -m 700 "$dir"
    mkdir -p "$dir/runtime" "$dir/state" "$dir/config"
    # Nothing of the user's or the system's configuration, no session bus;
    # root may run such a per-user daemon (it only warns).
    env -u DISPLAY -u PULSE_SERVER HOME="$dir" XDG_RUNTIME_DIR="$dir" XDG_CONFIG_HOME="$dir/config" \
      XDG_STATE_HOME="$dir/state" PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state" \
      DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no-bus" \
      setsid pulseaudio -n --daemonize=no --system=no --exit-idle-time=-1 --use-pid-file=no \
        --disable-shm=yes --realtime=no --high-priority=no --no-cpu-limit=yes \
        --log-target=file:"$dir/daemon.log" --log-level=error \
        -L "module-native-protocol-unix auth-anonymous=1 socket=$dir/native" \
        -L "module-null-sink sink_name=$SPEAKER rate=$RATE channels=1" \
        -L "module-pipe-source source_name=$MICROPHONE file=$dir/microphone format=s16le rate=$RATE channels=1" \
        </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/daemon.pid"
    for _ in $(seq 1 600); do
      pactl info >/dev/null 2>&1 && break
      kill -0 "$(cat "$dir/daemon.pid")" 2>/dev/null || break
      sleep 0.05
    done
    if ! pactl info >/dev/null 2>&1; then
      echo "virtual-sound: the daemon did not start; see $dir/daemon.log" >&2
      exit 1
    fi
    pactl set-default-sink "$SPEAKER"
    pactl set-default-source "$MICROPHONE"
    echo "virtual-sound: speaker $SPEAKER and microphone $MICROPHONE at $PULSE_SERVER" >&2
    print_environment
    ;;
  say)
    running || { echo "virtual-sound: not running (start it first)" >&2; exit 1; }
    # -re: at the file's own pace, as a speaker would say it.
    ffmpeg -v error -re -i "$file" -f s16le -ar "$RATE" -ac 1 - >"$dir/microphone"
    ;;
  listen)
    running || { echo "virtual-sound: not running (start it first)" >&2; exit 1; }
    parec --device="$SPEAKER.monitor" --file-format=wav --rate="$RATE" --channels=1 "$file"
    ;;
  stop)
    if [[ -f $dir/daemon.pid ]]; then
      pid=$(cat "$dir/daemon.pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
    fi
    rm -rf "$dir"
    ;;
  *) usage ;;
esac
