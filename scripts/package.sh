#!/usr/bin/env bash
# Lays out the Windows distribution folder from the shipped 32-bit tree, with the installer
# package and a zip of the folder beside it:
#
#   scripts/package.sh [SIGNING OPTIONS] [FOLDER]     default: build/package/Vostrel
#
#   FOLDER                    the six programs of the table in cmake/programs.cmake, the key
#                             tables Vostrel.keys and Vostrelcmd.keys, samples of Vostrel.conf
#                             and doshutdown.bat, and README.txt; "tools install" in it installs
#   Vostrel-<version>.msi     the Windows Installer package of the same files
#   Vostrel-<version>.zip     the folder, zipped
#
# Signing options (or their environment variables, see scripts/sign.sh): --cert FILE,
# --key FILE, --pass-file FILE, --timestamp URL. With a certificate the six programs are signed,
# the package is built again from the signed programs (same version, same product code) and
# signed too. Without one nothing is signed and the script says so in one line.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

signing=()
folder=""
while [ $# -gt 0 ]; do
    case "$1" in
        --cert|--key|--pass-file|--timestamp)
            signing+=("$1" "${2:?$1 needs a value}"); shift 2 ;;
        -*) echo "package.sh: unknown option $1" >&2; exit 2 ;;
        *) folder="$1"; shift ;;
    esac
done
folder="$(realpath -m "${folder:-$root/build/package/Vostrel}")"
beside="$(dirname "$folder")"
certificate="${VOSTREL_SIGN_CERT:-}"
for ((i = 0; i < ${#signing[@]}; i += 2)); do
    if [ "${signing[i]}" = --cert ]; then certificate="${signing[i + 1]}"; fi
done

"$root/scripts/build.sh" win32
tree="$root/build/win32"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt")"
if [ ! -f "$tree/package/Vostrel.msi" ]; then
    echo "package.sh: no installer package in $tree/package: wixl and msibuild (Debian's" \
         "wixl and msitools) are missing; scripts/install-deps.sh installs them" >&2
    exit 1
fi

rm -rf "$folder"
mkdir -p "$beside"
cmake --install "$tree" --prefix "$folder" >/dev/null
msi="$beside/Vostrel-$version.msi"
zip="$beside/Vostrel-$version.zip"
rm -f "$msi" "$zip"

# The programs' file names as the build took them from cmake/programs.cmake.
programs=()
while read -r program; do
    programs+=("$folder/$program")
done < "$tree/generated/windows_programs.txt"
[ ${#programs[@]} -gt 0 ] || { echo "package.sh: no programs in $tree/generated/windows_programs.txt" >&2; exit 1; }
if [ -n "$certificate" ]; then
    "$root/scripts/sign.sh" "${signing[@]}" "${programs[@]}"
    /usr/bin/python3 "$root/dist/windows/build_msi.py" --folder "$folder" --version "$version" \
        --platform x86 --output "$msi"
    "$root/scripts/sign.sh" "${signing[@]}" "$msi"
else
    # The tree's own package, which the tests check.
    "$root/scripts/sign.sh" "${signing[@]}"
    cp "$tree/package/Vostrel.msi" "$msi"
fi

(cd "$beside" && zip -q -r -X "$zip" "$(basename "$folder")")
echo "Windows distribution folder: $folder"
ls -l "$folder"
echo "Installer package: $msi"
echo "Zip of the folder: $zip"
