# The second stage of the demonstration package: the launcher has unpacked
# this tree into ./ovsetup and started this script there with its own
# arguments. It reports what it found and leaves the tree for inspection.
echo "Demonstration second stage of the Orvex installer"
echo "  working directory: $(pwd)"
echo "  arguments ($#):"
for a in "$@"; do
  printf '    [%s]\n' "$a"
done
echo "  unpacked files:"
find . -type f | LC_ALL=C sort | sed 's/^/    /'
echo "  Docs/readme.txt says: $(cat Docs/readme.txt)"
