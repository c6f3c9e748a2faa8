# The public keys whose signatures on version.ini the updater accepts. Each is
# Base64 of a raw 32-byte Ed25519 public key; the backup may be empty. A key that
# is not one fails the configure step here, not at a customer's first update.
#
# Also writes ${CMAKE_BINARY_DIR}/update-keys.txt: one line per trusted key,
# "<key id> <base64 key>", primary first, the same text `quorvels update-keys`
# prints. The key id is the first 16 hex digits of SHA-256 of the raw key.

file(READ ${CMAKE_SOURCE_DIR}/tests/keys/update-test.pub _quorvel_test_key)
string(STRIP "${_quorvel_test_key}" _quorvel_test_key)
set(QUORVEL_UPDATE_KEY_PRIMARY "${_quorvel_test_key}" CACHE STRING
    "Base64 of the raw 32-byte Ed25519 public key that signs update version files \
(the default is the project's test key, for development builds only)")
set(QUORVEL_UPDATE_KEY_BACKUP "" CACHE STRING
    "Base64 of a second trusted 32-byte Ed25519 public key (the backup release key); may be empty")

# Base64 of 32 bytes: 43 characters and one "=", the last character before it
# carrying only 4 data bits.
function(_quorvel_update_key_id setting value out)
  string(LENGTH "${value}" _len)
  if(NOT value MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$" OR NOT _len EQUAL 44)
    message(FATAL_ERROR "${setting} is not an Ed25519 public key: it must be the Base64 "
                        "text of exactly 32 bytes (44 characters ending in \"=\"), got \"${value}\"")
  endif()
  execute_process(
    COMMAND sh -c "printf '%s' \"$1\" | base64 -d | sha256sum" sh "${value}"
    OUTPUT_VARIABLE _sum RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT _sum MATCHES "^[0-9a-f]+")
    message(FATAL_ERROR "${setting}: cannot compute the key id (base64, sha256sum)")
  endif()
  string(SUBSTRING "${_sum}" 0 16 _id)
  set(${out} "${_id}" PARENT_SCOPE)
endfunction()

_quorvel_update_key_id(QUORVEL_UPDATE_KEY_PRIMARY "${QUORVEL_UPDATE_KEY_PRIMARY}" _primary_id)
set(_quorvel_update_keys "${_primary_id} ${QUORVEL_UPDATE_KEY_PRIMARY}\n")
if(NOT QUORVEL_UPDATE_KEY_BACKUP STREQUAL "")
  if(QUORVEL_UPDATE_KEY_BACKUP STREQUAL QUORVEL_UPDATE_KEY_PRIMARY)
    message(FATAL_ERROR "QUORVEL_UPDATE_KEY_BACKUP is the primary key; leave it empty or give another key")
  endif()
  _quorvel_update_key_id(QUORVEL_UPDATE_KEY_BACKUP "${QUORVEL_UPDATE_KEY_BACKUP}" _backup_id)
  string(APPEND _quorvel_update_keys "${_backup_id} ${QUORVEL_UPDATE_KEY_BACKUP}\n")
endif()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/update-keys.txt CONTENT "${_quorvel_update_keys}")
if(QUORVEL_UPDATE_KEY_PRIMARY STREQUAL _quorvel_test_key)
  message(STATUS "Update keys: the test key only (a development build)")
endif()
