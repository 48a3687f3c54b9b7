#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and checks it:
# the files it ships (dpkg-deb --contents), its control data, the unit file
# unpacked into a scratch root (systemd-analyze verify) and lintian (no error).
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
for lib in libqt6core6 libqt6network6 libqt6sql6 libqt6httpserver6 libodbc2 libc6 adduser libqt6sql6-sqlite; do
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
"$scratch/root/usr/bin/cmpp2sp" --version | grep -qx "cmpp2sp $(dpkg-deb -f "$DEB" Version)" \
  || fail "the packaged cmpp2sp does not run"

# lintian: errors fail; the warnings are printed for the reader.
command -v lintian >/dev/null || fail "lintian is missing (scripts/install-deps.sh installs it)"
lintian --fail-on error --suppress-tags-from-file /dev/null "$DEB" || fail "lintian reports errors"
echo "package-check: ok"
