#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and checks it:
# the files it ships (dpkg-deb --contents), its control data, the unit file
# unpacked into a scratch root (systemd-analyze verify, and security for its
# exposure rating) and lintian (no error, no hardening tag).
# Usage: bash scripts/package-check.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:-build}" && pwd)

fail() { echo "package-check: $*" >&2; exit 1; }

(cd "$BUILD" && cpack -G DEB >/dev/null) || fail "cpack -G DEB failed"
DEB=$(ls -t "$BUILD"/cmpp2sp_*.deb | head -n1)
echo "package-check: $DEB"

# What the package must hold, with the modes that matter.
contents=$(dpkg-deb --contents "$DEB")
expect() {
  local mode=$1 path=$2
  grep -Eq "^${mode}[^ ]* +root/root +[0-9]+ [0-9-]+ [0-9:]+ \.${path}\$" <<<"$contents" \
    || fail "missing or wrong: $mode $path"
}
expect -rwxr-xr-x /usr/bin/cmpp2sp
expect -rwxr-xr-x /usr/bin/ismg-sim
expect -rw-r--r-- /etc/cmpp2sp/CMPP2.ini
expect -rw-r--r-- /etc/cmpp2sp/BadWord.DB
expect -rw-r--r-- /lib/systemd/system/cmpp2sp.service
expect -rw-r--r-- /usr/share/doc/cmpp2sp/README.md
expect -rw-r--r-- /usr/share/doc/cmpp2sp/copyright
expect -rw-r--r-- /usr/share/doc/cmpp2sp/changelog.gz
expect -rw-r--r-- /usr/share/man/man1/cmpp2sp.1.gz
expect -rw-r--r-- /usr/share/cmpp2sp/sql/sqlite/schema.sql
expect -rw-r--r-- /usr/share/cmpp2sp/sql/sqlite/CMPP2_GETMESSAGE.sql
expect -rw-r--r-- /usr/share/cmpp2sp/sql/postgresql/schema.sql
expect -rw-r--r-- /usr/share/cmpp2sp/sql/mssql/schema.sql

# Control data: conffiles, maintainer scripts, dependencies from dpkg-shlibdeps.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -e "$DEB" "$scratch/DEBIAN"
diff <(printf '/etc/cmpp2sp/CMPP2.ini\n/etc/cmpp2sp/BadWord.DB\n') "$scratch/DEBIAN/conffiles" \
  || fail "conffiles"
for s in postinst prerm postrm; do
  [ -x "$scratch/DEBIAN/$s" ] || fail "maintainer script $s is missing or not executable"
  sh -n "$scratch/DEBIAN/$s" || fail "maintainer script $s does not parse"
done
grep -q 'adduser --system --group' "$scratch/DEBIAN/postinst" || fail "postinst makes no system user"
depends=$(dpkg-deb -f "$DEB" Depends)
for lib in libqt6core6 libqt6network6 libqt6sql6 libodbc2 libc6 adduser libqt6sql6-sqlite; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

# The unit, as installed: systemd-analyze resolves ExecStart inside the root,
# and the units it orders itself after come from this host's systemd.
dpkg -x "$DEB" "$scratch/root"
cp -an /lib/systemd/system/. "$scratch/root/lib/systemd/system/"
SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --root="$scratch/root" \
  /lib/systemd/system/cmpp2sp.service 2>"$scratch/verify.log" \
  || { cat "$scratch/verify.log" >&2; fail "systemd-analyze verify"; }
if [ -s "$scratch/verify.log" ]; then
  cat "$scratch/verify.log" >&2
  fail "systemd-analyze verify printed warnings"
fi
# The unit's exposure: no worse than it is now (1.1, "OK"). Raise the figure
# only with a reason the program cannot live without.
MAX_EXPOSURE=1.1
security=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze security --offline=true --root="$scratch/root" \
  /lib/systemd/system/cmpp2sp.service 2>&1) || { echo "$security" >&2; fail "systemd-analyze security"; }
exposure=$(sed -n 's/.*Overall exposure level for cmpp2sp.service: \([0-9.]*\).*/\1/p' <<<"$security")
[ -n "$exposure" ] || { echo "$security" >&2; fail "systemd-analyze security printed no rating"; }
awk -v e="$exposure" -v m="$MAX_EXPOSURE" 'BEGIN { exit !(e <= m) }' \
  || { echo "$security" >&2; fail "the unit's exposure is $exposure, above $MAX_EXPOSURE"; }
echo "package-check: systemd-analyze security: $exposure"

"$scratch/root/usr/bin/cmpp2sp" --version | grep -qx "cmpp2sp $(dpkg-deb -f "$DEB" Version)" \
  || fail "the packaged cmpp2sp does not run"

# The unit's MemoryDenyWriteExecute, as far as it can be tried without
# systemd: the packaged program checks its settings and runs headless (SQLite
# store, QtNetwork, the metrics endpoint) with writable-and-executable memory
# refused by the kernel (prctl PR_SET_MDWE, Linux 6.3 and later).
mdwe_run() {
  python3 - "$@" <<'PY'
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
if libc.prctl(65, 1, 0, 0, 0) != 0:  # PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN
    sys.exit(77)
os.execv(sys.argv[1], sys.argv[1:])
PY
}
home="$scratch/home"
mkdir -p "$home"
metrics_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '[Option]\r\nSPCorpID=901234\r\nPasswd=x\r\nAdoConn=sqlite:CMPP2.db\r\nCanWriteLog=1\r\nMetricsPort=%s\r\n' \
  "$metrics_port" >"$home/CMPP2.ini"
: >"$home/BadWord.DB"
mdwe_rc=0
mdwe_run "$scratch/root/usr/bin/cmpp2sp" --check --home "$home" >"$scratch/mdwe.log" 2>&1 || mdwe_rc=$?
if [ "$mdwe_rc" -eq 77 ]; then
  echo "package-check: this kernel has no PR_SET_MDWE; MemoryDenyWriteExecute not tried"
else
  [ "$mdwe_rc" -eq 0 ] || { cat "$scratch/mdwe.log" >&2; fail "cmpp2sp --check fails without W^X memory"; }
  mdwe_run "$scratch/root/usr/bin/cmpp2sp" --headless --home "$home" --exit-after 1 >"$scratch/mdwe.log" 2>&1 \
    || { cat "$scratch/mdwe.log" >&2; fail "cmpp2sp --headless fails without W^X memory"; }
  [ -f "$home/CMPP2.db" ] || { cat "$scratch/mdwe.log" >&2; fail "cmpp2sp made no store without W^X memory"; }
  echo "package-check: cmpp2sp runs without W^X memory"
fi

# lintian: errors fail, and so does any hardening tag (fortify, relro,
# bindnow, PIE; some are only shown with -I); the rest is printed for the reader.
command -v lintian >/dev/null || fail "lintian is missing (scripts/install-deps.sh installs it)"
lintian_rc=0
lintian --fail-on error -I --suppress-tags-from-file /dev/null "$DEB" >"$scratch/lintian.log" 2>&1 \
  || lintian_rc=$?
cat "$scratch/lintian.log"
[ "$lintian_rc" -eq 0 ] || fail "lintian reports errors"
if grep -q 'hardening-' "$scratch/lintian.log"; then
  fail "lintian reports hardening tags"
fi
echo "package-check: ok"
