#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a desktop finds there: the
# executable, a valid desktop entry that starts it, and the icon the entry names. Then starts
# the installed program as a new user would (no settings: the setup wizard) and checks that
# its window carries the icon.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/quillmere-install.XXXXXX)
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  [ -n "$app_pid" ] && wait "$app_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }

exe=$prefix/bin/quillmere
entry=$prefix/share/applications/quillmere.desktop
icon=$prefix/share/icons/hicolor/scalable/apps/quillmere.svg
[ -x "$exe" ] || fail "no executable at $exe"
[ -f "$entry" ] || fail "no desktop entry at $entry"
[ -f "$icon" ] || fail "no icon at $icon"

desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry"
key() { sed -n "s/^$1=//p" "$entry"; }
[ "$(key Exec)" = "\"$exe\"" ] || fail "Exec is '$(key Exec)', not the installed executable"
[ "$(key Icon)" = quillmere ] || fail "Icon is '$(key Icon)'"
[ "$(key Categories)" = "Utility;Accessibility;" ] || fail "Categories is '$(key Categories)'"
[ "$(key StartupNotify)" = false ] || fail "StartupNotify is '$(key StartupNotify)'"
grep -q '<svg' "$icon" || fail "the icon is not an SVG file"

version=$("$exe" --version) || fail "--version exited with $?"
[[ $version =~ ^Quillmere\ [0-9]+\.[0-9]+ ]] || fail "--version printed '$version'"

# A new user: fresh HOME and data folders, the installed icon theme first.
[ -n "${QUILLMERE_TEST_DISPLAY:-}" ] || { echo "no test display; the start under X is left out"; exit 0; }
export DISPLAY=$QUILLMERE_TEST_DISPLAY
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_CACHE_HOME=$work/home/.cache XDG_DATA_DIRS=$prefix/share:/usr/share
mkdir -p "$HOME"
"$exe" >"$work/app.log" 2>&1 &
app_pid=$!
window=
for _ in $(seq 300); do
  window=$(xdotool search --onlyvisible --name '^Quillmere Setup$' 2>/dev/null | head -n1) && [ -n "$window" ] && break
  kill -0 "$app_pid" 2>/dev/null || { cat "$work/app.log"; fail "the installed program ended before its window showed"; }
  sleep 0.1
done
[ -n "$window" ] || { cat "$work/app.log"; fail "no setup window"; }
# (xprop draws a set icon as text: "Icon (16 x 16):"; the toolkit may set it just after the
# window maps)
# (read whole first: grep -q ending the pipe early would fail it under pipefail)
has_icon() {
  local property
  property=$(xprop -id "$window" _NET_WM_ICON 2>/dev/null) && [[ $property == *"Icon ("* ]]
}
for _ in $(seq 100); do has_icon && break; sleep 0.1; done
has_icon || { xprop -id "$window" | head -n 40; fail "the setup window has no icon"; }
echo "installed, valid, and started: $version"
