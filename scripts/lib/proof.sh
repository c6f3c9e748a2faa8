# What the proof scripts share: counted checks, polling with a deadline, the
# console port and launch key a program stored. Source it; it defines functions
# only. The counts live in the globals passed and failed, which start unset (zero).

check() {  # check NAME COMMAND...: runs the command, counts and prints PASS/FAIL NAME
  local name=$1
  shift
  if "$@"; then
    passed=$((${passed:-0} + 1))
    echo "PASS $name"
  else
    failed=$((${failed:-0} + 1))
    echo "FAIL $name"
  fi
}

check_status() {  # check_status NAME WANT COMMAND...: the command (run here) ends with WANT
  local name=$1 want=$2 status=0
  shift 2
  "$@" || status=$?
  check "$name" test "$status" = "$want"
}

wait_for() {  # wait_for SECONDS COMMAND...: polls until the command succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS >= deadline)) && return 1
    sleep 0.3
  done
}

web_port() {  # web_port FOLDER: the console port the program stored in config.json
  sed -n 's/.*"web_port": *\([0-9][0-9]*\).*/\1/p' "$1/config.json" 2>/dev/null
}
has_port() { [[ -n $(web_port "$1") && $(web_port "$1") != 0 ]]; }

launch_key() {  # launch_key FOLDER: the console key the program running there wrote
  tr -d '\r\n' <"$1/runtime/tmp/console-key" 2>/dev/null
}
console_curl() {  # console_curl FOLDER CURL-ARGS...: curl carrying that program's launch key
  # The header comes in through a descriptor: a command line is readable by
  # every account in the process list, and the key must stay the owner's.
  local key
  key=$(launch_key "$1")
  shift
  curl -H @<(printf 'Authorization: Bearer %s\n' "$key") "$@"
}

proof_summary() {  # the last line of every proof; fails when a check failed
  echo "${passed:-0} passed, ${failed:-0} failed"
  ((${failed:-0} == 0))
}
