"""The package as `make install` leaves it: importable from the prefix's
site-packages folder with nothing of the build tree around."""

import ast
import os
import subprocess
import sys

import pytest

import brova

from conftest import build_path

# cmake and nm are not built with the sanitizers: no runtime preloaded into them.
TOOL_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("prefix")
    subprocess.run([build_path("CMAKE_COMMAND"), "--install", build_path("BROVA_BINARY_DIR"), "--component", "python",
                    "--prefix", str(prefix)], env=TOOL_ENV, check=True, stdout=subprocess.DEVNULL)
    return prefix


def test_the_installed_package_imports_and_works_from_the_prefix(prefix, tmp_path):
    site = prefix / build_path("BROVA_PYTHON_INSTALL_DIR")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(site)
    run = subprocess.run(
        [sys.executable, "-c", "import brova; print(brova.__file__); print(brova.format_comparison(15400.5))"],
        env=env, cwd=tmp_path, capture_output=True, text=True, check=True)
    assert run.stdout.splitlines() == [str(site / "brova" / "__init__.py"), "2024-03-01 12:00:00.000"]


def test_the_installed_extension_exports_only_its_init_function(prefix):
    extensions = list((prefix / build_path("BROVA_PYTHON_INSTALL_DIR") / "brova").glob("_brova*.so"))
    assert len(extensions) == 1
    symbols = subprocess.run(["nm", "-D", "--defined-only", str(extensions[0])], env=TOOL_ENV, capture_output=True,
                             text=True, check=True).stdout.split()
    assert [s for s in symbols if s.startswith("PyInit")] == ["PyInit__brova"]
    # No name of the client library: it is inside, and stays there.
    assert not [s for s in symbols if s.startswith(("TM_", "tm", "gseerror", "get_site_list"))]


def test_the_installed_package_explains_failures_without_the_client_home(prefix, tmp_path):
    # The package carries its own error database: names and descriptions come
    # from it when KORVEL_Brova_Client_Home is not set.
    site = prefix / build_path("BROVA_PYTHON_INSTALL_DIR")
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "LD_LIBRARY_PATH", "KORVEL_Brova_Client_Home")}
    env["PYTHONPATH"] = str(site)
    code = ("import brova\n"
            "try:\n"
            "    brova.parse_time('2024-02-30')\n"
            "except brova.Error as e:\n"
            "    print(e.name); print(e.description)\n")
    run = subprocess.run([sys.executable, "-c", code], env=env, cwd=tmp_path, capture_output=True, text=True,
                         check=True)
    name, description = run.stdout.splitlines()
    assert name == "TM_ERR_TIME_PARSE"
    assert description and "Cannot not find" not in description


def test_the_stubs_of_the_extension_name_what_it_has(prefix):
    package = prefix / build_path("BROVA_PYTHON_INSTALL_DIR") / "brova"
    assert (package / "py.typed").exists()
    stub = ast.parse((package / "_brova.pyi").read_text())
    declared = {node.name for node in stub.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    declared |= {node.target.id for node in stub.body if isinstance(node, ast.AnnAssign)}
    actual = {name for name in dir(brova._brova) if not name.startswith("__")}
    assert declared - {"ItemType"} == actual
    # The classes' methods and properties too.
    for node in stub.body:
        if isinstance(node, ast.ClassDef):
            methods = {f.name for f in node.body if isinstance(f, ast.FunctionDef)} - {"__init__"}
            real = {n for n in vars(getattr(brova._brova, node.name)) if not n.startswith("__")}
            assert methods == real, node.name
