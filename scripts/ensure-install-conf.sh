#!/usr/bin/env bash
# Creates the installation settings file (brightlore.conf beside the program) on
# a first run: a random password for the local "admin" account, printed once,
# and an empty backend address for the installer to fill in. An existing file
# is left as it is.
set -euo pipefail
CONF="${1:?usage: ensure-install-conf.sh PATH/brightlore.conf}"
if [ -L "$CONF" ] && [ ! -e "$CONF" ]; then
  # Writing would create the link's target, wherever it points.
  echo "$CONF is a symbolic link to a missing file; remove it or point it at the settings file." >&2
  exit 1
fi
if [ -e "$CONF" ]; then
  exit 0
fi
mkdir -p "$(dirname "$CONF")"
PASSWORD="$(head -c 24 /dev/urandom | base64 | tr -d '/+=\n' | cut -c1-24)"
umask 077
# noclobber: the file is created new (O_EXCL), never through a link planted
# meanwhile.
set -o noclobber
cat > "$CONF" <<CONF
; Brightlore installation settings (INI). Environment variables of the same
; meaning win over this file: BRIGHTLORE_BACKEND_URL, BRIGHTLORE_INITIAL_ADMIN_PASSWORD.
; backend_url: the backend server's HTTPS address, e.g. https://backend.example.org
; initial_admin_password: given to the local "admin" account when no admin exists.
; Values are read exactly as written (";", "\" and "," included); blanks around
; a value and one pair of surrounding double quotes are removed.
[General]
backend_url=
initial_admin_password=$PASSWORD
CONF
echo "Created $CONF"
echo "Initial administrator password (shown only now): $PASSWORD"
echo "Set backend_url in $CONF to the backend server's HTTPS address."
