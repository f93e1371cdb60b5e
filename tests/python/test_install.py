"""The installed package: `cmake --install` into a fresh prefix puts planebem below its Python path,
and a process that sees only that folder imports it and solves with the installed library."""

import os
import subprocess
import sys

import pytest


def test_installed_package_imports_and_solves(tmp_path):
    names = ("CMAKE_COMMAND", "PLANEBEM_BUILD", "PLANEBEM_PYTHON_INSTALL_DIR")
    cmake, build, where = (os.environ.get(k) for k in names)
    if not (cmake and build and where):
        pytest.skip("CMAKE_COMMAND, PLANEBEM_BUILD and PLANEBEM_PYTHON_INSTALL_DIR come from CTest")
    prefix = tmp_path / "prefix"
    r = subprocess.run([cmake, "--install", build, "--prefix", str(prefix)], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    site = prefix / where
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(site)
    square = os.path.join(os.environ["PLANEBEM_SOURCE"], "examples", "square")
    code = ("import planebem, sys; d = sys.argv[1]; "
            "r = planebem.solve(planebem.read_case(d), planebem.read_settings(d)); "
            "print(planebem.__file__); print(r.status, r.iterations)")
    r = subprocess.run([sys.executable, "-c", code, square], env=env, cwd=tmp_path, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    path, result = r.stdout.split("\n")[:2]
    assert path == str(site / "planebem" / "__init__.py")
    assert result.split()[0] == "0"
    # The extension loads the prefix's library, not the build tree's.
    maps = subprocess.run([sys.executable, "-c", "import planebem; print(open('/proc/self/maps').read())"], env=env,
                          capture_output=True, text=True, timeout=60).stdout
    libs = {line.split()[-1] for line in maps.split("\n") if "libplanebem.so" in line}
    assert libs and all(lib.startswith(str(prefix)) for lib in libs), libs
