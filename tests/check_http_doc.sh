#!/usr/bin/env bash
# docs/http-api.md has one entry per route of the route table, in the table's order: its
# "### METHOD /path" headings must be exactly the TOLVAN_ROUTE lines of display/server/routes.inc.
# Every entry says what the route takes, answers and refuses, and its "- Parameters:" text names,
# in order and with their kinds ("name", u64 / u32 / string / path), exactly the parameters that
# the handler reads with getParam and getPathParam (each call on one line), directly or through
# a helper that it calls with (request, response, ...).
#   check_http_doc.sh <source dir>
set -euo pipefail
src=$1
routes="$src/display/server/routes.inc"
doc_file="$src/docs/http-api.md"
table=$(sed -n 's/^TOLVAN_ROUTE("\([A-Z]*\)", *"\([^"]*\)",.*/\1 \2/p' "$routes")
doc=$(sed -n 's/^### \([A-Z]*\) \(\/[^ ]*\)$/\1 \2/p' "$doc_file")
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
     }' "$doc_file"

# What the code reads, one line per route: "METHOD /path: name kind, name kind". A function is
# a line at column 0 with a name and "("; its variables' kinds come from declarations of
# uint64_t, uint32_t and std::string in its lines (a reference parameter included).
code_params=$(awk '
  FILENAME ~ /routes\.inc$/ {
    if (match($0, /^TOLVAN_ROUTE\("[A-Z]+", *"[^"]*", *[A-Za-z_][A-Za-z0-9_]*\)/)) {
      split(substr($0, 14, RLENGTH - 14), f, /", *"|", *|"/)
      order[++n] = f[2] " " f[3]; handler[n] = f[4]
    }
    next
  }
  /^[A-Za-z_][^;=]*[A-Za-z_][A-Za-z0-9_]*\(/ && $0 !~ /^(namespace|using|struct|class|enum|return)[ ]/ {
    match($0, /[A-Za-z_][A-Za-z0-9_]*\(/)
    fn = substr($0, RSTART, RLENGTH - 1); split("", kind)
  }
  fn != "" {
    line = $0
    if (match(line, /^[ \t]*(uint64_t|uint32_t|std::string) [A-Za-z_][A-Za-z0-9_, ]*;/)) {
      decl = substr(line, RSTART, RLENGTH - 1); sub(/^[ \t]*/, "", decl)
      t = decl; sub(/ .*/, "", t); sub(/^[^ ]* /, "", decl)
      cnt = split(decl, names, /, */)
      for (i = 1; i <= cnt; i++) kind[names[i]] = kindOf(t)
    }
    rest = line
    while (match(rest, /(uint64_t|uint32_t|std::string) &[A-Za-z_][A-Za-z0-9_]*/)) {
      d = substr(rest, RSTART, RLENGTH); rest = substr(rest, RSTART + RLENGTH)
      t = d; sub(/ .*/, "", t); sub(/^[^&]*&/, "", d); kind[d] = kindOf(t)
    }
    rest = line
    while (match(rest, /[A-Za-z_][A-Za-z0-9_]*\(request, response(, "[^"]+", [A-Za-z_][A-Za-z0-9_]*)?/)) {
      call = substr(rest, RSTART, RLENGTH); rest = substr(rest, RSTART + RLENGTH)
      callee = call; sub(/\(.*/, "", callee)
      if (callee == "getParam" || callee == "getPathParam") {
        if (split(call, q, /"/) < 3) continue
        var = call; sub(/.*, /, "", var)
        items[fn] = items[fn] " " q[2] ":" (callee == "getPathParam" ? "path" : (var in kind ? kind[var] : "?"))
      } else if (callee != fn)
        items[fn] = items[fn] " @" callee
    }
  }
  function kindOf(t) { return t == "uint64_t" ? "u64" : t == "uint32_t" ? "u32" : "string" }
  function expand(f, depth,   out, k, m, parts) {
    out = ""
    m = split(items[f], parts, / /)
    for (k = 1; k <= m; k++) {
      if (parts[k] == "") continue
      if (substr(parts[k], 1, 1) == "@") {
        if (depth < 4) out = out expand(substr(parts[k], 2), depth + 1)
      } else out = out ", " parts[k]
    }
    return out
  }
  END {
    for (r = 1; r <= n; r++) {
      list = expand(handler[r], 0); sub(/^, /, "", list); gsub(/:/, " ", list)
      print order[r] ": " list
    }
  }' "$routes" "$src"/display/server/*.cpp)

# What the page documents: the "name", kind pairs of each entry's "- Parameters:" text.
doc_params=$(awk '
  /^### / { flush(); entry = substr($0, 5); text = ""; inParams = 0; next }
  /^## / { flush(); entry = ""; next }
  entry != "" && /^- / { inParams = index($0, "- Parameters:") == 1 }
  inParams { text = text " " $0 }
  END { flush() }
  function flush(   list, rest, pair) {
    if (entry == "") return
    list = ""; rest = text
    while (match(rest, /"[A-Za-z]+", (u64|u32|string|path)/)) {
      pair = substr(rest, RSTART, RLENGTH); rest = substr(rest, RSTART + RLENGTH)
      gsub(/"/, "", pair); sub(/,/, "", pair)
      list = list ", " pair
    }
    sub(/^, /, "", list)
    print entry ": " list
  }' "$doc_file")

if [ "$code_params" != "$doc_params" ]; then
  echo "the parameters of docs/http-api.md (right) differ from what the handlers read (left):"
  diff <(echo "$code_params") <(echo "$doc_params") || true
  exit 1
fi
echo "http-api.md: $(wc -l <<<"$table") routes, as in routes.inc, with their handlers' parameters"
