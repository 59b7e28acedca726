#!/usr/bin/env bash
# README.md against the tree it describes: the two commands of its "Install and play" section are
# executable scripts and the test one is what .ci/run calls; its options table names exactly the
# options the game reads from its command line (the lookups in client/app/*.cpp); every option it
# gives veltrock-relay is in the usage the relay prints for --help.
# usage: readme_test.sh <source root> <veltrock-relay program>
set -euo pipefail
export LC_ALL=C
[[ $# -eq 2 ]] || { echo "usage: readme_test.sh <source root> <veltrock-relay program>" >&2; exit 2; }
root=$1 relay=$2
readme="$root/README.md"
[[ -f "$readme" ]] || { echo "readme_test: no README.md in $root" >&2; exit 2; }
[[ -x "$relay" ]] || { echo "readme_test: no program at $relay" >&2; exit 2; }

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The lines of one "## " section, headings excluded.
section() { awk -v h="## $1" '$0 == h {on = 1; next} /^## / {on = 0} on' "$readme"; }

# The code lines of a section: those inside ``` fences.
code_lines() { section "$1" | awk '/^```/ {on = !on; next} on'; }

check_commands() {
    local commands=() line
    while IFS= read -r line; do [[ -n "$line" ]] && commands+=("$line"); done < <(code_lines "Install and play")
    [[ ${#commands[@]} -eq 2 ]] || fail "\"Install and play\" holds ${#commands[@]} commands, not 2"
    for line in "${commands[@]}"; do
        local script=${line%% *}
        [[ -x "$root/$script" ]] || fail "the README's command '$line': no executable $script"
    done
    grep -qxF "${commands[1]:-}" "$root/.ci/run" ||
        fail "the README's second command '${commands[1]:-}' is not a line of .ci/run"
}

# Every "--word" in the first column of the options table.
documented_options() { section "Options" | grep -oE '^\| `--[a-z0-9-]+`' | grep -oE -- '--[a-z0-9-]+' | sort -u; }

# Every option word the game looks up in its arguments.
program_options() {
    grep -ohE '(has_flag|option_value)\(args, "--[a-z0-9-]+"\)' "$root"/client/app/*.cpp |
        grep -oE -- '--[a-z0-9-]+' | sort -u
}

check_options() {
    local documented program
    documented=$(documented_options)
    program=$(program_options)
    [[ -n "$documented" ]] || fail "the README's \"Options\" section has no table of options"
    [[ -n "$program" ]] || fail "no option lookups found in client/app/*.cpp"
    local word
    for word in $(comm -23 <(echo "$documented") <(echo "$program")); do
        fail "the README's option $word is not one the game reads"
    done
    for word in $(comm -13 <(echo "$documented") <(echo "$program")); do
        fail "the game reads $word, which the README's options table leaves out"
    done
}

# The code lines (inside ``` fences) of the README and docs/ that run veltrock-relay.
relay_commands() {
    awk '/^```/ {on = !on; next} on' "$readme" "$root"/docs/*.md | grep 'veltrock-relay ' || true
}

check_relay_options() {
    local usage word
    usage=$("$relay" --help) || fail "veltrock-relay --help failed"
    [[ -n "$(relay_commands)" ]] || fail "no veltrock-relay command in README.md or docs/"
    for word in $(relay_commands | grep -oE -- '--[a-z0-9-]+' | grep -vx -- --help | sort -u); do
        grep -qF -- "$word" <<<"$usage" || fail "veltrock-relay $word: not in the relay's --help"
    done
}

check_commands
check_options
check_relay_options
exit $((failures > 0))
