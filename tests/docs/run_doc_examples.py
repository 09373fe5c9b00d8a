#!/usr/bin/env python3
"""Runs the code examples of the README and of docs/ against a tmserver.

Every fenced block in C, C++, Python, Java or IDL must carry a marker on the
line right above its fence, saying how it is checked:

    <!-- test: program -->            a whole program: built and run
    <!-- test: main -->               statements: put into a main (IDL: a
                                      procedure), built and run
    <!-- test: compile -->            statements: put into a main and built
    <!-- test: declaration -->        declarations: built beside the header
    <!-- test: main with: CODE -->    as main (or compile), CODE first
    <!-- test: run -->                a shell block: run (sh only)

A block without a marker fails the check, so that no example goes unchecked.
The server comes from KORVEL_Server and KORVEL_TM (scripts/with-tmserver
sets them): the examples' port 5009 is replaced by KORVEL_TM, and the
folder "build/" of shell blocks by the build folder. With --hapi, brova-hapi
serves that tmserver on a free port for the run, and the examples' gateway
address 127.0.0.1:8080 is replaced by it; without it, examples that name
that address are left out.

    run_doc_examples.py --kinds c,cpp,sh --build DIR --source DIR [tool options] FILE.md...
"""

import argparse
import os
import pathlib
import re
import shlex
import subprocess
import sys
import tempfile

MARKER = re.compile(r"^<!-- test: (program|main|compile|declaration|run)(?: with: (.*?))? -->$")
FENCE = re.compile(r"^```(\w*)\s*$")
CHECKED = {"c", "cpp", "python", "java", "idl"}
DEFAULT_PORT = "5009"
DEFAULT_HAPI = "127.0.0.1:8080"


class Example:
    def __init__(self, path, line, lang, mode, prelude, code):
        self.path, self.line, self.lang = path, line, lang
        self.mode, self.prelude, self.code = mode, prelude or "", code

    def where(self):
        return f"{self.path}:{self.line}"


def examples(path):
    """The fenced blocks of a Markdown file, with their markers; blocks of a
    checked language without a marker are returned with mode None."""
    lines = pathlib.Path(path).read_text(encoding="utf-8").splitlines()
    found, i = [], 0
    while i < len(lines):
        fence = FENCE.match(lines[i])
        if not fence:
            i += 1
            continue
        lang, start = fence.group(1), i
        end = start + 1
        while end < len(lines) and lines[end].rstrip() != "```":
            end += 1
        marker = MARKER.match(lines[start - 1]) if start > 0 else None
        code = "\n".join(lines[start + 1:end]) + "\n"
        if marker or lang in CHECKED:
            mode, prelude = (marker.group(1), marker.group(2)) if marker else (None, None)
            found.append(Example(path, start + 1, lang, mode, prelude, code))
        i = end + 1
    return found


def with_port(code):
    port = os.environ.get("KORVEL_TM", DEFAULT_PORT)
    hapi = os.environ.get("BROVA_DOC_HAPI")
    if hapi:
        code = code.replace(DEFAULT_HAPI, hapi)
    return re.sub(r"\b" + DEFAULT_PORT + r"\b", port, code)


def start_hapi(binary):
    """brova-hapi on a free port against the tmserver of the run; its address."""
    proc = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--server", os.environ.get("KORVEL_Server", "127.0.0.1"),
                             "--port", os.environ.get("KORVEL_TM", DEFAULT_PORT), "--die-with-parent"],
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    match = re.search(r"http://(127\.0\.0\.1:\d+)/hapi", line)
    if not match:
        proc.kill()
        raise RuntimeError(f"brova-hapi did not start: {line!r}")
    return proc, match.group(1)


class Runner:
    def __init__(self, args, work):
        self.args, self.work = args, pathlib.Path(work)
        self.count = 0

    def run(self, example, command, **kwargs):
        result = subprocess.run(command, capture_output=True, text=True, timeout=240, **kwargs)
        if result.returncode != 0:
            raise RuntimeError(f"{shlex.join(map(str, command))} ended with {result.returncode}:\n"
                               f"{result.stdout[-2000:]}{result.stderr[-2000:]}")
        return result

    def source(self, name, text):
        self.count += 1
        folder = self.work / f"example{self.count}"
        folder.mkdir()
        path = folder / name
        path.write_text(text, encoding="utf-8")
        return path

    def native(self, example, compiler, suffix, headers, flags):
        body = with_port(example.code)
        if example.mode in ("main", "compile"):
            body = f"{headers}\nint main(void) {{\n{example.prelude}\n{body}\nreturn 0;\n}}\n"
            if suffix == ".cpp":
                body = body.replace("int main(void)", "int main()")
        elif example.mode == "declaration":
            body = f"{headers}\n{body}"
        path = self.source("example" + suffix, body)
        include = ["-I", f"{self.args.source}/client/include"]
        if example.mode == "declaration":
            self.run(example, [compiler, *flags, *include, "-c", path, "-o", path.with_suffix(".o")])
            return
        program = path.with_suffix("")
        libdir = os.path.dirname(self.args.library)
        self.run(example, [compiler, *flags, *include, path, "-o", program, self.args.library,
                           f"-Wl,-rpath,{libdir}"])
        if example.mode != "compile":
            self.run(example, [program], cwd=path.parent)

    def c(self, example):
        self.native(example, self.args.cc, ".c", '#include <stdio.h>\n#include <stdlib.h>\n#include "brovaclient.h"',
                    ["-std=c11", *self.args.flags])

    def cpp(self, example):
        self.native(example, self.args.cxx, ".cpp",
                    '#include <cstdio>\n#include <string>\n#include <vector>\n#include "brova/brova.hpp"',
                    ["-std=c++20", *self.args.flags])

    def python(self, example):
        if example.mode != "program":
            raise RuntimeError(f"a Python example is a whole program, not {example.mode}")
        path = self.source("example.py", with_port(example.code))
        env = dict(os.environ, PYTHONPATH=self.args.python_path, PYTHONDONTWRITEBYTECODE="1")
        self.run(example, [self.args.python, path], env=env, cwd=path.parent)

    def java(self, example):
        body = (f"import brova.*;\nimport java.nio.*;\nimport java.util.*;\n"
                f"public class DocExample {{\n  public static void main(String[] args) throws Exception {{\n"
                f"{example.prelude}\n{with_port(example.code)}\n  }}\n}}\n")
        path = self.source("DocExample.java", body)
        self.run(example, [self.args.javac, "-cp", self.args.jar, "-d", path.parent, path])
        if example.mode != "compile":
            self.run(example, [self.args.java, f"-Dbrova.jni.library={self.args.jni}",
                               "-cp", f"{self.args.jar}:{path.parent}", "DocExample"])

    def idl(self, example):
        # GDL reports an error in a procedure with a "% ..." line and goes on
        # with the next command, so the example's end is printed and checked.
        body = f"pro doc_example\n{example.prelude}\n{with_port(example.code)}\nprint, 'doc example done'\nend\n"
        path = self.source("doc_example.pro", body)
        command = (f"!quiet=1 & !path='{path.parent}:{self.args.idl_path}:'+!path & "
                   f"doc_example & exit, status=0")
        env = dict(os.environ, BROVA_IDL_LIB=self.args.idl_lib)
        result = self.run(example, [self.args.gdl, "--no-use-wx", "-quiet", "-e", command], env=env, cwd=path.parent)
        output = result.stdout + result.stderr
        if "doc example done" not in output or re.search(r"^% ", output, re.M):
            raise RuntimeError(f"GDL did not run the example through:\n{output[-2000:]}")

    def sh(self, example):
        code = re.sub(r"(^|\s)build/", r"\1" + self.args.build + "/", with_port(example.code))
        self.run(example, ["bash", "-euo", "pipefail", "-c", code], cwd=self.work)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kinds", required=True, help="languages to run, e.g. c,cpp,sh")
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--library", help="the shared client library")
    parser.add_argument("--cc")
    parser.add_argument("--cxx")
    parser.add_argument("--flag", dest="flags", action="append", default=[], help="more compiler flags")
    parser.add_argument("--python")
    parser.add_argument("--python-path")
    parser.add_argument("--java")
    parser.add_argument("--javac")
    parser.add_argument("--jar")
    parser.add_argument("--jni")
    parser.add_argument("--gdl")
    parser.add_argument("--idl-lib")
    parser.add_argument("--idl-path")
    parser.add_argument("--hapi", help="brova-hapi, for the examples that read the gateway")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    kinds = set(args.kinds.split(","))

    failures, ran = [], 0
    hapi = None
    if args.hapi:
        hapi, os.environ["BROVA_DOC_HAPI"] = start_hapi(args.hapi)
    with tempfile.TemporaryDirectory(prefix="brova-doc-examples.") as work:
        # The examples must not touch the user's site file.
        os.environ["HOME"] = work
        runner = Runner(args, work)
        for path in args.files:
            for example in examples(path):
                if example.mode is None:
                    failures.append(f"{example.where()}: a {example.lang} example without a test marker")
                    continue
                if example.lang not in kinds or (DEFAULT_HAPI in example.code and not hapi):
                    continue
                try:
                    getattr(runner, example.lang)(example)
                    ran += 1
                except (RuntimeError, subprocess.TimeoutExpired) as error:
                    failures.append(f"{example.where()}: {error}")
    if hapi:
        hapi.terminate()
        hapi.wait()
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"{ran} examples ({args.kinds}) ran, {len(failures)} failed")
    return 1 if failures or ran == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
