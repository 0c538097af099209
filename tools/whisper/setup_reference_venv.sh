#!/usr/bin/env bash
# Makes the virtual environment with the reference Whisper runtimes (the faster-whisper and
# pywhispercpp wheels) that the agreement tests and the benches compare our engine with.
# Idempotent and best effort: where the wheels cannot be installed the tests that need them skip.
#   setup_reference_venv.sh [VENV]
# VENV defaults to $QUILLMERE_WHISPER_REF_VENV, else build/venvs/whisper-ref.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${QUILLMERE_BUILD_DIR:-$root/build}
venv=${1:-${QUILLMERE_WHISPER_REF_VENV:-$build/venvs/whisper-ref}}
wheels=(faster-whisper==1.2.1 pywhispercpp==1.5.1)

[ "${QUILLMERE_SKIP_REFERENCE_VENV:-0}" = 1 ] && exit 0
# Setups running at once (several checkouts sharing one environment) take turns here.
mkdir -p "$(dirname "$venv")"
exec 9>"$venv.lock"
flock 9
"$venv/bin/python" -c 'import faster_whisper, pywhispercpp' >/dev/null 2>&1 && exit 0

if [ ! -x "$venv/bin/pip" ]; then
  rm -rf "$venv"
  if ! python3 -m venv "$venv" >/dev/null 2>&1; then
    # Debian's python3 makes environments only with python3-venv.
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends python3-venv >/dev/null 2>&1
    fi
    rm -rf "$venv"
    python3 -m venv "$venv" >/dev/null 2>&1 || {
      echo "setup: cannot make a Python virtual environment; the reference runtime tests will skip"
      rm -rf "$venv"
      exit 0
    }
  fi
fi
if ! timeout 900 "$venv/bin/pip" install -q --disable-pip-version-check --only-binary=:all: "${wheels[@]}" \
    >"$venv/install.log" 2>&1; then
  echo "setup: could not install ${wheels[*]} (see $venv/install.log); the reference runtime tests will skip"
fi
exit 0
