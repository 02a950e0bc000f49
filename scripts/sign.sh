#!/usr/bin/env bash
# Signs Windows programs and installer packages with Authenticode (osslsigncode), in place:
#
#   scripts/sign.sh [--cert FILE] [--key FILE] [--pass-file FILE] [--timestamp URL] FILE...
#
# Each option can also come from the environment:
#   --cert       VOSTREL_SIGN_CERT       the code-signing certificate (PEM or DER), with its chain
#   --key        VOSTREL_SIGN_KEY        its private key (PEM or DER)
#   --pass-file  VOSTREL_SIGN_PASS_FILE  a file that holds the key's passphrase
#                VOSTREL_SIGN_PASSWORD   the passphrase itself (no option: it would show in ps)
#   --timestamp  VOSTREL_SIGN_TIMESTAMP  an RFC 3161 time-stamping server; none by default
#
# Without a certificate nothing is signed and one line says so; the exit status is then 0.
# The passphrase never appears on a command line: osslsigncode reads it from a file (-readpass),
# and a passphrase given in the environment is written to a private temporary file first.
set -euo pipefail

cert="${VOSTREL_SIGN_CERT:-}"
key="${VOSTREL_SIGN_KEY:-}"
pass_file="${VOSTREL_SIGN_PASS_FILE:-}"
timestamp="${VOSTREL_SIGN_TIMESTAMP:-}"
files=()
while [ $# -gt 0 ]; do
    case "$1" in
        --cert) cert="${2:?--cert needs a file}"; shift 2 ;;
        --key) key="${2:?--key needs a file}"; shift 2 ;;
        --pass-file) pass_file="${2:?--pass-file needs a file}"; shift 2 ;;
        --timestamp) timestamp="${2:?--timestamp needs a URL}"; shift 2 ;;
        --) shift; files+=("$@"); break ;;
        -*) echo "sign.sh: unknown option $1" >&2; exit 2 ;;
        *) files+=("$1"); shift ;;
    esac
done

if [ -z "$cert" ]; then
    echo "Not signed: no code-signing certificate given (--cert or VOSTREL_SIGN_CERT)."
    exit 0
fi
if [ -z "$key" ]; then
    echo "sign.sh: a certificate needs its private key (--key or VOSTREL_SIGN_KEY)" >&2
    exit 2
fi
for given in "$cert" "$key" ${pass_file:+"$pass_file"}; do
    if [ ! -r "$given" ]; then
        echo "sign.sh: cannot read $given" >&2
        exit 2
    fi
done

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
if [ -z "$pass_file" ] && [ -n "${VOSTREL_SIGN_PASSWORD:-}" ]; then
    pass_file="$scratch/passphrase"
    # printf is a shell builtin: the passphrase reaches the file without a process of its own.
    (umask 077 && printf '%s' "$VOSTREL_SIGN_PASSWORD" >"$pass_file")
fi

options=(-certs "$cert" -key "$key" -h sha256 -n Vostrel)
if [ -n "$pass_file" ]; then
    options+=(-readpass "$pass_file")
fi
if [ -n "$timestamp" ]; then
    options+=(-ts "$timestamp")
fi

for file in "${files[@]}"; do
    signed="$scratch/$(basename "$file").signed"
    if ! osslsigncode sign "${options[@]}" -in "$file" -out "$signed" >"$scratch/log" 2>&1; then
        echo "sign.sh: signing $file failed:" >&2
        cat "$scratch/log" >&2
        exit 1
    fi
    # The signed copy replaces the file with the file's own mode.
    cat "$signed" >"$file"
    echo "Signed: $file"
done
