#!/usr/bin/env bash
# The `programs` target, which `make run` builds, needs the bundle's two programs (signed), its
# information property list and the simulated machine's tools, and nothing of a test or a benchmark.
# Read from the commands ninja would run to build it from nothing, so it holds on a fresh clone too.
set -uo pipefail
build=$1
commands=$(ninja -C "$build" -t commands programs) || { echo "no programs target in $build"; exit 1; }
everything=$(ninja -C "$build" -t commands all)
failed=0
fail() { echo "$*"; failed=1; }

outputs() { grep -oE ' -o [^ ]+' | sed 's/^ -o //' | sort -u; }
built=$(outputs <<<"$commands")
for program in Zavrino.app/Contents/MacOS/Zavrino Zavrino.app/Contents/MacOS/ZavrinoLidHelper \
  tools/zavrino-machine tools/zavrino-launchd tools/zavrino-pmset; do
  grep -qxF "$program" <<<"$built" || fail "programs does not build $program"
done
for identifier in com.quillmarsh.zavrino com.quillmarsh.zavrino.lid-helper; do
  grep -qE "zavrino-codesign\"? sign [^ ]+ \"?$identifier\"? " <<<"$commands" ||
    fail "programs does not sign the program of $identifier"
done
grep -q 'Contents/Info.plist' <<<"$commands" || fail "programs does not write the bundle's Info.plist"

# Test programs, their objects and support library all lie under tests/; the benchmarks under bench/.
grep -qE '^tests/' <<<"$(outputs <<<"$everything")" || fail "the whole build has no test output: the check sees nothing"
stray=$(grep -E '^(tests|bench)/' <<<"$built")
[ -z "$stray" ] || fail "programs builds what only tests need:"$'\n'"$stray"
grep -qE 'gtest|gmock|benchmark' <<<"$commands" && fail "programs links a test framework"
exit $failed
