"""pip install --no-build-isolation . from a clean copy of the tree, offline,
into a prefix of its own; the package then works from there alone."""

import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import brova
from conftest import build_path

# Neither the build nor the installed package runs under the sanitizers'
# runtime: pip builds an uninstrumented extension.
SANITIZER_SETTINGS = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")


def clean_copy(source, target):
    """The files git has (or would add) of the tree, as they are now: what a
    clone holds, without any build folder."""
    listed = subprocess.run(["git", "-C", str(source), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True, check=False)
    if listed.returncode != 0:
        pytest.skip(f"{source} is not a git checkout: {listed.stderr.decode(errors='replace').strip()}")
    for name in filter(None, listed.stdout.decode().split("\0")):
        path = source / name
        if path.is_file():
            (target / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(path, target / name)
    return target


def files_below(folder):
    return {p.relative_to(folder) for p in folder.rglob("*") if p.is_file()}


READ = """
import sys
import brova
print(brova.__file__)
with brova.connect("demo sc1 mag survey", server="127.0.0.1", port=int(sys.argv[1]), threaded=True) as c:
    table = c.read_table(["Bx:r8", "MODE:char"], start="2024-03-01", end="2024-03-01T00:10", closed="left")
print(len(table), repr(float(table.Bx.sum())), table.MODE[-1])
try:
    brova.parse_time("2024-02-30")
except brova.Error as e:
    print(e.name)
    print(e.description)
"""


def test_pip_installs_the_package_from_a_clean_copy_offline(server, tmp_path):
    clone = clean_copy(pathlib.Path(build_path("BROVA_SOURCE_DIR")), tmp_path / "clone")
    before = files_below(clone)
    prefix = tmp_path / "prefix"
    env = {k: v for k, v in os.environ.items()
           if k not in (*SANITIZER_SETTINGS, "PYTHONPATH", "KORVEL_Brova_Client_Home")}
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "2")
    # --prefix installs outside the system's folders: Debian's pip needs no
    # --break-system-packages for it.
    pip = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                          "--no-cache-dir", "--prefix", str(prefix), "."],
                         cwd=clone, env=env, capture_output=True, text=True, check=False)
    assert pip.returncode == 0, pip.stdout[-4000:] + pip.stderr[-4000:]
    # The build stays in build-python/, which git ignores.
    assert {p for p in files_below(clone) - before if p.parts[0] != "build-python"} == set()

    packages = [p.parent for p in prefix.rglob("brova/__init__.py")]
    assert len(packages) == 1
    package = packages[0]
    assert (package / "config" / "BrovaErrorDB.xml").is_file() and (package / "py.typed").is_file()
    # The version is the library's.
    assert (package.parent / f"brova-{brova.__version__}.dist-info").is_dir()
    env["PYTHONPATH"] = str(package.parent)
    run = subprocess.run([sys.executable, "-c", READ, str(server.port)], cwd=tmp_path, env=env,
                         capture_output=True, text=True, check=False)
    assert run.returncode == 0, run.stderr
    where, read, name, description = run.stdout.splitlines()
    assert pathlib.Path(where) == package / "__init__.py"

    with brova.connect("demo sc1 mag survey", server="127.0.0.1", port=server.port, threaded=True) as c:
        expected = c.read_table(["Bx:r8", "MODE:char"], start="2024-03-01", end="2024-03-01T00:10", closed="left")
    assert read == f"{len(expected)} {float(np.sum(expected.Bx))!r} {expected.MODE[-1]}"
    # The error texts come from the package's own database, the variable unset.
    assert name == "TM_ERR_TIME_PARSE"
    assert description and "Cannot not find" not in description
