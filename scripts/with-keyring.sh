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
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

set +e
# The keyring daemon leaves with the session bus, so nothing outlives this script.
# --unlock reads the new login keyring's password from standard input; any non-empty text.
dbus-run-session -- sh -c '
    set -e
    set -a
    eval "$(printf "%s" "spendlark-test" | gnome-keyring-daemon --unlock --components=secrets)"
    set +a
    "$@"
' with-keyring "$@"
status=$?
set -e
exit "$status"
