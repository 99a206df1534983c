#!/bin/sh
# dnie.h names the functions that take no lock; dnie_close must be among them, together with
# the rule that closing a handle another thread is using is outside the contract.
set -eu
header=$1
text=$(tr '\n' ' ' <"$header" | tr -s ' *' ' ')
echo "$text" | grep -q 'The _free functions, dnie_open_mock and dnie_close take no lock' ||
  { echo "dnie.h does not list dnie_close among the functions without a lock" >&2; exit 1; }
echo "$text" | grep -q 'closing a handle while another thread is inside a call on it, or may still start one, is outside this contract' ||
  { echo "dnie.h does not say that closing a handle in use is outside the contract" >&2; exit 1; }
