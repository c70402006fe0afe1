#!/usr/bin/env bash
# The package's tests on more CPython versions (by default 3.12 and 3.13):
# scripts/build_wheels.sh builds, repairs and checks each version's wheel in a
# fresh environment; the wheel's test, picture and statistics extras go into
# that environment, and a chosen part of the suite runs against the installed
# wheel (not the source tree).
#
#   scripts/test_versions.sh                           # 3.12 and 3.13, chosen tests
#   PYTHONS=3.13 scripts/test_versions.sh tests/test_plot.py
set -euo pipefail
cd "$(dirname "$0")/.."
export PYTHONS=${PYTHONS:-"3.12 3.13"}
if [ $# -eq 0 ]; then
  # The module's behaviour, the package's study, command, comparisons and
  # pictures; the slow property, fuzz, leak, packaging and cluster tests run
  # on the main version only.
  set -- tests/test_surface.py tests/test_kernels.py tests/test_tensor.py tests/test_finalise.py \
    tests/test_decay.py tests/test_study_accumulate.py tests/test_study_errors.py \
    tests/test_study_cli.py tests/test_compare.py tests/test_plot.py tests/test_cli_pictures.py
fi

scripts/build_wheels.sh
for version in $PYTHONS; do
  tag="cp${version/./}"
  wheel=$(ls wheelhouse/libquorl-*-"$tag"-*manylinux*.whl)
  python=build/wheels/venv-$tag/bin/python
  echo "versions: the tests on $("$python" --version) against $wheel"
  "$python" -m pip install -q "$wheel[test,plot,excel]" scipy
  "$python" -m pytest -q -p no:cacheprovider "$@"
done
