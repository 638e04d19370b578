#!/usr/bin/env bash
# Fills in a template of the repository (web/nginx.conf.in, testing/broker.conf.in):
#   scripts/render_template.sh TEMPLATE OUT NAME=VALUE...
# replaces every @NAME@ with VALUE, byte for byte, and writes the result to OUT
# ("-" for standard output). Fails, writing nothing, when a placeholder is left
# unfilled or a NAME is not in the template, so a renamed placeholder cannot
# slip through to nginx or the broker.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 TEMPLATE OUT NAME=VALUE..." >&2
  exit 2
fi
template="$1" out="$2"
shift 2
# read -d '' keeps trailing newlines, which $(cat) would drop.
text=""
IFS= read -r -d '' text <"$template" || true

for pair in "$@"; do
  name="${pair%%=*}" value="${pair#*=}"
  if [[ "$pair" != *=* || ! "$name" =~ ^[A-Z_]+$ ]]; then
    echo "$0: not NAME=VALUE: $pair" >&2
    exit 2
  fi
  if [[ "$text" != *"@$name@"* ]]; then
    echo "$0: $template has no @$name@" >&2
    exit 1
  fi
  # The quoted replacement keeps "&" and "\" in values literal.
  text="${text//"@$name@"/"$value"}"
done

if [[ "$text" =~ @[A-Z_]+@ ]]; then
  echo "$0: $template: ${BASH_REMATCH[0]} not filled in" >&2
  exit 1
fi
if [ "$out" = - ]; then
  printf '%s' "$text"
else
  printf '%s' "$text" >"$out"
fi
