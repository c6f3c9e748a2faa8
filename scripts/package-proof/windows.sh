# The setup program under Wine as a Chinese Windows: the first page, silent
# installs, shortcuts, the uninstall entry and the Run value, the installed
# program, uninstalling a running copy, upgrades over a running and a stopped
# copy. Sourced by scripts/test-package.
echo "building the previous Windows version"
QUORVEL_WIN_DEPS=$(windows_deps)
export QUORVEL_WIN_DEPS
(cd "$prev_tree" && cmake --preset windows -DQUORVEL_BUILD_TESTS=OFF "${key_settings[@]}" >/dev/null &&
  nice -n 10 cmake --build --preset windows --target quorvels >/dev/null) ||
  echo "test-package: the previous Windows version did not build"
prev_stage=$work/previous-stage
mkdir -p "$prev_stage"
cp "$prev_tree/build/windows/src/app/quorvels.exe" assets/icon.ico "$prev_stage/"
sed "s/@VERSION@/$previous/g" packaging/windows/README.txt > "$prev_stage/README.txt"
prev_setup=$work/QuorvelDesk-$previous-setup.exe
makensis -V1 -INPUTCHARSET UTF8 -DVERSION="$previous" -DSTAGE="$prev_stage" -DOUTFILE="$prev_setup" \
  packaging/windows/setup.nsi
setup=$dist/QuorvelDesk-$version-setup.exe
new_exe=$work/new-quorvels.exe
unzip -p "$dist/quorvels-$version-windows-x64.zip" quorvels.exe > "$new_exe"

export HOME=$work/home
# No menu entries or desktop files on the Linux side for the shortcuts.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
if ! start_chinese_prefix "$work"; then
  echo "test-package: Xvfb or the Wine prefix did not start"
  failed=$((${failed:-0} + 1))
  proof_summary
  exit 1
fi
win_env() { wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
unix_path() { winepath -u "$1" 2>/dev/null | tr -d '\r'; }
win_path() { winepath -w "$1" 2>/dev/null | tr -d '\r'; }
local_app_data=$(win_env LOCALAPPDATA)
programs=$(unix_path "$(win_env APPDATA)\\Microsoft\\Windows\\Start Menu\\Programs")
desktop=$(unix_path "$(win_env USERPROFILE)\\Desktop")
echo "prefix ready in $((SECONDS - t_begin)) s; LOCALAPPDATA=$local_app_data"

uninst_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\QuorvelDesk'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
reg_values() {  # reg_values KEY: "name"="value" lines, UTF-8, as reg export writes them
  rm -f "$work/export.reg"
  wine reg export "$1" "$(win_path "$work/export.reg")" /y >/dev/null 2>&1 || return 0
  iconv -f UTF-16 -t UTF-8 "$work/export.reg" 2>/dev/null | tr -d '\r' | sed 's/\\\\/\\/g'
}
reg_value() {  # reg_value KEY NAME
  reg_values "$1" | sed -n "s/^\"$2\"=\(\"\(.*\)\"\|\(dword:.*\)\)\$/\2\3/p"
}
lnk_target() { python3 tests/package/lnk_target.py "$1" 2>/dev/null; }
# setup EXE ARGS...: runs a setup program as a user would type it. NSIS reads
# /D= only unquoted, and wine quotes an argument that holds a space, so the
# command line goes through cmd (start /wait: cmd would not wait for it).
setup() {
  local exe
  exe=$(win_path "$1")
  shift
  wine cmd /c "start /wait $exe $*" 2>/dev/null
}
tray_shown() { [[ -n $(xdotool search --name 'Wine System Tray' 2>/dev/null | head -n1) ]]; }
settings_version() {  # settings_version FOLDER VERSION: VERSION when the console of the
  # program running in FOLDER shows it on its pages
  console_curl "$1" -s --max-time 10 "http://127.0.0.1:$(web_port "$1")/settings" | grep -o "$2" | head -n1
}

# --- the first page, in Chinese ---------------------------------------------------------------
wine "$setup" >/dev/null 2>&1 &
setup_window() { xdotool search --name 'Quorvel Desk' 2>/dev/null | head -n1; }
shown_setup() { [[ -n $(setup_window) ]]; }
if wait_for 30 shown_setup; then
  title=$(xdotool getwindowname "$(setup_window)")
  sleep 1  # the page is drawn by Wine after the window appears: nothing to wait on but time
  import -window root "$artefacts/setup-first-page.png"
  echo "setup window: $title"
  check "the setup opens in Chinese (screenshot build/windows-test/setup-first-page.png)" \
    grep -q '安装' <<<"$title"
else
  check "the setup window opens" false
fi
wine taskkill /F /IM "QuorvelDesk-$version-setup.exe" >/dev/null 2>&1
setup_gone() { ! shown_setup; }
wait_for 10 setup_gone

# --- a silent install into the default folder ----------------------------------------------
check_status "a silent install ends with status 0" 0 wine "$setup" /S
default_dir=$(unix_path "$local_app_data\\Programs\\Quorvel Desk")
check "it installs into %LOCALAPPDATA%\\Programs\\Quorvel Desk" \
  test -f "$default_dir/quorvels.exe" -a -f "$default_dir/icon.ico" -a -f "$default_dir/README.txt" \
  -a -f "$default_dir/uninstall.exe"
check "the installed program is this release's" cmp -s "$default_dir/quorvels.exe" "$new_exe"
default_win=$(win_path "$default_dir")
echo "Start-menu shortcut -> $(lnk_target "$programs/Quorvel Desk.lnk")"
check "the Start-menu shortcut points at the installed program" \
  test "$(lnk_target "$programs/Quorvel Desk.lnk")" = "$default_win\\quorvels.exe"
check "the desktop shortcut points at the installed program" \
  test "$(lnk_target "$desktop/Quorvel Desk.lnk")" = "$default_win\\quorvels.exe"
reg_values "$uninst_key"
entry_ok() {
  [[ $(reg_value "$uninst_key" DisplayName) == "Quorvel Desk" &&
     $(reg_value "$uninst_key" DisplayVersion) == "$version" &&
     -n $(reg_value "$uninst_key" Publisher) &&
     $(reg_value "$uninst_key" DisplayIcon) == "$default_win\\icon.ico" &&
     $(reg_value "$uninst_key" UninstallString) == "\\\"$default_win\\uninstall.exe\\\"" &&
     $(reg_value "$uninst_key" QuietUninstallString) == "\\\"$default_win\\uninstall.exe\\\" /S" &&
     $(reg_value "$uninst_key" EstimatedSize) =~ ^dword:0*[1-9a-f] ]]
}
check "the uninstall entry names the program, version, publisher, icon, size and both uninstall commands" \
  entry_ok
check "no Run value without /AUTOSTART" test -z "$(reg_value "$run_key" quorvels.exe)"

# --- a silent install into a Chinese folder with a space, starting with Windows --------------
cn_dir="$work/drive/快递 桌面/Quorvel Desk"
mkdir -p "$(dirname "$cn_dir")"
cn_win=$(win_path "$(dirname "$cn_dir")")\\Quorvel\ Desk
check_status "a silent install into a Chinese folder with a space ends with status 0" 0 \
  setup "$setup" /S /AUTOSTART "/D=$cn_win"
check "the program is installed there" cmp -s "$cn_dir/quorvels.exe" "$new_exe"
echo "Run value: $(reg_value "$run_key" quorvels.exe)"
check "/AUTOSTART writes the Run value the settings page writes" \
  test "$(reg_value "$run_key" quorvels.exe)" = "$cn_win\\quorvels.exe"
check "the Start-menu shortcut now points at this copy" \
  test "$(lnk_target "$programs/Quorvel Desk.lnk")" = "$cn_win\\quorvels.exe"

(cd "$cn_dir" && exec wine "$cn_dir/quorvels.exe" >"$work/cn.out" 2>&1) &
cn_pid=$!
pids+=("$cn_pid")
check "the installed program writes config.json beside itself" wait_for 60 has_port "$cn_dir"
check "it shows its tray icon" wait_for 30 tray_shown
check "its settings page shows auto-start on, as chosen in the setup" \
  grep -q '"auto_start": *true' "$cn_dir/config.json"
mkdir -p "$cn_dir/downloads/客户"
echo photo > "$cn_dir/downloads/客户/1.jpg"

# --- a silent uninstall of the running copy ---------------------------------------------------
# As "Apps & features" runs it: the QuietUninstallString.
wine "$cn_win\\uninstall.exe" /S
entry_gone() { [[ -z $(reg_values "$uninst_key") ]] && [[ ! -e "$cn_dir/uninstall.exe" ]]; }
check "a silent uninstall removes the uninstall entry" wait_for 60 entry_gone
check "it ended the running copy" wait_for 30 ended "$cn_pid"
check "it removes exactly the installed files" \
  test ! -e "$cn_dir/quorvels.exe" -a ! -e "$cn_dir/icon.ico" -a ! -e "$cn_dir/README.txt"
check "it removes the shortcuts" test ! -e "$programs/Quorvel Desk.lnk" -a ! -e "$desktop/Quorvel Desk.lnk"
check "it removes the Run value" test -z "$(reg_value "$run_key" quorvels.exe)"
check "config.json, runtime/ and the downloads stay" \
  test -s "$cn_dir/config.json" -a -d "$cn_dir/runtime/logs" -a -s "$cn_dir/downloads/客户/1.jpg"
check "the other install's files are untouched" test -f "$default_dir/quorvels.exe"

# --- an upgrade from the previous version over a running copy -------------------------------
up_dir="$work/drive/升级 测试/Quorvel Desk"
mkdir -p "$(dirname "$up_dir")"
up_win=$(win_path "$(dirname "$up_dir")")\\Quorvel\ Desk
setup "$prev_setup" /S "/D=$up_win"
check "the previous version installs" test -f "$up_dir/quorvels.exe"
mkdir -p "$up_dir/runtime/tmp" "$up_dir/downloads/2026-12-15/客户 甲"
echo photo > "$up_dir/downloads/2026-12-15/客户 甲/1.jpg"
cat > "$up_dir/runtime/tmp/tasks.json" <<'EOF'
[
  {
    "Status": "下载完成", "SavePath": "downloads\\2026-12-15\\客户 甲", "ErrorMsg": "",
    "OrderInfo": { "OrderId": "O-1", "CurrentFC": 1, "TargetDate": "2026-12-15", "ReferredDate": "2026-12-15",
                   "CustomerName": "甲", "CustomerPhone": "13800000000", "BabyName": "", "TakeAddress": "",
                   "SpShopName": "中心店" },
    "ProductInfo": { "ID": 1, "Name": "相册", "Size": "30x30", "Sorting": 1, "FileName": "a.zip", "Address": "" },
    "URL": "http://127.0.0.1:9/packages/2026-12-15/a.zip",
    "CreatedAt": "2026-12-15T10:00:00+08:00", "StartedAt": "2026-12-15T10:00:01+08:00",
    "FinishedAt": "2026-12-15T10:00:05+08:00", "FactoryDomain": ""
  }
]
EOF
(cd "$up_dir" && exec wine "$up_dir/quorvels.exe" >"$work/up.out" 2>&1) &
old_pid=$!
pids+=("$old_pid")
wait_for 60 has_port "$up_dir"
old_port=$(web_port "$up_dir")
check "the previous version runs" test -n "$(settings_version "$up_dir" "$previous")"
tasks_loaded() { [[ $(api "$up_dir" /api/downloads | jq -r .count 2>/dev/null) == 1 ]]; }
wait_for 30 tasks_loaded
(cd / && find "$up_dir/downloads" "$up_dir/runtime/tmp/tasks.json" -type f -print0 | xargs -0 sha256sum) \
  > "$work/kept.sums"
cp "$up_dir/config.json" "$work/config-before.json"

check_status "the upgrade ends with status 0" 0 setup "$setup" /S "/D=$up_win"
if wait_for 30 ended "$old_pid"; then
  wait "$old_pid"
  old_status=$?
else
  old_status=timeout
fi
check "the running copy was asked to end and ended with status 0" test "$old_status" = 0
check "the program is replaced by this release's" cmp -s "$up_dir/quorvels.exe" "$new_exe"
new_started() { has_port "$up_dir" && [[ $(web_port "$up_dir") != "$old_port" ]]; }
check "the new version starts in its place" wait_for 60 new_started
new_port=$(web_port "$up_dir")
shows_new() { [[ -n $(settings_version "$up_dir" "$version") ]]; }
check "the running copy is now version $version" wait_for 20 shows_new
check "tasks.json and the downloads are byte-identical" same_files "$work/kept.sums"
# The new copy stores its new console port at start; nothing else in the file changes.
check "config.json is byte-identical but for the port the new copy stored" \
  cmp -s <(sed "s/\"web_port\": *$new_port/\"web_port\": $old_port/" "$up_dir/config.json") \
  "$work/config-before.json"

# --- an upgrade over a stopped copy changes nothing but the program's files -------------------
wine taskkill /IM quorvels.exe >/dev/null 2>&1   # WM_CLOSE, as the setup sends it
console_gone() { ! curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$new_port/settings"; }
check "taskkill (WM_CLOSE) ends the program" wait_for 30 console_gone
(cd / && find "$up_dir" -type f ! -name quorvels.exe ! -name icon.ico ! -name README.txt \
  ! -name uninstall.exe -print0 | xargs -0 sha256sum) > "$work/all.sums"
check_status "a second upgrade over the stopped copy ends with status 0" 0 \
  setup "$setup" /S "/D=$up_win"
check "config.json, runtime/ and downloads/ are byte-identical" same_files "$work/all.sums"
