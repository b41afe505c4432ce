#!/usr/bin/env bash
# docs/http-api.md has one entry per route of the route table, in the table's order: its
# "### METHOD /path" headings must be exactly the TOLVAN_ROUTE lines of display/server/routes.inc.
# Every entry says what the route takes, answers and refuses.
#   check_http_doc.sh <source dir>
set -euo pipefail
src=$1
table=$(sed -n 's/^TOLVAN_ROUTE("\([A-Z]*\)", *"\([^"]*\)",.*/\1 \2/p' "$src/display/server/routes.inc")
doc=$(sed -n 's/^### \([A-Z]*\) \(\/[^ ]*\)$/\1 \2/p' "$src/docs/http-api.md")
[ -n "$table" ] || { echo "no route found in routes.inc"; exit 1; }
if [ "$table" != "$doc" ]; then
  echo "docs/http-api.md and display/server/routes.inc list different routes:"
  diff <(echo "$table") <(echo "$doc") || true
  exit 1
fi
# Each entry, from its heading to the next, names its parameters, its reply and its errors.
awk '/^### / { if (entry) check(); entry = $0; body = ""; next }
     /^## / { if (entry) check(); entry = ""; next }
     { body = body "\n" $0 }
     END { if (entry) check(); exit bad }
     function check() {
       for (i = 1; i <= 3; i++) {
         word = i == 1 ? "- Parameters:" : i == 2 ? "- Reply:" : "- Errors"
         if (index(body, word) == 0) { print entry ": no \"" word "\" line"; bad = 1 }
       }
     }' "$src/docs/http-api.md"
echo "http-api.md: $(wc -l <<<"$table") routes, as in routes.inc"
