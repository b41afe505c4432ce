#!/usr/bin/env bash
# Runs AArch64 test executables natively in a qemu-system-aarch64 VM.
#
# qemu-user has no ptrace, so tests of the forking modes cannot run under it. This boots Debian's
# arm64 cloud kernel (unpacked by tools/install-deps.sh) straight into an initramfs made for this
# run: busybox, the given files at their own absolute paths (so paths compiled into a test, such as
# the e2e program folder or a RUNPATH, hold inside the VM too), the shared libraries they need, and
# an /init that runs each test in turn and powers off. Inside the VM everything runs natively, so
# TOLVAN_E2E_EMULATOR is set empty there.
#
# usage: run-aarch64.sh [--vm-dir DIR] [--work-dir DIR] [--timeout SECONDS] [--file PATH]...
#                       --run EXE [ARG...] [--run EXE [ARG...]]...
#   --file PATH   a file, or a folder with everything under it, to copy into the VM
#   --run EXE ... a test to run in the VM (EXE is copied too); its arguments run up to the next
#                 --run, --file, --timeout, --vm-dir or --work-dir
#   --timeout     seconds for the whole VM run, boot included (default 150)
#   --vm-dir      where install-deps.sh put vmlinuz and busybox (default .deps/vm of this repo)
#   --work-dir    where the run's initramfs is made and removed again (default $TMPDIR or /tmp);
#                 TOLVAN_VM_KEEP=1 in the environment keeps it
# Exits non-zero when a test fails, or when the VM does not boot, crashes or times out.
set -euo pipefail

script_dir=$(cd "$(dirname "$0")" && pwd)
vm_dir="$script_dir/../../.deps/vm"
work_dir="${TMPDIR:-/tmp}"
timeout_s=150
files=()
tests=()   # each a shell command line for the VM's /init

is_option() { case "$1" in --run|--file|--timeout|--vm-dir|--work-dir) return 0 ;; esac; return 1; }
die() { echo "run-aarch64: $*" >&2; exit 2; }

while [ $# -gt 0 ]; do
  case "$1" in
    --vm-dir) vm_dir=$2; shift 2 ;;
    --work-dir) work_dir=$2; shift 2 ;;
    --timeout) timeout_s=$2; shift 2 ;;
    --file) files+=("$2"); shift 2 ;;
    --run)
      [ $# -ge 2 ] || die "--run needs an executable"
      exe=$(realpath -s "$2"); files+=("$exe"); shift 2
      cmd=$(printf '%q' "$exe")
      while [ $# -gt 0 ] && ! is_option "$1"; do cmd+=" $(printf '%q' "$1")"; shift; done
      tests+=("$cmd") ;;
    *) die "unknown argument '$1' (see the usage at the top of $0)" ;;
  esac
done
[ ${#tests[@]} -gt 0 ] || die "nothing to run: give at least one --run"
[ -f "$vm_dir/.complete" ] || die "no VM kernel in $vm_dir: run tools/install-deps.sh"
command -v qemu-system-aarch64 >/dev/null || die "qemu-system-aarch64 missing: run tools/install-deps.sh"

mkdir -p "$work_dir"
run_dir=$(mktemp -d "$work_dir/vm-run.XXXXXX")
trap 'rm -rf "$run_dir"' EXIT
[ -z "${TOLVAN_VM_KEEP:-}" ] || trap 'echo "run-aarch64: kept $run_dir"' EXIT
root="$run_dir/root"
mkdir -p "$root"/{bin,usr/lib,proc,sys,dev,tmp}
ln -s usr/lib "$root/lib"   # the merged /usr of Debian, which the loader path /lib/... relies on
cp "$vm_dir/busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"

readelf=aarch64-linux-gnu-readelf
declare -A added

# Copies SRC to DEST inside the VM and, for an ELF file, brings in its loader and libraries.
add() {
  local src=$1 dest=$2
  [ -z "${added[$dest]:-}" ] || return 0
  added[$dest]=1
  mkdir -p "$root$(dirname "$dest")"
  cp -L --preserve=mode "$src" "$root$dest"
  [ "$(head -c 4 "$src" | od -An -c | tr -d ' ')" = '177ELF' ] || return 0
  local interp
  interp=$("$readelf" -lW "$src" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
  [ -z "$interp" ] || add "$interp" "$interp"
  local dynamic needed dirs=() d lib found
  dynamic=$("$readelf" -dW "$src")
  for d in $(sed -n 's/.*(\(RUNPATH\|RPATH\)).*: \[\(.*\)\]$/\2/p' <<<"$dynamic" | tr ':' ' '); do
    dirs+=("${d//\$ORIGIN/$(dirname "$src")}")
  done
  dirs+=(/lib/aarch64-linux-gnu /usr/lib/aarch64-linux-gnu)
  for lib in $(sed -n 's/.*(NEEDED).*: \[\(.*\)\]$/\1/p' <<<"$dynamic"); do
    found=
    for d in "${dirs[@]}"; do
      if [ -e "$d/$lib" ]; then found="$d/$lib"; break; fi
    done
    [ -n "$found" ] || die "$src needs $lib, which is in none of: ${dirs[*]}"
    add "$found" "$found"
  done
}

for f in "${files[@]}"; do
  f=$(realpath -s "$f")
  if [ -d "$f" ]; then
    while IFS= read -r -d '' g; do add "$g" "$g"; done < <(find "$f" -type f -print0)
  elif [ -f "$f" ]; then
    add "$f" "$f"
  else
    die "no such file: $f"
  fi
done

# The markers carry the test's number; the host side reads them back from the console.
{
  cat <<'EOF'
#!/bin/sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/shm && mount -t tmpfs tmpfs /dev/shm
# No network card, but loopback for tests that talk to a server of their own.
ip link set lo up
export HOME=/tmp TMPDIR=/tmp GTEST_COLOR=no TOLVAN_E2E_EMULATOR=
failed=0
EOF
  for i in "${!tests[@]}"; do
    printf 'echo "@@tolvan-vm begin %d"\n' "$i"
    printf '(cd /tmp && %s) </dev/null 2>&1\n' "${tests[$i]}"
    printf 's=$?; [ $s = 0 ] || failed=$((failed + 1)); echo "@@tolvan-vm status %d $s"\n' "$i"
  done
  cat <<'EOF'
echo "@@tolvan-vm done $failed"
# The console drains by interrupts; give its last lines time to leave before the power goes.
sleep 0.2
poweroff -f
EOF
} > "$root/init"
chmod +x "$root/init"

(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) > "$run_dir/initramfs.cpio"

# -no-reboot turns a kernel panic (panic=-1 reboots at once) into qemu exiting; -nic none keeps qemu
# from looking for a network boot ROM.
log="$run_dir/console.log"
start=$(date +%s%N)
set +e
timeout --kill-after=5 "$timeout_s" qemu-system-aarch64 -M virt -cpu cortex-a72 -smp 2 -m 1G \
  -nographic -nic none -no-reboot -kernel "$vm_dir/vmlinuz" -initrd "$run_dir/initramfs.cpio" \
  -append "console=ttyAMA0 rdinit=/init panic=-1 quiet" </dev/null 2>&1 | tr -d '\r' > "$log"
qemu_status=${PIPESTATUS[0]}
set -e
elapsed_ms=$((($(date +%s%N) - start) / 1000000))

# The test output as the VM printed it, less the boot messages before the first test.
if grep -q '^@@tolvan-vm begin' "$log"; then
  sed -n '/^@@tolvan-vm begin/,$p' "$log"
else
  cat "$log"
fi

failures=0
for i in "${!tests[@]}"; do
  status=$(sed -n "s/^@@tolvan-vm status $i \([0-9]*\)$/\1/p" "$log")
  if [ "$status" != 0 ]; then
    failures=$((failures + 1))
    echo "run-aarch64: FAILED (${status:-no exit status}): ${tests[$i]}"
  fi
done
if ! grep -q '^@@tolvan-vm done' "$log"; then
  if [ "$qemu_status" = 124 ] || [ "$qemu_status" = 137 ]; then
    echo "run-aarch64: the VM timed out after ${timeout_s} s"
  else
    echo "run-aarch64: the VM stopped before the tests finished (qemu status $qemu_status)"
  fi
  exit 1
fi
echo "run-aarch64: ${#tests[@]} test executable(s) in the VM, $failures failed, $((elapsed_ms / 1000)).$(printf %03d $((elapsed_ms % 1000))) s"
[ "$failures" = 0 ]
