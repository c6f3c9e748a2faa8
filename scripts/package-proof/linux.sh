# The Linux tarball: digests, the unpacked program runs from any folder and ends
# on SIGTERM, systemd-analyze accepts both units. Sourced by scripts/test-package.
check "SHA256SUMS matches every file of dist/" bash -c "cd '$dist' && sha256sum --quiet -c SHA256SUMS"

tarball=$dist/quorvels-$version-linux-x86_64.tar.gz
unpacked="$work/任意 目录"
mkdir -p "$unpacked"
tar -xzf "$tarball" -C "$unpacked"
own "$unpacked"
app_dir="$unpacked/quorvels-$version-linux-x86_64"
check "the tarball holds the program, its README and both units" \
  test -x "$app_dir/quorvels" -a -f "$app_dir/README.md" -a -f "$app_dir/quorvels.service" \
  -a -f "$app_dir/quorvels@.service"
check "the unpacked program prints version $version" \
  test "$(cd / && "${as_user[@]}" "$app_dir/quorvels" version)" = "$version"

mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' > "$work/bin/xdg-open"   # no browser here
chmod +x "$work/bin/xdg-open"
(cd "$work" && PATH=$work/bin:$PATH exec "${as_user[@]}" "$app_dir/quorvels" >"$work/linux.out" 2>&1) &
linux_pid=$!
pids+=("$linux_pid")
check "started from the unpacked folder it writes config.json and serves its console" \
  wait_for 30 has_port "$app_dir"
port=$(web_port "$app_dir")
settings_status() { "$@" -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/settings"; }
check "its console answers /settings with the launch key, 401 without it" \
  test "$(settings_status console_curl "$app_dir")/$(settings_status curl)" = 200/401
kill -TERM "$linux_pid"
check_status "SIGTERM ends it with status 0" 0 wait "$linux_pid"

if command -v systemd-analyze >/dev/null; then
  units=$work/units
  mkdir -p "$units" "$work/home/quorvels" "$work/xdg-runtime"
  chmod 700 "$work/xdg-runtime"
  cp "$app_dir"/*.service "$units/"
  cp "$app_dir/quorvels" "$work/home/quorvels/"
  instance=$(systemd-escape --path "$app_dir")
  ln -s 'quorvels@.service' "$units/quorvels@$instance.service"
  # verify prints warnings for settings it cannot parse but still ends with 0.
  verify_quiet() { local out; out=$("$@" 2>&1); local rc=$?; [[ -n $out ]] && echo "$out"; ((rc == 0)) && [[ -z $out ]]; }
  check "systemd-analyze verify accepts the system unit (instance for the unpacked folder)" \
    verify_quiet systemd-analyze verify "$units/quorvels@$instance.service"
  check "systemd-analyze verify accepts the user unit" \
    verify_quiet env HOME="$work/home" XDG_RUNTIME_DIR="$work/xdg-runtime" \
    systemd-analyze --user verify "$units/quorvels.service"
else
  echo "SKIP systemd-analyze verify: systemd is not installed"
fi
