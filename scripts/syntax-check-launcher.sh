#!/bin/sh
# Runs one -fsyntax-only compile of the include check (the rest of the command
# line) and, when it passed, leaves an empty file where the object would be,
# so the build knows the source was checked and checks it again only when it
# or a header it includes changes.
"$@" || exit
prev=
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then
    : >"$arg"
  fi
  prev=$arg
done
