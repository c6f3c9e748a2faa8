# What the proof scripts share: counted checks, polling with a deadline, the
# console port a program stored. Source it; it defines functions only. The
# counts live in the globals passed and failed, which start unset (zero).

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

proof_summary() {  # the last line of every proof; fails when a check failed
  echo "${passed:-0} passed, ${failed:-0} failed"
  ((${failed:-0} == 0))
}
