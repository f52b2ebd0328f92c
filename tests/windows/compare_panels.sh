#!/usr/bin/env bash
# Compares two screenshots of the main window (616 x 538, the window's own pixels), the Linux
# panel's and the Windows panel's: outside the boxes where the panel draws text or a list box
# every pixel must be the same (the pictures); inside each box the differing pixels are
# counted and printed, since there another font engine (or the platform's list box) draws.
# Usage: compare_panels.sh LINUX.png WINDOWS.png DIFF.png
# Prints one line: "pictures identical; text differs: NAME N px, ..." (or what differs outside
# the boxes). Exit 0 when everything outside the boxes is identical, 1 otherwise.
set -euo pipefail
linux=$1 windows=$2 diff=$3

# name x y w h: the text of the window, with a margin of 2 px for antialiasing; the channel
# and limit-point labels are the control table's own boxes.
boxes=(
  "ID-Select 31 89 80 20" "CommPort-Select 285 91 110 20" "Channel-Select 127 157 110 20"
  "Middle-Limit-Point 95 395 140 20" "Learn 73 308 50 18" "Delete 207 308 50 18"
  "Full-Range 131 264 80 20" "ID-list-box 98 86 168 28" "port-list-box 404 86 166 28"
)
channel_left=(46 75 104 133 161 191 220 249 46 75 104 133 161 191 220 249)
for n in $(seq 1 16); do
  boxes+=("channel-$n $((channel_left[n - 1] - 2)) $((n > 8 ? 224 : 200)) 29 20")
done
for n in 1 2 3 4; do
  boxes+=("limit-$n $((55 + 56 * (n - 1) - 2)) 445 41 33")
done

pixels() { compare -metric AE "$1" "$2" null: 2>&1 | cut -d' ' -f1 || true; }

masked() { # masked IN OUT: IN with every box painted black
  local draw=() name x y w h
  for box in "${boxes[@]}"; do
    read -r name x y w h <<<"$box"
    draw+=(-draw "rectangle $x,$y $((x + w - 1)),$((y + h - 1))")
  done
  convert "$1" -fill black "${draw[@]}" "$2"
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
masked "$linux" "$work/linux.png"
masked "$windows" "$work/windows.png"
compare "$linux" "$windows" -compose src "$diff" 2>/dev/null || true
outside=$(pixels "$work/linux.png" "$work/windows.png")

report=()
for box in "${boxes[@]}"; do
  read -r name x y w h <<<"$box"
  convert "$linux" -crop "${w}x${h}+$x+$y" +repage "$work/a.png"
  convert "$windows" -crop "${w}x${h}+$x+$y" +repage "$work/b.png"
  n=$(pixels "$work/a.png" "$work/b.png")
  [ "$n" = 0 ] || report+=("$name $n px")
done
text=$(IFS=,; echo "${report[*]:-none}" | sed 's/,/, /g')
if [ "$outside" = 0 ]; then
  echo "pictures identical; text and list boxes differ: $text"
else
  echo "$outside px differ outside the text and list boxes (see $diff); inside: $text"
  exit 1
fi
