#!/bin/sh
# Sets up and tears down the Wine session that the Wine tests share.
#
#   wine_prefix.sh setup PREFIX    create PREFIX if needed, start a persistent wineserver and
#                                  boot the session; the session's output (services' standard
#                                  error and the event-log trace) goes to PREFIX/../wine-session.log
#   wine_prefix.sh cleanup PREFIX  end the session and wait for the server to exit
#
# Services die about 2 s after the last ordinary Wine process ends unless the server is
# persistent, hence "wineserver -p". Debian's wine wrapper sets WINEDEBUG=fixme-all when it is
# unset, which would hide the event-log trace, so WINEDEBUG is always set here.
set -eu

usage() {
    echo "usage: $0 setup|cleanup PREFIX" >&2
    exit 2
}

[ $# -eq 2 ] || usage
action=$1
WINEPREFIX=$2
export WINEPREFIX
# No Mono or Gecko installer dialogs in a fresh prefix.
WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEDLLOVERRIDES

session_log=$(dirname "$WINEPREFIX")/wine-session.log

case "$action" in
setup)
    mkdir -p "$(dirname "$WINEPREFIX")"
    # A server left over from an aborted run would keep the old session and its log.
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        WINEDEBUG=-all wineboot -i >/dev/null 2>&1 </dev/null
        wineserver -w
    fi
    : >"$session_log"
    # Every process of the session keeps the standard streams it was started with; none may
    # keep the caller's, or CTest would wait for them until its time-out.
    wineserver -p >>"$session_log" 2>&1
    # wineboot returns once the session is up; the services that it starts keep its standard
    # error, so the log grows for the whole session.
    WINEDEBUG=fixme+advapi,+eventlog wineboot >>"$session_log" 2>&1
    echo "Wine session up: prefix $WINEPREFIX, log $session_log"
    ;;
cleanup)
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    ;;
*)
    usage
    ;;
esac
