#!/usr/bin/env bash
# The library must export its own names only: every defined dynamic symbol is a "tolvan." or
# "tolvan_" name, and no dependency's symbol (LLVM, the C++ run-time) leaks into recorded programs.
set -euo pipefail
lib=$1
syms=$(nm -D --defined-only "$lib" | awk '{print $3}')
bad=$(printf '%s\n' "$syms" | grep -v -E '^(tolvan\.|tolvan_)' || true)
if [ -n "$bad" ]; then
  echo "unexpected exports:"; echo "$bad"; exit 1
fi
printf '%s\n' "$syms" | grep -q '^tolvan.runtimeState$' || { echo "tolvan.runtimeState missing"; exit 1; }
echo "exports: $(printf '%s\n' "$syms" | wc -l) tolvan names"
