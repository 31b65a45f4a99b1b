#!/bin/sh
# A stand-in for the operator's tools job.
case "$1" in
  list) printf '%s\n' '{"tools":[{"name":"git","installed":true,"description":"Version control"}]}' ;;
  empty) printf '%s\n' '{"tools":[]}' ;;
  exit1) printf '%s\n' '{"tools":[]}'; exit 1 ;;
  slow) sleep 30; printf '%s\n' '{"tools":[]}' ;;
  number) echo 42 ;;
  # A link out of the job directory, which the clean-up must not follow.
  link) ln -s "$2" "$PWD/outside"; printf '%s\n' '{"tools":[]}' ;;
  *) exit 2 ;;
esac
