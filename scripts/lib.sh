# shellcheck shell=bash
# What the project's scripts share, sourced by each after it sets `me`, the
# name its messages start with: messages and failure, the tools a step needs
# and their install, one lock idiom, the cache, the Debian releases, the
# machine's apt sources and the armhf packages.
#
# Each script keeps what is its own; nothing here runs on being sourced but
# the setting of root and cache.
: "${me:?scripts/lib.sh: set me, the name messages start with, before sourcing it}"
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Kernels, images and downloads kept between runs and shared by every
# checkout of the machine; each writer in it takes a lock.
# shellcheck disable=SC2034  # read by the scripts that source this one
cache=${ZIDIZ_BOARD_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/zidiz-board}

say() { echo "$me: $*" >&2; }
die() { say "$*"; exit 1; }

# need WHAT:PACKAGE...: each WHAT, a command or an absolute path (a glob
# allowed), must be there; the packages of those missing are installed with
# apt-get when run as root, and named otherwise.
need() {
    local req what pkg missing=() log
    for req; do
        what=${req%%:*} pkg=${req#*:}
        if [[ $what == /* ]]; then compgen -G "$what" >/dev/null && continue; else command -v "$what" >/dev/null && continue; fi
        [[ " ${missing[*]} " == *" $pkg "* ]] || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    [ "$(id -u)" -eq 0 ] || die "missing packages: ${missing[*]} (install them, or run as root)"
    say "installing ${missing[*]}"
    log=$(mktemp)
    if ! { DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
        tail -20 "$log" >&2
        rm -f "$log"
        die "could not install: ${missing[*]}"
    fi
    rm -f "$log"
}

# locked [-s] FILE [COMMAND...]: COMMAND holding FILE's lock, taken by one
# run at a time, or with -s shared by any number that only read; its status.
# The lock goes with the descriptor, at the end or when the script exits;
# without COMMAND it is held until this shell exits. COMMAND runs in this
# shell, so what it sets stays set.
locked() {
    local mode=-x fd status=0 file
    [ "$1" != -s ] || { mode=-s; shift; }
    file=$1
    shift
    mkdir -p "$(dirname "$file")"
    exec {fd}>"$file"
    flock "$mode" "$fd"
    [ $# -gt 0 ] || return 0
    "$@" || status=$?
    exec {fd}>&-
    return $status
}

# bash_completion_loader [--if-there] ROOT: the shell code that loads the
# bash-completion unpacked under the root directory ROOT (empty: the
# system's) as the system it comes from loads it: from 2.12 on, its
# deprecated functions are in the bash_completion.d of the same root. With
# --if-there, the code loads it only where it is installed.
bash_completion_loader() {
    local if_there=
    [ "$1" != --if-there ] || { if_there=1; shift; }
    local bc=$1/usr/share/bash-completion/bash_completion
    [ -z "$if_there" ] || printf '[ ! -f %q ] || ' "$bc"
    printf '{ BASH_COMPLETION_COMPAT_DIR=%q; . %q; }\n' "$1/etc/bash_completion.d" "$bc"
}

# The Debian releases and the archive suites the scripts use, from
# board/releases: release_suites USE prints, one a line, the suites whose
# row names USE.
release_suites() { awk -v use="$1" '!/^#/ && NF { for (i = 4; i <= NF; i++) if ($i == use) print $1 }' "$root/board/releases"; }
# release_field SUITE COLUMN: the suite's VERSION (2) or EXTRA packages (3).
release_field() { awk -v s="$1" -v c="$2" '!/^#/ && $1 == s { print $c; f = 1 } END { exit !f }' "$root/board/releases"; }

# apt_source PATTERN: the first deb URI of the machine's apt sources with a
# suite matching the awk pattern, from the deb822 .sources files or the
# one-line lists, without its trailing slash.
apt_source() {
    local pattern=$1 f
    {
        for f in /etc/apt/sources.list.d/*.sources; do
            [ -f "$f" ] || continue
            awk -v pat="$pattern" '
                BEGIN { RS = ""; FS = "\n" }
                {
                    deb = 0; ok = 0; off = 0; uri = ""
                    for (i = 1; i <= NF; i++) {
                        l = $i
                        if (l ~ /^#/) continue
                        if (l ~ /^Types:/ && l ~ /[ \t]deb([ \t]|$)/) deb = 1
                        if (l ~ /^Enabled:[ \t]*no/) off = 1
                        if (l ~ /^URIs:/) { split(l, u, /[ \t]+/); uri = u[2] }
                        if (l ~ /^Suites:/) { n = split(l, s, /[ \t]+/); for (j = 2; j <= n; j++) if (s[j] ~ pat) ok = 1 }
                    }
                    if (deb && ok && !off && uri != "") print uri
                }' "$f"
        done
        { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } |
            sed -e 's/#.*//' -e 's/\[[^]]*\]//' |
            awk -v pat="$pattern" '$1 == "deb" && $3 ~ pat { print $2 }'
    } | head -1 | sed 's|/*$||'
}

# built PRESET: the preset configured if need be and built, one build in
# build/PRESET at a time; dies when it fails.
built() { locked "$root/build/$1.lock" build_preset "$1" || die "the $1 build failed"; }
build_preset() {
    local log status=0
    log=$(mktemp)
    (cd "$root" && { [ -f "build/$1/build.ninja" ] || cmake --preset "$1"; } && cmake --build --preset "$1") \
        >"$log" 2>&1 || status=$?
    [ $status = 0 ] || tail -20 "$log" >&2
    rm -f "$log"
    return $status
}

# packages PRESET: the preset built and its packages made by cpack into
# build/PRESET/packages, printing that folder. They are made again only when
# a file of the checkout or of the build is newer than they are, so that the
# legs of one run share them; each new one replaces its old self in one
# step, under a reader.
packages() {
    locked "$root/build/$1.lock" make_packages "$1" || die "the $1 package did not build"
    echo "$root/build/$1/packages"
}
make_packages() {
    local build=$root/build/$1 dir=$root/build/$1/packages log deb
    build_preset "$1" || return 1
    # ZIDIZ_REPACK=1 packs anew whatever the stamp says: a test that makes
    # cpack fail can't have its stale stamp replaced by another leg's pack
    # between its removal and its own call.
    if [ "${ZIDIZ_REPACK:-0}" != 1 ] && [ -f "$dir/stamp" ] && [ -z "$(cd "$root" && find . \( -path ./.git -o -path ./build \) -prune -o \
        -newer "$dir/stamp" -type f -print -quit)" ] &&
        [ -z "$(find "$build" -path "$dir" -prune -o -newer "$dir/stamp" -type f \
            ! -name '.ninja_*' -print -quit)" ]; then
        return 0
    fi
    rm -rf "$dir.new"
    log=$(mktemp)
    if ! cpack --config "$build/CPackConfig.cmake" -B "$dir.new" >"$log" 2>&1; then
        tail -20 "$log" >&2
        rm -rf "$log" "$dir.new"
        return 1
    fi
    rm -f "$log"
    mkdir -p "$dir"
    for deb in "$dir.new"/*.deb; do mv "$deb" "$dir/"; done
    rm -rf "$dir.new"
    touch "$dir/stamp"
}
armhf_packages() { packages armhf; }

# tool_bin TOOL: where a guest has that zidiz (board/targets' TOOL column).
tool_bin() {
    case $1 in
    package) echo /usr/bin/zidiz ;;
    static) echo /usr/local/bin/zidiz-static ;;
    arm64) echo /usr/local/bin/zidiz-arm64 ;;
    zidizd-arm64) echo /usr/local/sbin/zidizd-arm64 ;;
    *) die "no zidiz '$1' (package, static, arm64 or zidizd-arm64)" ;;
    esac
}

# tool_files TOOL DIR: what a guest, whose system is armhf, lacks for that
# zidiz, put in DIR as in the guest's root: for arm64, the arm64 packages'
# zidiz and zidizd with the loader and C library they run with, which go
# where arm64's loader looks and armhf's never does. The other zidiz are in
# every guest.
tool_files() {
    local dir=$2 sysroot=/usr/aarch64-linux-gnu pkg
    [ "$1" = arm64 ] || return 0
    need "$sysroot/lib/libc.so.6:libc6-arm64-cross" aarch64-linux-gnu-g++:g++-aarch64-linux-gnu
    mkdir -p "$dir/tmp-deb" "$dir/usr/local/bin" "$dir/usr/local/sbin" "$dir/lib/aarch64-linux-gnu"
    pkg=$(packages arm64) || exit 1
    dpkg-deb -x "$(compgen -G "$pkg/zidiz_*_arm64.deb" | tail -1)" "$dir/tmp-deb" ||
        die "no arm64 zidiz package"
    dpkg-deb -x "$(compgen -G "$pkg/zidizd_*_arm64.deb" | tail -1)" "$dir/tmp-deb" ||
        die "no arm64 zidizd package"
    mv "$dir/tmp-deb/usr/bin/zidiz" "$dir$(tool_bin arm64)"
    mv "$dir/tmp-deb/usr/sbin/zidizd" "$dir$(tool_bin zidizd-arm64)"
    rm -rf "$dir/tmp-deb"
    cp -L "$sysroot/lib/ld-linux-aarch64.so.1" "$dir/lib/"
    cp -L "$sysroot/lib/libc.so.6" "$dir/lib/aarch64-linux-gnu/"
}

# The emulated targets, from board/targets. target_field NAME COLUMN: the
# target's COLUMN, named as in the table's header; fails for a target or a
# column the table lacks.
target_field() {
    awk -v t="$1" -v c="$2" '
        /^# NAME / { for (i = 2; i <= NF; i++) col[$i] = i - 1 }
        !/^#/ && $1 == t && (c in col) { print $(col[c]); found = 1 }
        END { exit !found }' "$root/board/targets"
}
# targets_with SUITE: the targets that run SUITE, one a line.
targets_with() {
    awk -v s="$1" '!/^#/ && NF { n = split($NF, x, ","); for (i = 1; i <= n; i++) if (x[i] == s) print $1 }' "$root/board/targets"
}
# target_kernel NAME: sets kernel_kind to the target's kernel (ours,
# ours-debug or debian) and, for a release's own, kernel_suite and
# kernel_arch: debian:SUITE is the release's armhf armmp kernel,
# debian:SUITE/arm64 its arm64 one, under which the guest's armhf system
# runs through the kernel's 32-bit entry. kernel_cmd is
# scripts/debian-kernel for that kernel's architecture.
# shellcheck disable=SC2034  # read by the scripts that source this one
target_kernel() {
    local kernel
    kernel=$(target_field "$1" KERNEL) || die "no target '$1' in board/targets"
    kernel_kind=$kernel kernel_suite='' kernel_arch=armhf
    case $kernel in
    ours | ours-debug) ;;
    debian:*/*) kernel_kind=debian kernel_suite=${kernel#debian:} kernel_arch=${kernel#*/} kernel_suite=${kernel_suite%/*} ;;
    debian:*) kernel_kind=debian kernel_suite=${kernel#debian:} ;;
    *) die "$1: no kernel '$kernel'" ;;
    esac
    kernel_cmd=("$root/scripts/debian-kernel" --arch "$kernel_arch")
}

# target_qemu NAME: sets qemu_bin, qemu_machine and qemu_opts (CPU, memory,
# processors, no network) to the target's.
# shellcheck disable=SC2034  # read by the scripts that source this one
target_qemu() {
    local cpu mem smp
    qemu_bin=$(target_field "$1" QEMU) || die "no target '$1' in board/targets"
    qemu_machine=$(target_field "$1" MACHINE)
    cpu=$(target_field "$1" CPU) mem=$(target_field "$1" MEM) smp=$(target_field "$1" SMP)
    qemu_opts=()
    [ "$cpu" = - ] || qemu_opts+=(-cpu "$cpu")
    [ "$mem" = - ] || qemu_opts+=(-m "$mem")
    [ "$smp" = - ] || qemu_opts+=(-smp "$smp")
    [ "$qemu_machine" != virt ] || qemu_opts+=(-nic none)
}
