# Debian packages for the scripts: which ones each job needs, and installing
# the missing ones with apt-get. Source it; it defines functions only. The lists
# live here so that CI (scripts/setup --all) installs the other jobs' packages in
# one apt-get run instead of one per script.

packages_for() {  # packages_for JOB...: prints the packages those jobs need
  local job
  for job; do
    case $job in
      thread-safety) echo clang-16 g++-mingw-w64-x86-64-posix ninja-build jq ;;
      format) echo clang-format-14 ;;
      fuzz) echo clang-16 libclang-rt-16-dev ;;
      windows)
        echo g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
          libz-mingw-w64-dev wine wine64 xvfb xdotool imagemagick xauth x11-utils \
          cmake ninja-build libboost-dev dpkg-dev zip unzip curl locales fonts-wqy-microhei ccache \
          autoconf automake libtool
        ;;
      release) echo nsis zip unzip ccache ;;
      *) echo "packages_for: no job $job" >&2; return 1 ;;
    esac
  done
}

apt_update() {  # apt-get update, at most once per script
  [[ -n ${apt_lists_updated:-} ]] && return 0
  DEBIAN_FRONTEND=noninteractive apt-get update -qq -o DPkg::Lock::Timeout=600
  apt_lists_updated=1
}

ensure_packages() {  # ensure_packages NAME...: installs those not installed yet
  local p missing=()
  local -A installed=()
  # One dpkg-query for all: a package it does not know is simply not listed.
  while read -r p; do
    installed[$p]=1
  done < <(dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null |
             sed -n 's/ install ok installed$//p')
  for p; do
    [[ -n ${installed[$p]:-} ]] || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "${0##*/}: installing ${missing[*]}"
  apt_update
  # Another script of the same run may hold the lock for a while: wait for it.
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
}

enable_source_packages() {  # adds a deb-src entry (apt-get source); succeeds when it added one
  local list=/etc/apt/sources.list.d/quorvel-deb-src.sources
  [[ -f $list ]] && return 1
  # The same archives the system installs from, for source packages.
  sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$list"
  apt_lists_updated=
}

ensure_chinese_locale() {  # the zh_CN.UTF-8 locale Wine needs for code page 936
  locale -a 2>/dev/null | grep -qix 'zh_CN.utf8' && return 0
  echo "${0##*/}: generating the zh_CN.UTF-8 locale"
  grep -qx 'zh_CN.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null || echo 'zh_CN.UTF-8 UTF-8' >> /etc/locale.gen
  locale-gen >/dev/null
}
