#!/usr/bin/env bash
# Bench only (never run by scripts/setup, scripts/test or CI): builds the reference runtimes
# from source for this machine's processor, each into a virtual environment of its own, so that
# the benches compare our engines with their fastest configuration here.
#   bench/reference_native.sh [VENVS_DIR] [whisper-native|whisper-blas|llama-native ...]
# VENVS_DIR defaults to build/venvs. Environments made:
#   whisper-native  pywhispercpp 1.5.1 (whisper.cpp), -DGGML_NATIVE=ON
#   whisper-blas    the same with OpenBLAS for the large products (libopenblas-dev)
#   llama-native    llama-cpp-python 0.3.38 (llama.cpp), -DGGML_NATIVE=ON but no AMX, no multimodal library
# An environment that imports already is left as it is; remove it to build it again. The
# build log is VENV/install.log; the runtime's system info goes to VENV/system_info.txt.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venvs=${1:-$root/build/venvs}
shift || true
wanted=("$@")
((${#wanted[@]})) || wanted=(whisper-native whisper-blas llama-native)
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

build_one() { # name package import cmake-args info-code
  local name=$1 package=$2 module=$3 cmake_args=$4 info=$5 venv=$venvs/$1
  if "$venv/bin/python" -c "import $module" >/dev/null 2>&1; then
    echo "$name: present ($venv)"
    return 0
  fi
  echo "$name: building $package into $venv (several minutes)"
  rm -rf "$venv" && python3 -m venv "$venv" || return 1
  "$venv/bin/pip" install -q --disable-pip-version-check numpy >"$venv/install.log" 2>&1 &&
    CMAKE_ARGS=$cmake_args CMAKE_BUILD_PARALLEL_LEVEL=$jobs timeout 2400 \
      "$venv/bin/pip" install -v --disable-pip-version-check --no-cache-dir --no-binary "${package%%==*}" "$package" \
      >>"$venv/install.log" 2>&1 ||
    { echo "$name: build failed (see $venv/install.log)"; return 1; }
  "$venv/bin/python" -c "$info" >"$venv/system_info.txt" 2>&1
  echo "$name: $(tr '\n' ' ' <"$venv/system_info.txt" | cut -c1-300)"
}

# The package's own libraries (libwhisper, libggml*) sit next to its extension module, which
# finds them only with an $ORIGIN run path.
whisper_args='-DGGML_NATIVE=ON -DCMAKE_INSTALL_RPATH=$ORIGIN -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON'
whisper_info='import pywhispercpp.model as m; print(m.Model.system_info())'
llama_info='import llama_cpp; print(llama_cpp.llama_print_system_info().decode())'
# Native without AMX: with it, this release's AMX products crash (SIGSEGV in
# ggml_backend_amx_mul_mat) on the SmolLM2 files at the first decode. AVX-512, VNNI and BF16 stay.
noamx='-mno-amx-tile -mno-amx-int8 -mno-amx-bf16'
llama_args="-DGGML_NATIVE=ON -DLLAVA_BUILD=OFF -DCMAKE_C_FLAGS='$noamx' -DCMAKE_CXX_FLAGS='$noamx'"
status=0
for w in "${wanted[@]}"; do
  case $w in
    whisper-native)
      build_one "$w" pywhispercpp==1.5.1 pywhispercpp "$whisper_args" "$whisper_info" || status=1 ;;
    whisper-blas)
      build_one "$w" pywhispercpp==1.5.1 pywhispercpp \
        "$whisper_args -DGGML_BLAS=ON -DGGML_BLAS_VENDOR=OpenBLAS" "$whisper_info" || status=1 ;;
    llama-native)
      build_one "$w" llama-cpp-python==0.3.38 llama_cpp "$llama_args" "$llama_info" || status=1 ;;
    *) echo "unknown environment: $w" >&2; status=2 ;;
  esac
done
exit $status
