#!/bin/sh
# Runs one compile (the rest of the command line) through the compiler cache.
# A precompiled header about to be rebuilt is removed first: GCC would read the
# old one while building the new, so the new one's cache key, and with it the
# key of every object that uses it, would differ from a clean build's and never
# hit in another clone.
prev=
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then
    case "$arg" in
      *.gch) rm -f "$arg" ;;
    esac
  fi
  prev=$arg
done
exec "$@"
