"""pip install . for the Python package brova.

    python3 -m pip install --no-build-isolation .

The extension _brova is built by the project's own CMake build (the client
library from source, linked in statically), for the Python that runs pip:
its headers, NumPy and pybind11 (the pybind11 package, or Debian's
pybind11-dev) must be there. The package files, the extension and the error
database are what `cmake --install --component python` puts in place, so
that pip and make install give the same package. CMake builds in
build-python/ (CMAKE_BUILD_PARALLEL_LEVEL jobs, else one per core).
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
BUILD_BASE = "build-python"


def project_version():
    """The version, from the public header's BROVA_VERSION_ macros (its one place)."""
    text = (ROOT / "client/include/brovaclient.h").read_text()
    return ".".join(re.search(rf"^#define BROVA_VERSION_{part} ([0-9]+)", text, re.M).group(1)
                    for part in ("MAJOR", "MINOR", "PATCH"))


def pybind11_settings():
    """-Dpybind11_DIR when this Python has the pybind11 package; else CMake
    looks where Debian's pybind11-dev puts it."""
    try:
        import pybind11
    except ImportError:
        return []
    return [f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"]


class CMakeExtension(Extension):
    def __init__(self):
        super().__init__("brova._brova", sources=[])


class BuildWithCMake(build_ext):
    """Builds and stages the package with CMake, then takes its extension and
    error database (build_py takes the Python files)."""

    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        staged = pathlib.Path(self.build_temp).resolve() / "staged"
        parts = {f"BROVA_BUILD_{part}": "OFF" for part in ("TESTS", "BENCH", "JAVA", "IDL", "FUZZ", "HAPI")}
        configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DBROVA_BUILD_PYTHON=ON", "-DBROVA_REQUIRE_ALL=ON", f"-DPython3_EXECUTABLE={sys.executable}",
                     "-DBROVA_PYTHON_INSTALL_DIR=package", *(f"-D{k}={v}" for k, v in parts.items()),
                     *pybind11_settings()]
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "brova_python", "-j", jobs], check=True)
        shutil.rmtree(staged, ignore_errors=True)
        subprocess.run(["cmake", "--install", str(build), "--component", "python", "--prefix", str(staged)],
                       check=True)
        package = staged / "package" / "brova"
        built = package / f"_brova{sysconfig.get_config_var('EXT_SUFFIX')}"
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built, target)
        shutil.copytree(package / "config", target.parent / "config", dirs_exist_ok=True)


# Nothing of the build in the source tree: setuptools' folders and the
# package's metadata go below build-python/ (ignored, like the other builds).
(ROOT / BUILD_BASE).mkdir(exist_ok=True)
setup(
    version=project_version(),
    packages=["brova"],
    package_dir={"brova": "python/brova"},
    package_data={"brova": ["py.typed", "*.pyi"]},
    ext_modules=[CMakeExtension()],
    cmdclass={"build_ext": BuildWithCMake},
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
)
