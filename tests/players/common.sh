# Sourced by the player test scripts (SCRIPT FLVPACK WORKDIR): the command,
# a fresh work directory to run in, FFmpeg's quiet options, and failures
# counted by `fail` and reported by `finish`.
flvpack=$(realpath "$1")
work=$2
players=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)  # this folder
rm -rf "$work"
mkdir -p "$work"
cd "$work"

ff=(ffmpeg -hide_banner -loglevel error -nostdin -y)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# finish WHAT: the verdict and the exit status.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
  fi
  echo "all $1 passed"
}
