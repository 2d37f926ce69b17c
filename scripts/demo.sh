#!/bin/bash
# The main job, end to end: a real update of a sample install under Wine.
# Lays out a sample install (Updater.exe and a stand-in Kestrin client) and
# an unpacked update beside it, has the client hand over to the updater as
# the real client does, and shows what was installed, the debug log, the
# uninstall entry and the relaunched client.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every Wine start without address randomisation (scripts/no_aslr.sh).
. scripts/no_aslr.sh "$@"
bash .ci/setup
cmake --preset mingw >/dev/null
cmake --build --preset mingw --target Updater stand_in_client
# A prefix of the demo's own, so that the tests' registry stays untouched.
export WINEPREFIX_OVERRIDE="$PWD/build/mingw/demo-wineprefix"
. scripts/wine_env.sh
start_display
start_wine
trap stop_wine EXIT

BIN="$BUILD_DIR/bin"
DEMO="$BUILD_DIR/demo"
rm -rf "$DEMO"
mkdir -p "$DEMO/app/docs"
cp "$BIN/Updater.exe" "$DEMO/app/Updater.exe"
cp "$BIN/stand_in_client.exe" "$DEMO/app/Kestrin.exe"
echo "release notes 1.0" > "$DEMO/app/docs/notes.txt"
echo "old engine" > "$DEMO/app/engine.dat"

# The update as the client unpacks it: marker, version file, files.
U="$DEMO/kupdates/temp"
mkdir -p "$U/kdata" "$U/docs/en" "$U/plugins"
: > "$U/ready"
printf '\x02\x00\x00\x00\x0a\x00\x00\x00' > "$U/kdata/version"
printf '2.0.1' | iconv -f ascii -t utf-16le >> "$U/kdata/version"
echo "client settings, stay behind" > "$U/kdata/settings.ini"
cp "$BIN/stand_in_client.exe" "$U/Kestrin.exe"
echo "new engine" > "$U/engine.dat"
echo "release notes 2.0.1" > "$U/docs/notes.txt"
echo "guide" > "$U/docs/en/guide.txt"
echo "plugin" > "$U/plugins/spell.dat"

# The uninstall entry that the client's installer left.
KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\{6E2A91C4-58D3-4B07-A1F6-9C3D27E8B405}_is1'
wine reg add "$KEY" /v InstallLocation /t REG_SZ /d 'C:\Kestrin\' /f >/dev/null
wine reg add "$KEY" /v DisplayVersion /t REG_SZ /d '1.0' /f >/dev/null

show_tree() { (cd "$1" && find . -type f ! -name client_record.txt | sort | while read -r f; do printf '  %-28s %s\n' "$f" "$(head -c 40 "$f" | tr -c '[:print:]' '.')"; done); }

echo "== Install directory before the update"; show_tree "$DEMO/app"
echo "== Unpacked update in kupdates\\temp"; show_tree "$DEMO/kupdates/temp"

# The client starts the updater with its process id and creation time and
# exits after a moment, as the real client does.
echo "== The client hands over: Kestrin.exe --start-updater app\\Updater.exe -update -debug -startintray"
(cd "$DEMO" && /usr/lib/wine/wine64 'app\Kestrin.exe' --start-updater 'app\Updater.exe' exit-after:500 -update -debug -startintray)
for _ in $(seq 300); do [ -f "$DEMO/app/client_record.txt" ] && break; sleep 0.1; done

echo "== Install directory after the update"; show_tree "$DEMO/app"
echo "== kupdates after the update: $( [ -e "$DEMO/kupdates" ] && echo present || echo removed)"
echo "== Debug log ($(ls "$DEMO/DebugLogs"))"
iconv -f utf-16le -t utf-8 "$DEMO"/DebugLogs/*_upd.txt | sed 's/^/  /'
echo "== Uninstall entry"
wine reg query "$KEY" | tr -d '\r' | sed -n 's/^    /  /p'
echo "== Relaunched client"
if [ -f "$DEMO/app/client_record.txt" ]; then
  iconv -f utf-16le -t utf-8 "$DEMO/app/client_record.txt" | sed 's/^/  /'; echo
else
  echo "  (the client was not started)"; exit 1
fi
