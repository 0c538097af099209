# Shared by the scripts: where the user's caches live and how the builds use the compiler cache.
# (Sourced, not run.)

# The project's own cache folder: test models, the compiler cache and pip's wheel cache, kept
# once per user rather than once per checkout. Nothing of the user's own tool settings changes.
quillmere_cache() {
  echo "${XDG_CACHE_HOME:-$HOME/.cache}/quillmere"
}

# The test models and reference variants.
quillmere_test_models() {
  echo "$(quillmere_cache)/test-models"
}

# Configure options that put ccache in front of the compilers, when it is installed. Paths under
# the checkout are hashed relative to it and the build folder's own path is left out, so clones
# in other folders share results; everything else (compiler, flags, preprocessed text) stays in
# the key, so a cold or foreign cache still gives a correct build. The cache is the project's
# own folder, with room for the ordinary, sanitized and fuzz builds; the user's own ccache
# folder and settings are left alone.
quillmere_ccache_args() { # root
  command -v ccache >/dev/null || return 0
  [ "${QUILLMERE_NO_CCACHE:-0}" = 1 ] && return 0
  local launcher="env;CCACHE_DIR=$(quillmere_cache)/ccache;CCACHE_MAXSIZE=15G;CCACHE_BASEDIR=$1;CCACHE_NOHASHDIR=true;ccache"
  echo "-DCMAKE_C_COMPILER_LAUNCHER=$launcher -DCMAKE_CXX_COMPILER_LAUNCHER=$launcher"
}

# The sanitized build (build-asan/) is clang's, linked by lld: with GCC its
# UndefinedBehaviorSanitizer checks alone doubled the compile time, and most of CI's time on a
# small machine is that build. A folder configured earlier with another compiler starts over.
quillmere_sanitized_build() { # root
  local build=$1/build-asan
  if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$' "$build/CMakeCache.txt"; then
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
  fi
  export QUILLMERE_BUILD_DIR=$build
  local lld=-fuse-ld=lld
  export QUILLMERE_CMAKE_ARGS="-DQUILLMERE_SANITIZE=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    -DCMAKE_EXE_LINKER_FLAGS=$lld -DCMAKE_SHARED_LINKER_FLAGS=$lld -DCMAKE_MODULE_LINKER_FLAGS=$lld"
}
