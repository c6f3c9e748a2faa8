# clang's thread-safety analysis over every target that links quorvel_options:
# a guarded member touched without its lock, or a function that needs a lock
# called without it, fails the build (annotations in platform/thread_annotations.h).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUORVEL_THREAD_SAFETY needs clang (the clang-tsa preset uses clang++-16)")
endif()
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "QUORVEL_THREAD_SAFETY needs clang 16 or later for std::expected")
endif()

set(_tsa_warnings -Wthread-safety -Wthread-safety-beta -Werror=thread-safety)
set(QUORVEL_THREAD_SAFETY_FLAGS ${_tsa_warnings})
# libstdc++ 12 offers std::expected only when __cpp_concepts announces
# conditionally trivial special members (P0848). clang 16 implements them but
# announces the older value until clang 19, so the value is set here.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  list(APPEND QUORVEL_THREAD_SAFETY_FLAGS -U__cpp_concepts -D__cpp_concepts=202002L)
endif()
target_compile_options(quorvel_options INTERFACE ${QUORVEL_THREAD_SAFETY_FLAGS})

# The analysis must really reject an unguarded access: a correctly locked
# sample has to compile and the same sample with the lock left out must not.
# Otherwise (a compiler that ignores the attributes, macros that expand to
# nothing) the build would pass without checking anything.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
foreach(_case locked unlocked)
  set(_defs ${_tsa_warnings} -I${CMAKE_SOURCE_DIR}/src)
  if(_case STREQUAL "unlocked")
    list(APPEND _defs -DLEAVE_LOCK_OUT)
  endif()
  try_compile(_tsa_${_case}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ThreadSafetyCheck.cpp
    COMPILE_DEFINITIONS ${_defs}
    CXX_STANDARD 23
    OUTPUT_VARIABLE _tsa_output)
  if(_case STREQUAL "locked" AND NOT _tsa_locked)
    message(FATAL_ERROR "thread-safety check: the correctly locked sample fails:\n${_tsa_output}")
  endif()
  if(_case STREQUAL "unlocked" AND _tsa_unlocked)
    message(FATAL_ERROR "thread-safety check: an access without its lock compiles:\n${_tsa_output}")
  endif()
endforeach()
unset(CMAKE_TRY_COMPILE_TARGET_TYPE)
message(STATUS "Thread-safety analysis: an access without its lock fails the build")

# The Windows halves of the platform layer (*_win32.cpp) are not part of this
# build; they are analysed on their own against the mingw-w64 headers, with
# the same flags and the definitions the Windows build gives them.
set(_mingw_cxx_include /usr/lib/gcc/x86_64-w64-mingw32/12-posix/include/c++)
if(NOT EXISTS ${_mingw_cxx_include})
  message(FATAL_ERROR "QUORVEL_THREAD_SAFETY needs the mingw-w64 posix C++ headers "
                      "(g++-mingw-w64-x86-64-posix) to analyse the Windows sources")
endif()
file(GLOB _win32_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*/*_win32.cpp)
file(GLOB _win32_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*/*.h)
set(_stamps)
foreach(_source IN LISTS _win32_sources)
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_source})
  set(_stamp ${CMAKE_BINARY_DIR}/win32-analysis/${_rel}.checked)
  add_custom_command(
    OUTPUT ${_stamp}
    COMMAND ${CMAKE_CXX_COMPILER} --target=x86_64-w64-mingw32 -std=c++2b -fsyntax-only
            -nostdinc++ -isystem ${_mingw_cxx_include}
            -isystem ${_mingw_cxx_include}/x86_64-w64-mingw32
            -isystem ${_mingw_cxx_include}/backward
            -I${CMAKE_SOURCE_DIR}/src -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX
            ${QUORVEL_THREAD_SAFETY_FLAGS} ${_source}
    COMMAND ${CMAKE_COMMAND} -E touch ${_stamp}
    DEPENDS ${_source} ${_win32_headers}
    COMMENT "Analysing ${_rel} for Windows"
    VERBATIM)
  list(APPEND _stamps ${_stamp})
endforeach()
add_custom_target(quorvel_win32_analysis ALL DEPENDS ${_stamps})
