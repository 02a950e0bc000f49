#!/bin/sh
# Sets up and tears down the Wine session that the Wine tests share.
#
#   wine_prefix.sh setup PREFIX    create PREFIX if needed, start a persistent wineserver and
#                                  boot the session; the session's output (services' standard
#                                  error and the event-log trace) goes to PREFIX/../wine-session.log
#   wine_prefix.sh restart PREFIX  end the session and boot a new one, as a reboot does: the
#                                  new session starts the automatic services again; its output
#                                  goes on in the same session log
#   wine_prefix.sh cleanup PREFIX  end the session and wait for the server to exit
#
# Wine's loader and server are taken from WINELOADER and WINESERVER, which CTest sets to the
# paths that the build tree names: tool wrappers such as "wineboot" would pick a loader by what
# is installed, not by what the tree's programs need.
#
# Services die about 2 s after the last ordinary Wine process ends unless the server is
# persistent, hence "wineserver -p". Debian's wine wrapper sets WINEDEBUG=fixme-all when it is
# unset, which would hide the event-log trace, so WINEDEBUG is always set here.
set -eu
: "${WINELOADER:?WINELOADER must name the Wine loader of the build tree}"
: "${WINESERVER:?WINESERVER must name the Wine server}"

usage() {
    echo "usage: $0 setup|restart|cleanup PREFIX" >&2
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
    "$WINESERVER" -k 2>/dev/null || true
    "$WINESERVER" -w 2>/dev/null || true
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        WINEDEBUG=-all "$WINELOADER" wineboot -i >/dev/null 2>&1 </dev/null
        "$WINESERVER" -w
    fi
    : >"$session_log"
    # Every process of the session keeps the standard streams it was started with; none may
    # keep the caller's, or CTest would wait for them until its time-out.
    "$WINESERVER" -p >>"$session_log" 2>&1
    # wineboot returns once the session is up; the services that it starts keep its standard
    # error, so the log grows for the whole session.
    WINEDEBUG=fixme+advapi,+eventlog "$WINELOADER" wineboot >>"$session_log" 2>&1
    echo "Wine session up: prefix $WINEPREFIX, log $session_log"
    ;;
restart)
    "$WINESERVER" -k 2>/dev/null || true
    "$WINESERVER" -w 2>/dev/null || true
    "$WINESERVER" -p >>"$session_log" 2>&1
    WINEDEBUG=fixme+advapi,+eventlog "$WINELOADER" wineboot >>"$session_log" 2>&1
    echo "Wine session booted again: prefix $WINEPREFIX, log $session_log"
    ;;
cleanup)
    "$WINESERVER" -k 2>/dev/null || true
    "$WINESERVER" -w 2>/dev/null || true
    ;;
*)
    usage
    ;;
esac
