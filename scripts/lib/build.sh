# Build settings the scripts share. Source it; it defines functions only.

use_ccache() {  # use_ccache ROOT: CMake trees configured from now on compile through ccache
  # Paths relative to ROOT, so a second tree of the same sources (build/package-*,
  # the previous version's copy) hits what the first one compiled.
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$1} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
}

windows_deps() {  # the staging prefix scripts/build-windows fills
  printf '%s/prefix\n' "${QUORVEL_WIN_STAGE:-/var/cache/quorvel-win-deps}"
}
