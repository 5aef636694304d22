#!/usr/bin/env bash
# Runs rename-parameters.py on a small tree of its own and checks what it changed and what it left alone.
set -euo pipefail
tool="$(cd "$(dirname "$0")" && pwd)/rename-parameters.py"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src" "$work/build"
cat > "$work/src/Box.h" <<'CPP'
#pragma once
#include <string>
#define TWICE(x) ((x) + (x))
struct TBox {
    int count_ = 0;
    int count() const { return count_; }
    int Count = 0;
    // The area of Width by Height.
    int Size(int Width, int Height) const;
    void Name(const std::string& Text, int Count);
    int Scaled(int Factor) const { return TWICE(Factor) * count_; }
};
int Clash(int Total);
CPP
cat > "$work/src/Box.cpp" <<'CPP'
#include "Box.h"
int TBox::Size(int Width, int Height) const {
    auto area = [Width](int h) { return Width * h; };
    return area(Height) + Count;
}
void TBox::Name(const std::string& Text, int Count) { count_ = Count + static_cast<int>(Text.size()); }
int Clash(int Total) {
    int total = 1;
    return Total + total;
}
CPP
printf '[{"directory": "%s", "file": "src/Box.cpp", "command": "c++ -std=c++20 -I%s/src -c src/Box.cpp -o Box.o"}]\n' \
    "$work" "$work" > "$work/build/compile_commands.json"
run() { /usr/bin/python3 "$tool" --build "$work/build" --under "$work/src"; }
fail() { echo "FAIL: $*"; exit 1; }
first="$(run)"
grep -q 'int Size(int width, int height) const;' "$work/src/Box.h" || fail "declaration not renamed"
grep -q 'TBox::Size(int width, int height) const' "$work/src/Box.cpp" || fail "definition not renamed"
grep -q 'auto area = \[width\](int h) { return width \* h; };' "$work/src/Box.cpp" || fail "capture or lambda use"
grep -q 'return area(height) + Count;' "$work/src/Box.cpp" || fail "use, or the field Count touched"
grep -q 'int Count = 0;' "$work/src/Box.h" || fail "a field was renamed"
grep -q 'return TWICE(factor) \* count_;' "$work/src/Box.h" || fail "use inside a macro argument"
grep -q 'void Name(const std::string& Text, int Count);' "$work/src/Box.h" || fail "kept name or member clash"
grep -q 'int Clash(int Total);' "$work/src/Box.h" || fail "parameter clashing with a local was renamed"
grep -q '// The area of Width by Height.' "$work/src/Box.h" || fail "a comment was changed"
grep -q 'comment names the old parameter: .*Box.h:[0-9]*: Width -> width' <<<"$first" || fail "comment not reported"
grep -q 'refused: .*Count in Name.*count is a name in its scope' <<<"$first" || fail "member clash not reported"
grep -q 'refused: .*Total in Clash.*total is a name in its scope' <<<"$first" || fail "local clash not reported"
c++ -std=c++20 -fsyntax-only -I"$work/src" "$work/src/Box.cpp" || fail "renamed tree does not compile"
second="$(run)"
grep -q '^0 files changed' <<<"$second" || fail "second run changed something: $second"
echo "rename-parameters: all checks passed"
