#!/usr/bin/env bash
# The modder's round for a game update, with the real program on a
# generated game file (bench/make_packed.py):
#
#   decls d old.decls mytree mymod      the mod: what the modder's tree changed
#   decls u new.decls newtree           the new version of the game
#   decls a mymod newtree               the mod carried onto it
#   decls p new-modded.decls newtree    packed, once no conflict is left
#
# The new version changes one entry the mod changed far from the mod's
# lines (a clean merge), one on the mod's own line (a conflict), and one the
# mod did not touch; the mod also adds an entry and removes one. Checked:
# each entry's bytes, _conflicts.txt, p's refusal while it is there, the
# same mod onto the packed file (not written while a conflict is left; a
# clean mod written as p writes it), and a second apply changing nothing.
#
# Usage: tools/mod_round.sh DECLS
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
decls=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

failures=0
pass() { echo "ok: $*"; }
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
# run STATUS ARGS...: runs decls, and fails the round unless it ends with
# STATUS (the POSIX exit status); its output goes to out.txt and err.txt.
run() {
  local want=$1 status=0
  shift
  "$decls" "$@" > out.txt 2> err.txt || status=$?
  if [ "$status" = "$want" ]; then
    pass "decls $* ended with $status"
  else
    fail "decls $* ended with $status, not $want"
    cat out.txt err.txt
  fi
}
# edit FILE LINE TEXT: line LINE (from 1) of FILE becomes TEXT; LINE 0 adds
# TEXT as a new last line.
edit() {
  python3 - "$@" <<'EOF'
import sys
path, line, text = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with open(path, "rb") as f:
    lines = f.read().split(b"\n")
if line == 0:
    lines.insert(len(lines) - 1 if lines[-1] == b"" else len(lines),
                 text.encode())
else:
    lines[line - 1] = text.encode()
with open(path, "wb") as f:
    f.write(b"\n".join(lines))
EOF
}
same() { cmp -s "$1" "$2"; }
# at TREE PATH: the entry file of PATH's entry number in PATH's block
# directory of TREE: an entry's file takes the length of its contents in a
# tree that unpack wrote, so another version may name it otherwise.
at() {
  local dir number
  dir=$(dirname "$2")
  number=$(basename "$2" | cut -d_ -f1)
  ls "$1/$dir/${number}_"*.txt 2>/dev/null | head -n 1
}

python3 "$root/bench/make_packed.py" 3000 old.decls 7 > /dev/null
run 1 u old.decls oldtree
run 1 u old.decls mytree
# Entries of at least four lines, far apart in the file.
mapfile -t entries < <(cd mytree && find . -name '[0-9-]*_*.txt' -size +300c |
                       LC_ALL=C sort | sed -n '10p;100p;200p;300p;400p' |
                       sed 's|^\./||')
[ "${#entries[@]}" = 5 ] || { echo "FAILED: the game file has too few entries"; exit 1; }
far=${entries[0]} near=${entries[1]} kept=${entries[2]} gone=${entries[3]}
untouched=${entries[4]}

# The modder's edits: the first line of "far" and of "near", a line added
# to "kept", "gone" removed, and a new entry beside "kept".
edit "mytree/$far" 1 "mod-far"
edit "mytree/$near" 1 "mod-near"
edit "mytree/$kept" 0 "mod-added-line"
rm "mytree/$gone"
added="$(dirname "$kept")/999999_00000000.txt"
printf 'a new entry of the mod\n' > "mytree/$added"

# The game's new version: the last line of "far" (far from the mod's line),
# the first line of "near" otherwise than the mod, and "untouched".
run 1 u old.decls newsrc
edit "newsrc/$far" 3 "game-far"
edit "newsrc/$near" 1 "game-near"
edit "newsrc/$untouched" 1 "game-untouched"
run 1 p new.decls newsrc

run 8 d old.decls mytree mymod
if [ -f mymod/_mod.txt ] && [ -f mymod/_identity.txt ] &&
   grep -qF "M	$far" mymod/_mod.txt && grep -qF "D	$gone" mymod/_mod.txt &&
   grep -qF "A	$added" mymod/_mod.txt && same "mymod/$near" "mytree/$near" &&
   same "mymod/_base/$near" "oldtree/$near" &&
   same "mymod/_base/$gone" "oldtree/$gone"; then
  pass "the mod folder holds the changed, added and removed entries"
else
  fail "the mod folder"
  ls -R mymod | head -40
fi

run 1 u new.decls newtree
run 9 a mymod newtree
# far: both changes; kept: the mod's version; untouched: the game's; near:
# both sides bracketed; gone: removed; added: there.
expected_far=$(sed '1s/.*/mod-far/' "$(at newsrc "$far")")
near_new=$(at newtree "$near")
if [ "$(cat "$(at newtree "$far")")" = "$expected_far" ] &&
   same "$(at newtree "$kept")" "mytree/$kept" &&
   same "$(at newtree "$untouched")" "$(at newsrc "$untouched")" &&
   [ -z "$(at newtree "$gone")" ] && [ -n "$(at newtree "$added")" ] &&
   grep -qx '<<<<<<< mod' "$near_new" && grep -qx 'mod-near' "$near_new" &&
   grep -qx 'game-near' "$near_new" && grep -qx '>>>>>>> game' "$near_new"; then
  pass "a clean merge, a conflict with its markers, the mod's and the game's entries"
else
  fail "the entries after the apply"
fi
if [ -f newtree/_conflicts.txt ] &&
   grep -qF "${near_new#newtree/}" newtree/_conflicts.txt &&
   [ "$(wc -l < newtree/_conflicts.txt)" = 1 ]; then
  pass "_conflicts.txt names the one conflicted entry"
else
  fail "_conflicts.txt"
  cat newtree/_conflicts.txt || true
fi

run 9 p new-modded.decls newtree
[ ! -e new-modded.decls ] && pass "p writes nothing while _conflicts.txt is there" ||
  fail "p wrote a file over conflicts"

# The same mod onto the packed file: not written while a conflict is left.
cp new.decls player.decls
run 9 a mymod player.decls
same player.decls new.decls && pass "a packed file with a conflict is left as it was" ||
  fail "the packed file was changed over a conflict"

# Resolved by hand: the mod's line wins; then packing goes through.
cp "mytree/$near" "$near_new"
rm newtree/_conflicts.txt
run 1 p new-modded.decls newtree
run 1 u new-modded.decls check
same "$(at check "$kept")" "mytree/$kept" &&
  same "$(at check "$untouched")" "$(at newsrc "$untouched")" &&
  same "$(at check "$near")" "mytree/$near" &&
  pass "the packed file holds the carried mod" || fail "the packed file's entries"

# A second apply onto the tree it was carried to changes nothing.
snapshot() { (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum); }
before=$(snapshot newtree)
status=0
"$decls" a mymod newtree > out.txt 2> err.txt || status=$?
after=$(snapshot newtree)
if [ "$before" = "$after" ] && { [ "$status" = 1 ] || [ "$status" = 9 ]; }; then
  pass "a second apply leaves the tree as it was (status $status)"
else
  fail "a second apply changed the tree (status $status)"
fi

# A mod without the conflicting entry onto the packed file: written as p
# writes it.
rm -rf clean && cp -r mytree clean && cp "oldtree/$near" "clean/$near"
run 8 d old.decls clean cleanmod
cp new.decls player2.decls
run 1 a cleanmod player2.decls
run 1 u player2.decls check2
[ "$(cat "$(at check2 "$far")")" = "$expected_far" ] &&
  same "$(at check2 "$kept")" "mytree/$kept" &&
  same "$(at check2 "$near")" "$(at newsrc "$near")" &&
  [ -z "$(at check2 "$gone")" ] && pass "a clean mod onto a packed file" ||
  fail "the clean mod onto the packed file"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) of the modder's round failed"
  exit 1
fi
echo "the modder's round for a game update passed"
