#!/bin/sh
# Copies the type stubs of the installed package over the reviewed snapshot
# that tests/test_stubs.py compares them with. Run it after reviewing the
# difference the test shows.
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
package=$(python3 -c "import orvo_vst, os; print(os.path.dirname(orvo_vst.__file__))")
mkdir -p "$here/tests/stub_snapshot"
for module in _effect_rack_native _effect_unit_native _render_native; do
    cp "$package/$module.pyi" "$here/tests/stub_snapshot/$module.pyi"
done
echo "stub snapshot updated from $package"
