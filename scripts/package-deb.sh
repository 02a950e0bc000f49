#!/usr/bin/env bash
# Builds the Debian package of the Linux programs from a native build tree:
#   scripts/package-deb.sh [BUILD_DIR [OUT_DIR]]
# BUILD_DIR defaults to build/native (built first when its programs are missing), OUT_DIR to
# BUILD_DIR/package. Prints the path of vostrel_<version>_<arch>.deb.
#
# Layout: the programs live in /usr/lib/vostrel and read their files beside themselves, so the
# settings, the shutdown script and the key pair sit there as links to /etc/vostrel, where they
# are configuration files that upgrades keep. The unit, configured by the build tree from
# dist/linux/vostrel.service.in, runs the agent with the options that the Windows installer
# registers; it is installed but not enabled.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/native}"
out="${2:-$build/package}"

if [ ! -x "$build/bin/vostrel" ] || [ ! -x "$build/bin/vostrelcmd" ]; then
    "$root/scripts/build.sh" native >&2
    build="$root/build/native"
fi
version=$(sed -nE 's/^CMAKE_PROJECT_VERSION:STATIC=(.+)$/\1/p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "no project version in $build/CMakeCache.txt" >&2; exit 1; }
arch=$(dpkg --print-architecture)
package="vostrel_${version}_${arch}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage="$work/$package"
lib="$stage/usr/lib/vostrel"
etc="$stage/etc/vostrel"
doc="$stage/usr/share/doc/vostrel"
install -d -m 0755 "$lib" "$etc" "$doc" "$stage/usr/sbin" "$stage/usr/bin" \
    "$stage/lib/systemd/system" "$stage/usr/share/man/man8" "$stage/usr/share/man/man1" \
    "$stage/DEBIAN"

for program in vostrel vostrelcmd; do
    install -m 0755 "$build/bin/$program" "$lib/$program"
    strip --strip-unneeded --remove-section=.comment --remove-section=.note "$lib/$program"
done
ln -s ../lib/vostrel/vostrel "$stage/usr/sbin/vostrel"
ln -s ../lib/vostrel/vostrelcmd "$stage/usr/bin/vostrelcmd"

# The settings hold the cards' SNMP communities: readable by root alone, like the keys.
install -m 0600 "$root/dist/linux/Vostrel.conf" "$etc/Vostrel.conf"
install -m 0755 "$root/dist/linux/doshutdown.sh" "$etc/doshutdown.sh"
# The key tables are secrets: readable by root alone.
install -m 0600 "$root/dist/Vostrel.keys" "$etc/Vostrel.keys"
install -m 0600 "$root/dist/Vostrelcmd.keys" "$etc/Vostrelcmd.keys"
for name in Vostrel.conf doshutdown.sh Vostrel.keys Vostrelcmd.keys; do
    ln -s "/etc/vostrel/$name" "$lib/$name"
done
# The drill script is the administrator's own: the link leads to nothing until one is made, and a
# drill then reports that there is none.
ln -s /etc/vostrel/dodrill.sh "$lib/dodrill.sh"

unit="$build/dist/debian/vostrel.service"
[ -f "$unit" ] || { echo "no $unit: build the tree $build first" >&2; exit 1; }
install -m 0644 "$unit" "$stage/lib/systemd/system/vostrel.service"
gzip -9n -c "$root/dist/linux/vostrel.8" > "$stage/usr/share/man/man8/vostrel.8.gz"
gzip -9n -c "$root/dist/linux/vostrelcmd.1" > "$stage/usr/share/man/man1/vostrelcmd.1.gz"
install -m 0644 "$root/dist/debian/copyright" "$doc/copyright"
install -d -m 0755 "$stage/usr/share/lintian/overrides"
install -m 0644 "$root/dist/debian/lintian-overrides" "$stage/usr/share/lintian/overrides/vostrel"
date=$(date -R -u -d "@${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}")
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$date/" "$root/dist/debian/changelog" |
    gzip -9n > "$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz" "$stage/usr/share/man/man8/vostrel.8.gz" \
    "$stage/usr/share/man/man1/vostrelcmd.1.gz"

for script in postinst prerm postrm; do
    install -m 0755 "$root/dist/debian/$script" "$stage/DEBIAN/$script"
done
printf '%s\n' /etc/vostrel/Vostrel.conf /etc/vostrel/doshutdown.sh /etc/vostrel/Vostrel.keys \
    /etc/vostrel/Vostrelcmd.keys > "$stage/DEBIAN/conffiles"

# The shared libraries the programs link, as dpkg-shlibdeps reads them from the binaries.
mkdir -p "$work/debian"
printf 'Source: vostrel\n\nPackage: vostrel\nArchitecture: any\n' > "$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O "$lib/vostrel" "$lib/vostrelcmd" 2>/dev/null |
          sed -nE 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "dpkg-shlibdeps found no dependencies" >&2; exit 1; }
# postinst adds the system user of the agent's network side with passwd's groupadd and useradd.
depends="$depends, passwd"
size=$(du -k -s --apparent-size --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
    -e "s/@DEPENDS@/$depends/" "$root/dist/debian/control.in" > "$stage/DEBIAN/control"
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
     xargs -0 md5sum) > "$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/conffiles" "$stage/DEBIAN/md5sums"

mkdir -p "$out"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$out/$package.deb" >/dev/null
echo "$out/$package.deb"
