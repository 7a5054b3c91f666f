#!/bin/bash
# check_exports.sh <library> <expected-names-file>
# Fails when the library's defined dynamic symbols differ from the list.
set -eu
lib=$1 list=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
expected=$(grep -v '^#' "$list" | sed '/^$/d' | sort -u)
if [ "$actual" != "$expected" ]; then
  echo "exports of $lib differ from $list:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
