#!/bin/sh
# A stand-in for the operator's sign-in command: JSON frames on standard
# output, one line read from standard input where a real one waits for the
# code the user pastes. The first argument picks the behaviour.
case "$1" in
  authorize)
    echo '{"type":"authorize","url":"https://signin.example.test/authorize?state=1"}'
    read -r code || exit 3
    echo "{\"type\":\"authenticated\",\"message\":\"got $code\"}"
    exit 0 ;;
  javascript)
    echo '{"type":"authorize","url":"javascript:alert(1)"}'
    echo '{"type":"authorize","url":"not a url"}'
    sleep 1
    echo '{"type":"authorize","url":"https://signin.example.test/authorize"}'
    read -r code || exit 3
    echo '{"type":"authenticated"}'
    exit 0 ;;
  # Unsafe links first, then a marker frame; the safe link only once the
  # file named by the second argument exists.
  javascript-gate)
    echo '{"type":"authorize","url":"javascript:alert(1)"}'
    echo '{"type":"device","verificationUri":"javascript:alert(2)","userCode":"X"}'
    echo '{"type":"error","message":"Waiting for a safe link"}'
    i=0
    while [ ! -f "$2" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done
    echo '{"type":"authorize","url":"https://signin.example.test/authorize?state=2"}'
    read -r code || exit 3
    echo "{\"type\":\"authenticated\",\"message\":\"got $code\"}"
    exit 0 ;;
  device)
    echo '{"type":"device","verificationUri":"https://signin.example.test/device","userCode":"ABCD-1234","interval":5}'
    read -r line
    exit 0 ;;
  many)
    i=0
    while [ $i -lt 40 ]; do echo "{\"type\":\"error\",\"message\":\"frame $i\"}"; i=$((i + 1)); done
    exit 0 ;;
  notjson)
    echo '{"type":"error","message":"before"}'
    echo 'this is not JSON'
    sleep 30
    exit 0 ;;
  exited)
    echo '{"type":"exited","exitCode":0}'
    sleep 30
    exit 0 ;;
  noread)
    echo '{"type":"authorize","url":"https://signin.example.test/authorize"}'
    sleep 60
    exit 0 ;;
  fail)
    echo '{"type":"error","reason":"no account"}'
    exit 1 ;;
  wait)
    read -r line
    exit 0 ;;
  *)
    exit 2 ;;
esac
