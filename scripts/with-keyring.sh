#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring of its own,
# so keychain tests never see or touch the user's keyring. Everything lives in a temporary
# HOME that is removed afterwards. Exit status: the command's.
set -eu

if [ "$#" -eq 0 ]; then
    echo "usage: $0 COMMAND [ARG...]" >&2
    exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/with-keyring.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM
for dir in home config data cache runtime; do
    mkdir -m 700 "$scratch/$dir"
done

export HOME="$scratch/home"
export XDG_CONFIG_HOME="$scratch/config"
export XDG_DATA_HOME="$scratch/data"
export XDG_CACHE_HOME="$scratch/cache"
export XDG_RUNTIME_DIR="$scratch/runtime"
# No display: a prompt (to unlock a locked keyring, say) must fail at once, never wait.
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DISPLAY WAYLAND_DISPLAY
# Tests that lock the keyring unlock it again with this password.
export SPENDLARK_TEST_KEYRING_PASSWORD=spendlark-test

set +e
# --unlock reads the new login keyring's password from standard input; any non-empty text.
# Afterwards the daemon is stopped by the process id the bus knows for it, so nothing
# outlives this script even when the daemon misses the end of the bus.
dbus-run-session -- sh -c '
    set -e
    set -a
    eval "$(printf "%s" "$SPENDLARK_TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets)"
    set +a
    status=0
    "$@" || status=$?
    daemon=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus \
        /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
        string:org.freedesktop.secrets 2>/dev/null | awk "{ print \$2 }") || true
    if [ -n "$daemon" ]; then
        kill "$daemon" 2>/dev/null || true
    fi
    exit "$status"
' with-keyring "$@"
status=$?
set -e
exit "$status"
