#!/bin/sh
# A stand-in for the sign-in status command.
case "$1" in
  true) echo true ;;
  false) echo ' false ' ;;
  yes) echo yes ;;
  fail) echo true; exit 1 ;;
  sleep) sleep 20; echo true ;;
  # A child that keeps running after the command itself has answered.
  background) sleep 300 >/dev/null 2>&1 & echo "$!" > "$2"; echo true ;;
  *) exit 2 ;;
esac
