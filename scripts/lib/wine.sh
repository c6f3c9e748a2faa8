# The Wine prefix the Windows proofs run in: a Chinese Windows (the zh_CN.UTF-8
# locale gives the ANSI code page 936, as on the workshops' PCs) on its own X
# display, with one persistent wineserver. Source it after proof.sh; it defines
# functions only.

# Every face the system and the program ask for, drawn with WenQuanYi Micro Hei:
# Chinese menu and dialog texts need a font that has the glyphs.
cjk_font_faces() {
  printf '%s\n' "MS Shell Dlg" "MS Shell Dlg 2" "Tahoma" "Segoe UI" "Microsoft YaHei" "微软雅黑" \
    "SimSun" "宋体" "NSimSun" "新宋体" "SimHei" "黑体"
}

start_chinese_prefix() {  # start_chinese_prefix WORK [--headless]
  # Makes the prefix WORK/prefix and starts its wineserver. Without --headless it
  # first starts Xvfb (DISPLAY, xvfb_pid; the wineserver must start on the display
  # the tray is to show on); --headless runs with no display. WINEDLLOVERRIDES is
  # kept when the caller set it.
  local work=$1 headless=${2:-}
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
  export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8
  if [[ $headless == --headless ]]; then
    unset DISPLAY
  else
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
    xvfb_pid=$!
    wait_for 20 test -s "$work/display" || return 1
    export DISPLAY=:$(head -n1 "$work/display")
  fi
  chinese_prefix_template || return 1
  export WINEPREFIX=$work/prefix
  local template link
  template=$(chinese_prefix_template_dir)
  cp -a "$template" "$WINEPREFIX"
  rm -f "$WINEPREFIX/.quorvel-template"
  # A new prefix links the user's Desktop, Documents and the like to the home
  # folder (to its folder of that name when there is one): so does this copy.
  while IFS= read -r -d '' link; do
    [[ $(readlink "$link") == "$template.home" ]] || continue
    if [[ -d $HOME/$(basename "$link") ]]; then
      ln -sfn "$HOME/$(basename "$link")" "$link"
    else
      ln -sfn "$HOME" "$link"
    fi
  done < <(find "$WINEPREFIX/drive_c/users" -mindepth 2 -maxdepth 2 -type l -print0)
  # One wineserver for the whole run: without it every program waits ~3 s for
  # Wine's background processes to let go of its output pipe.
  wineserver -p
  wine cmd /c exit 0 >/dev/null 2>&1
}

chinese_prefix_template_dir() {  # in the build folder of the checkout this file is in
  printf '%s/build/wine-prefix-zh_CN\n' "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
}

chinese_prefix_template() {  # makes the prefix every proof starts from a copy of, once
  # A new prefix takes Wine 5-30 s and each font setting another second: made
  # once (per Wine version and font list) and copied, a proof's prefix is ready in
  # a few seconds. It is made with no display, with winemenubuilder off (no menu
  # entries on the Linux side) and with an empty home folder of its own, whose
  # links each copy points at its own home folder.
  local dir stamp tmp face
  dir=$(chinese_prefix_template_dir)
  stamp="$(wine --version 2>/dev/null) $(cjk_font_faces | md5sum | cut -c1-32)"
  [[ -f $dir/.quorvel-template && $(cat "$dir/.quorvel-template") == "$stamp" ]] && return 0
  echo "${0##*/}: making the Chinese Wine prefix (once)"
  tmp=$dir.tmp.$$
  rm -rf "$tmp" "$dir.home"
  mkdir -p "$tmp" "$dir.home"
  (
    export WINEPREFIX=$tmp WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" HOME=$dir.home
    unset DISPLAY
    wineserver -p
    wine cmd /c exit 0 >/dev/null 2>&1
    while IFS= read -r face; do
      wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$face" /d "WenQuanYi Micro Hei" /f \
        >/dev/null 2>&1
    done < <(cjk_font_faces)
    wineserver -k
    wineserver -w
  ) || { rm -rf "$tmp" "$dir.home"; return 1; }
  rm -rf "$dir.home"
  echo "$stamp" > "$tmp/.quorvel-template"
  rm -rf "$dir"
  mv "$tmp" "$dir"
}

stop_wine() {  # ends the wineserver and the X display start_chinese_prefix started
  [[ -n ${WINEPREFIX:-} ]] && wineserver -k >/dev/null 2>&1
  [[ -n ${xvfb_pid:-} ]] && kill "$xvfb_pid" 2>/dev/null
  return 0
}
