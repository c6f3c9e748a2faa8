# The update folder end to end: the previous version finds, downloads, verifies
# and hands over this version, which then installs; the same program refuses a
# version file signed by another key. Sourced by scripts/test-package.
echo "building the previous Linux version and the test servers"
# It trusts the release's key, as the version before it would.
key_settings=("-DQUORVEL_UPDATE_KEY_PRIMARY=$release_pub" "-DQUORVEL_UPDATE_KEY_BACKUP=")
(cd "$prev_tree" && cmake --preset release -B build/package-linux -DQUORVEL_BUILD_TESTS=OFF \
  -DQUORVEL_BUILD_BENCH=OFF "${key_settings[@]}" >/dev/null && nice -n 10 cmake --build build/package-linux --target quorvels >/dev/null) ||
  echo "test-package: the previous version did not build"
# The update server and the stand-in updater: those of the sanitizer build when
# scripts/test made them (as in CI), else release builds beside the program.
tools=build/debug/tools/factory-sim
if [[ ! -x $tools/update-sim || ! -x $tools/fake-kavupdate ]]; then
  tools=build/package-linux/tools/factory-sim
  nice -n 10 cmake --build build/package-linux --target update-sim fake-kavupdate >/dev/null
fi
prev_root="$work/旧版 quorvels"
mkdir -p "$prev_root"
cp "$prev_tree/build/package-linux/src/app/quorvels" "$prev_root/"
cp "$tools/fake-kavupdate" "$prev_root/kavupdate"
own "$prev_root"
check "the previous build says $previous" test "$("${as_user[@]}" "$prev_root/quorvels" version)" = "$previous"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1' \
  -keyout "$work/update.key" -out "$work/update.pem" >/dev/null 2>&1
"$tools/update-sim" --root "$dist/update" --cert "$work/update.pem" \
  --key "$work/update.key" >"$work/update-sim.out" 2>&1 &
pids+=("$!")
wait_for 20 test -s "$work/update-sim.out"
update_base=$(head -n1 "$work/update-sim.out")
(cd "$prev_root" && QUORVEL_UPDATE_BASE=$update_base QUORVEL_CA_BUNDLE=$work/update.pem \
  PATH=$work/bin:$PATH exec "${as_user[@]}" ./quorvels >"$work/prev.out" 2>&1) &
prev_pid=$!
pids+=("$prev_pid")
wait_for 30 has_port "$prev_root"
port=$(web_port "$prev_root")
reply=$(api "$prev_root" /api/checkUpdate)
echo "checkUpdate: $reply"
check "the previous version finds $version on the update server" \
  test "$(jq -r '"\(.code) \(.data.Version)"' <<<"$reply" 2>/dev/null)" = "201 $version"
stream=$(console_curl "$prev_root" -s -N --max-time 120 "http://127.0.0.1:$port/api/downloadUpdate")
echo "downloadUpdate, last event: $(grep '^data:' <<<"$stream" | tail -n1)"
check "it downloads and verifies the package (the stream ends complete)" \
  test "$(grep '^data:' <<<"$stream" | tail -n1 | sed 's/^data: //' | jq -r .status 2>/dev/null)" = complete
package=$dist/update/quorvels-linux_x64/quorvels-$version-linux_x64.tar.gz
temp_file=$(jq -r .data.TempFile <<<"$reply" 2>/dev/null)
check "the downloaded package is the one in dist/update" cmp -s "$temp_file" "$package"
reply=$(api "$prev_root" /api/doUpdate)
echo "doUpdate: $reply"
check "the hand-off answers 更新成功" test "$(jq -r .code <<<"$reply" 2>/dev/null)" = 200
check "the previous version ends after the hand-off" wait_for 15 ended "$prev_pid"
handed() { [[ -s "$prev_root/kavupdate.handoff" ]]; }
wait_for 10 handed
handoff=$(base64 -d "$prev_root/kavupdate.handoff" 2>/dev/null)
echo "hand-off: $handoff"
check "the external updater gets the verified package, the install folder and the program to run" \
  test "$(jq -r '"\(.file)|\(.dist)|\(.run_shell[0])"' <<<"$handoff" 2>/dev/null)" = \
  "$temp_file|$prev_root|$prev_root/quorvels"
# What the external updater does with it: unpack into the install folder, run.
"${as_user[@]}" tar -xzf "$(jq -r .file <<<"$handoff")" -C "$(jq -r .dist <<<"$handoff")" 2>/dev/null
check "the handed-over package installs version $version" \
  test "$("${as_user[@]}" "$(jq -r '.run_shell[0]' <<<"$handoff")" version 2>/dev/null)" = "$version"

# --- a version file signed by another key -------------------------------------------------------
# The same update folder, its Linux version file signed again by a key the
# programs do not trust: the installed previous version must refuse it.
other=$work/update-other
cp -r "$dist/update" "$other"
scripts/sign-update --key "$work/other.pem" "$other/quorvels-linux_x64/version.ini" \
  "$other/quorvels-linux_x64/$(basename "$package")" >/dev/null
chmod -R a+rX "$other"
"$tools/update-sim" --root "$other" --cert "$work/update.pem" \
  --key "$work/update.key" >"$work/update-other.out" 2>&1 &
pids+=("$!")
wait_for 20 test -s "$work/update-other.out"
other_base=$(head -n1 "$work/update-other.out")
other_root="$work/旧版 其他密钥"
mkdir -p "$other_root"
cp "$prev_tree/build/package-linux/src/app/quorvels" "$other_root/"
cp "$tools/fake-kavupdate" "$other_root/kavupdate"
own "$other_root"
(cd "$other_root" && QUORVEL_UPDATE_BASE=$other_base QUORVEL_CA_BUNDLE=$work/update.pem \
  PATH=$work/bin:$PATH exec "${as_user[@]}" ./quorvels >"$work/other.out" 2>&1) &
other_pid=$!
pids+=("$other_pid")
wait_for 30 has_port "$other_root"
port=$(web_port "$other_root")
reply=$(api "$other_root" /api/checkUpdate)
echo "checkUpdate (other key): $reply"
refusal=""
if [[ $(jq -r .code <<<"$reply" 2>/dev/null) == 201 ]]; then
  stream=$(console_curl "$other_root" -s -N --max-time 120 "http://127.0.0.1:$port/api/downloadUpdate")
  last=$(grep '^data:' <<<"$stream" | tail -n1 | sed 's/^data: //')
  echo "downloadUpdate (other key), last event: $last"
  [[ $(jq -r .status <<<"$last" 2>/dev/null) == error ]] && refusal=$(jq -r .message <<<"$last")
  reply=$(api "$other_root" /api/doUpdate)
  echo "doUpdate (other key): $reply"
  [[ -z $refusal && $(jq -r .code <<<"$reply" 2>/dev/null) != 200 ]] && refusal=$(jq -r .msg <<<"$reply")
else
  refusal=$(jq -r .msg <<<"$reply" 2>/dev/null)
fi
echo "refusal: $refusal"
check "the installed program refuses a version file signed by another key" test -n "$refusal"
other_id=$(openssl pkey -in "$work/other.pem" -pubout -outform DER | tail -c 32 | sha256sum | cut -c1-16)
logged() { cat "$other_root"/runtime/logs/*.log 2>/dev/null | grep -qF -- "$other_id"; }
check "it logs the refusal, naming the unknown key $other_id" wait_for 10 logged
check "it hands nothing to the external updater and keeps running" \
  test ! -e "$other_root/kavupdate.handoff" -a -z "$(ended "$other_pid" && echo ended)"
check "nothing is installed: the program is still version $previous" \
  test "$("${as_user[@]}" "$other_root/quorvels" version)" = "$previous"
kill -TERM "$other_pid" 2>/dev/null
