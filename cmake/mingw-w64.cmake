# Cross-compiles for 64-bit Windows with Debian's mingw-w64 "posix" compilers, which
# carry the thread support std::jthread and std::mutex need.
# Static dependencies are looked up in QUORVEL_WIN_DEPS (the staging prefix that
# scripts/build-windows fills) and in the mingw sysroot.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

# Where scripts/build-windows installed the dependencies: its staging folder's
# prefix. Every configure must find the same folder, whether or not it runs under
# that script (which exports QUORVEL_WIN_DEPS), or the tree is rebuilt each time.
if(NOT QUORVEL_WIN_DEPS)
  if(DEFINED ENV{QUORVEL_WIN_DEPS})
    set(QUORVEL_WIN_DEPS "$ENV{QUORVEL_WIN_DEPS}")
  elseif(DEFINED ENV{QUORVEL_WIN_STAGE})
    set(QUORVEL_WIN_DEPS "$ENV{QUORVEL_WIN_STAGE}/prefix")
  else()
    set(QUORVEL_WIN_DEPS /var/cache/quorvel-win-deps/prefix)
  endif()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVEL_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH ${QUORVEL_WIN_DEPS} /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Prefer static archives over the import libraries the sysroot also ships.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# pkg-config must see the staged .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${QUORVEL_WIN_DEPS}/lib/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
# The sysroot ships zlib both as libz.a and as an import library for a DLL.
set(ZLIB_USE_STATIC_LIBS ON)
