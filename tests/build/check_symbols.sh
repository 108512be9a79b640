#!/usr/bin/env bash
# The module exports its module record and nothing else, and the core library
# that the unit tests link needs nothing from httpd.
set -euo pipefail
module="$1"
core="$2"

exported="$(nm -D --defined-only "$module" | awk '$2 ~ /^[A-Z]$/ && $2 != "U" {print $3}' |
            grep -Ev '^(_init|_fini|_edata|_end|__bss_start)$' || true)"
if [[ "$exported" != "velloq_module" ]]; then
  echo "mod_velloq.so must export velloq_module alone; it exports:"
  echo "$exported"
  exit 1
fi

if nm "$core" | grep -E ' U (ap_|ap_hook_)' ; then
  echo "the core library references httpd symbols"
  exit 1
fi
echo "exports: velloq_module; core library free of httpd symbols"
