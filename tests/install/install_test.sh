#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR with `cmake --install` and compares the tree, path
# and mode of every file, with the README's table under "### Installed by cmake --install".
set -euo pipefail
build="$1"
readme="$2"
dest="$(mktemp -d "${TMPDIR:-/tmp}/korvan-install-XXXXXX")"
trap 'rm -rf "$dest"' EXIT

DESTDIR="$dest" cmake --install "$build" >/dev/null

# The table's rows: "| `/path` | 0644 | ... |".
expected="$(awk '
  /^### Installed by `cmake --install`/ { on = 1; next }
  on && /^#/ { exit }
  on && /^\| `\// {
    split($0, cell, "|")
    path = cell[2]; mode = cell[3]
    gsub(/[ `]/, "", path); gsub(/ /, "", mode)
    print path, mode
  }' "$readme" | sort)"
if [ -z "$expected" ]; then
  echo "install test: no table of installed files in $readme" >&2
  exit 1
fi
actual="$(cd "$dest" && find . \( -type f -o -type l \) -printf '/%P 0%m\n' | sort)"

if [ "$expected" != "$actual" ]; then
  echo "install test: the installed tree differs from the README's table" >&2
  diff <(echo "$expected") <(echo "$actual") | sed 's/^</  README only:/; s/^>/  installed only:/' >&2 || true
  exit 1
fi
echo "install test: $(echo "$actual" | wc -l) files as the README says"
