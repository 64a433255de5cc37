#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages only when missing, then pip packages.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore

apt_packages=(libgtest-dev mesa-vulkan-drivers libvulkan1)
missing=()
for pkg in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

python3 -m pip install -q --upgrade "pip>=23" >/dev/null
python3 -m pip install -q numpy pytest "scikit-build-core>=0.10" "pybind11>=2.12" cmake ninja "scipy-openblas32>=0.3.27" "wgpu>=0.32,<0.33"
python3 -m pip install -q "hypothesis>=6.100"  # test-only: property-based tests
python3 -m pip install -q "tqdm>=4.60"  # optional extra "progress": progress bars for run(..., progress=True)
python3 -m pip install -q "qiskit>=1.0"  # the velmora[qiskit] extra; also the independent simulator the tests compare against
python3 -m pip install -q "pennylane>=0.45" flaky pytest-mock  # the velmora[pennylane] extra; PennyLane's device test suite needs the other two
python3 -m pip install -q "mpich>=4" "dask[distributed]>=2023.1"  # extras velmora[mpi] and velmora[dask]; the build finds mpich's MPI
