#!/usr/bin/env bash
# The packages as a user gets them: made by CPack from this build, checked by lintian,
# unpacked into a temporary root (dpkg-deb -x: nothing changes on the system) and every
# program run from there, in a folder with no maps and far from the build tree. The
# libraries are the system's, as the packages' dependencies say.
#
# usage: installed_copy_test.sh BUILD_DIR VERSION PROGRAM...
set -euo pipefail

build=$1
version=$2
shift 2
programs=("$@")

work=$(mktemp -d "${TMPDIR:-/tmp}/rovan-package-test.XXXXXX")
sim_pid=""
window_pid=""
exporter_pid=""
cleanup() {
    # Only what this test started, by its process id.
    if [[ -n $window_pid ]]; then kill "$window_pid" 2>/dev/null || true; fi
    if [[ -n $exporter_pid ]]; then kill "$exporter_pid" 2>/dev/null || true; fi
    if [[ -n $sim_pid ]]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
for tool in cpack dpkg-deb lintian strace systemd-analyze curl; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps installs it)"
done

# The packages, named as Debian names them.
arch=$(dpkg --print-architecture)
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
debs=()
declare -A deb_of
for package in rovan-tools rovan-data rovan-gateway-sim prometheus-rovan-exporter; do
    arch_of=$arch
    [[ $package == rovan-data ]] && arch_of=all
    deb="$work/out/${package}_${version}_${arch_of}.deb"
    [[ -f $deb ]] || { ls "$work/out"; fail "no $deb"; }
    debs+=("$deb")
    deb_of[$package]=$deb
done

# The simulator and the exporter pull no Qt, not even through rovan-tools: the maps they
# read are rovan-data's.
for package in rovan-gateway-sim prometheus-rovan-exporter; do
    depends=$(dpkg-deb -f "${deb_of[$package]}" Depends)
    if grep -qi 'qt\|rovan-tools' <<<"$depends"; then
        fail "$package depends on Qt or the windows: $depends"
    fi
    grep -q 'rovan-data' <<<"$depends" || fail "$package does not depend on rovan-data: $depends"
done
# The listings are taken whole before they are searched: with pipefail, a grep -q that
# stops at its first match kills dpkg-deb by SIGPIPE, and the pipeline fails on a busy
# machine.
data_listing=$(dpkg-deb -c "${deb_of[rovan-data]}")
tools_listing=$(dpkg-deb -c "${deb_of[rovan-tools]}")
grep -q '/usr/share/rovan/map.cfg$' <<<"$data_listing" || fail "rovan-data holds no map.cfg"
if grep -q '/usr/share/rovan/map.cfg$' <<<"$tools_listing"; then
    fail "rovan-tools still holds the maps"
fi
# The exporter's administrator files are conffiles, kept on upgrade.
dpkg-deb -e "${deb_of[prometheus-rovan-exporter]}" "$work/exporter-control"
for file in /etc/rovan-exporter/rovan-exporter.yml /etc/default/prometheus-rovan-exporter; do
    grep -qxF "$file" "$work/exporter-control/conffiles" || fail "$file is not a conffile"
done

# lintian at its default level: errors fail, warnings are shown.
lintian_status=0
lintian "${debs[@]}" >"$work/lintian.log" 2>&1 || lintian_status=$?
cat "$work/lintian.log"
if [[ $lintian_status -ne 0 ]] || grep -q '^E: ' "$work/lintian.log"; then
    fail "lintian found errors (status $lintian_status)"
fi

root="$work/root"
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
mkdir -p "$work/run" "$work/home"
mkdir -m 700 "$work/runtime"
cd "$work/run"
# A clean environment: nothing from the build, settings in the temporary home.
run_env=(env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
    XDG_STATE_HOME="$work/home/.local/state" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen)

# Every program: its version read from its own file, and its manual page.
for program in "${programs[@]}"; do
    [[ -x $root/usr/bin/$program ]] || fail "$program is not in the packages"
    out=$("${run_env[@]}" "$root/usr/bin/$program" --version 2>"$work/err") ||
        fail "$program --version: $(cat "$work/err")"
    [[ $out == "$program $version" ]] || fail "$program --version printed '$out', not '$program $version'"
done
for path in "$root"/usr/bin/*; do
    page="$root/usr/share/man/man1/$(basename "$path").1.gz"
    [[ -f $page ]] || fail "no manual page for $(basename "$path")"
    # The sections the help text has no room for come from the page's include file.
    sections=$(zcat "$page" | grep '^\.SH ')
    for section in NAME SYNOPSIS OPTIONS '"EXIT STATUS"' FILES EXAMPLES; do
        grep -qxF ".SH $section" <<<"$sections" || fail "$page has no $section section"
    done
done

# The packaged simulator (its maps and FTP server script from the package's share
# folder) answers the packaged rovan-poll with the firmware version it was given.
"${run_env[@]}" "$root/usr/bin/rovan-gateway-sim" --modbus-port 0 --ftp-port 0 --no-serial \
    --firmware 4321 >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for ((i = 0; i < 200; i++)); do
    grep -q '^READY ' "$work/sim.out" && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.err"; fail "the simulator ended"; }
    sleep 0.1
done
ready=$(grep '^READY ' "$work/sim.out") || { cat "$work/sim.err"; fail "no READY line"; }
port=$(sed -n 's/.* modbus_tcp_port=\([0-9]*\).*/\1/p' <<<"$ready")
ftp_port=$(sed -n 's/.* ftp_port=\([0-9]*\).*/\1/p' <<<"$ready")
[[ -n $port && $ftp_port -gt 0 ]] || fail "READY line without ports: $ready"
out=$("${run_env[@]}" "$root/usr/bin/rovan-poll" --host 127.0.0.1 --port "$port" --format csv) ||
    fail "rovan-poll failed: $out"
grep -q '^1,0,INT16,,4321,[0-9A-F]*,Versione Firmware ROVAN$' <<<"$out" ||
    fail "rovan-poll did not read the firmware version: $out"

# Test_ROVAN starts offscreen and opens its map from the package's share folder.
strace -f -qq -e trace=openat -o "$work/trace" \
    "${run_env[@]}" "$root/usr/bin/Test_ROVAN" --host 127.0.0.1 --port "$port" \
    >"$work/window.log" 2>&1 &
window_pid=$!
map="$root/usr/share/rovan/map.cfg"
opened=""
for ((i = 0; i < 300; i++)); do
    opened=$(grep -F "\"$map\"" "$work/trace" | grep -E '= [0-9]+$' || true)
    [[ -n $opened ]] && break
    kill -0 "$window_pid" 2>/dev/null || break
    sleep 0.1
done
[[ -n $opened ]] || { cat "$work/window.log"; fail "Test_ROVAN did not open $map"; }
# Still running once its map is read; ended here by its own process id.
program_pid=${opened%% *}
sleep 0.5
kill -0 "$program_pid" 2>/dev/null || { cat "$work/window.log"; fail "Test_ROVAN ended at start"; }
kill "$program_pid"
wait "$window_pid" 2>/dev/null || true
window_pid=""
# The service's unit passes systemd's own checks, in a root of its own: the packaged
# program, unit and /etc/default file, and the system's targets and slices the unit
# refers to. Its manual page is checked above (verify would look for it with man).
unit="$root/lib/systemd/system/prometheus-rovan-exporter.service"
[[ -f $unit ]] || fail "no systemd unit in the exporter's package"
verify_root="$work/verify-root"
mkdir -p "$verify_root/usr/bin" "$verify_root/lib/systemd/system" "$verify_root/etc/default"
cp "$root/usr/bin/rovan-exporter" "$verify_root/usr/bin/"
cp "$unit" "$verify_root/lib/systemd/system/"
cp "$root/etc/default/prometheus-rovan-exporter" "$verify_root/etc/default/"
cp /lib/systemd/system/*.target /lib/systemd/system/*.slice "$verify_root/lib/systemd/system/"
systemd-analyze verify --man=no --root="$verify_root" \
    /lib/systemd/system/prometheus-rovan-exporter.service >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log"; fail "systemd-analyze verify failed"; }
# Any remark but the one on running the check itself as root is a fault of the unit.
# (Taken whole first, as the listings above: a broken pipe would read as no remark.)
remarks=$(grep -v 'running with root privileges is not recommended' "$work/verify.log" || true)
if [[ -n $remarks ]]; then
    cat "$work/verify.log"
    fail "systemd-analyze verify has remarks on the unit"
fi

# The unit's command line as the unit runs it: ExecStart with ARGS from its
# EnvironmentFile (the packaged /etc/default file), the paths taken in the unpacked root;
# only the listening port is the test's own. The shipped modules reach the packaged
# simulator on loopback, and nothing else.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
ARGS=""
# shellcheck disable=SC1091
source "$root/etc/default/prometheus-rovan-exporter"
command_line=${exec_start//\$ARGS/$ARGS}
command_line=${command_line//\/usr\/bin\//$root/usr/bin/}
command_line=${command_line//\/etc\//$root/etc/}
read -r -a exporter_args <<<"$command_line"
"${run_env[@]}" "${exporter_args[@]}" --web.listen-address=127.0.0.1:0 \
    >"$work/exporter.out" 2>"$work/exporter.err" &
exporter_pid=$!
for ((i = 0; i < 200; i++)); do
    grep -q '^READY ' "$work/exporter.out" && break
    kill -0 "$exporter_pid" 2>/dev/null || { cat "$work/exporter.err"; fail "the exporter ended"; }
    sleep 0.1
done
exporter_port=$(sed -n 's/^READY listen=127.0.0.1:\([0-9]*\)$/\1/p' "$work/exporter.out")
[[ -n $exporter_port ]] || { cat "$work/exporter.err"; fail "no READY line from the exporter"; }
base="http://127.0.0.1:$exporter_port"
page=$(curl -s --max-time 20 "$base/probe?target=127.0.0.1:$port&module=standard")
grep -q '^rovan_probe_success 1$' <<<"$page" || fail "the packaged exporter did not read the simulator: $page"
grep -q '^rovan_gateway_firmware_version 4321$' <<<"$page" || fail "no firmware version: $page"
for target in 10.1.2.3:502 serial:/dev/ttyS0; do
    status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 "$base/probe?target=$target&module=serial")
    [[ $status == 400 ]] || fail "the shipped modules let $target through (status $status)"
done
kill "$exporter_pid"
wait "$exporter_pid" 2>/dev/null || true
exporter_pid=""
grep -q 'level=info msg=listening' "$work/exporter.err" || { cat "$work/exporter.err"; fail "no start line in the log"; }

echo "installed copy: ${programs[*]} run from the packages"
