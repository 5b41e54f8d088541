"""Runs the marked command blocks of the README and of docs/*.md verbatim, file by file and in
order, in a clean clone of the checkout.

    python3 readme_blocks.py SOURCE_TREE LINUX_BUILD_DIR TARN_DEVSIM

A block is checked when the line before its opening fence is a marker:

    <!-- check -->                 run it as it stands (bash, python3 for a python block; a c
                                   block is compiled against include/ and the built library,
                                   warnings as errors, and the program run)
    <!-- check: device -->         with a simulated device listed: tarn-devsim runs with its
                                   sysfs tree, TARN_DEVICE_ROOT is the line it prints, and the
                                   built library is on the loader's path (LD_LIBRARY_PATH)
    <!-- check: run=venv/bin/python -->   the program that runs it (options combine)
    <!-- check: expect=TEXT -->    its output must also hold TEXT (no spaces)

The clone is of the committed tree; its build/linux is the build under test (what the README's
build step makes), so the blocks use the programs of this build. The environment is a fresh
machine's: the system's PATH, no pip configuration. A block's leftover processes (a simulator it
started in the background) are ended after it. Exit status 0 when every block succeeds, 77 when
the source tree is no git checkout.
"""
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MARKER = re.compile(r"^<!-- check(?::\s*(.*?))?\s*-->$")
FENCE = re.compile(r"^```(\w*)$")


def marked_blocks(name: str, document: str):
    """(name, line number, options, language, text) of each marked block, in order."""
    lines = document.split("\n")
    blocks = []
    for number, line in enumerate(lines):
        marker = MARKER.match(line.strip())
        if not marker or number + 1 >= len(lines):
            continue
        fence = FENCE.match(lines[number + 1])
        if not fence:
            raise SystemExit(f"{name}:{number + 1}: a check marker not followed by a fence")
        end = lines.index("```", number + 2)
        options = (marker.group(1) or "").split()
        blocks.append((name, number + 3, options, fence.group(1),
                       "\n".join(lines[number + 2:end])))
    return blocks


def start_device(devsim: str, work: pathlib.Path, env: dict) -> "tuple[subprocess.Popen, str]":
    """A simulated device on a sysfs tree of its own; returns it and the TARN_DEVICE_ROOT line."""
    log = work / "devsim.log"
    sim = subprocess.Popen([devsim, "--sysfs-tree", str(work / "sim"), "--serial", "README1"],
                           stdin=subprocess.DEVNULL, stdout=log.open("w"),
                           stderr=subprocess.STDOUT, env=env)
    for _ in range(200):
        text = log.read_text()
        if "tarn-devsim: ready" in text:
            line = re.search(r"for a host of your own: export (TARN_DEVICE_ROOT=\S+)", text)
            if not line:
                raise SystemExit(f"tarn-devsim printed no TARN_DEVICE_ROOT line:\n{text}")
            return sim, line.group(1).split("=", 1)[1]
        if sim.poll() is not None:
            break
        time.sleep(0.05)
    raise SystemExit(f"tarn-devsim did not start:\n{log.read_text()}")


def option(options, name: str):
    """The value of NAME=VALUE among a marker's options, or None."""
    return next((o.split("=", 1)[1] for o in options if o.startswith(name + "=")), None)


def block_command(name: str, number: int, options, language: str, text: str,
                  work: pathlib.Path):
    """The command that runs a block, run in the clone."""
    script = work / f"block-{name.replace('/', '-')}-{number}"
    if language == "c":
        source = script.with_suffix(".c")
        source.write_text(text + "\n")
        script.write_text(f"cc -std=c99 -Wall -Wextra -Werror -Iinclude {source} -Lbuild/linux/bin "
                          f"-ltarn_device -o {script}.out\n{script}.out\n")
        language = "bash"
    else:
        script.write_text(text + "\n")
    command = [option(options, "run") or ("python3" if language == "python" else "bash"),
               str(script)]
    if command[0] == "bash":
        command[1:1] = ["-euo", "pipefail"]
    return command


def run_block(clone: pathlib.Path, name: str, number: int, options, language: str, text: str,
              env: dict, devsim: str, work: pathlib.Path) -> bool:
    where = f"{name}:{number}"
    command = block_command(name, number, options, language, text, work)
    block_env = dict(env)
    sim = None
    if "device" in options:
        sim, root = start_device(devsim, work, env)
        block_env["TARN_DEVICE_ROOT"] = root
        block_env["LD_LIBRARY_PATH"] = str(clone / "build" / "linux" / "bin")
    print(f"--- {where} ({' '.join(command)})\n{text}", flush=True)
    block = subprocess.Popen(command, cwd=clone, env=block_env, start_new_session=True,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
    try:
        output, _ = block.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        output = b"(more than 120 s: stopped)\n"
    finally:
        try:
            os.killpg(block.pid, signal.SIGTERM)  # what the block left running
        except ProcessLookupError:
            pass
        block.wait()
        if sim is not None:
            sim.terminate()
            sim.wait()
    print(output.decode(errors="replace"), end="", flush=True)
    if block.returncode != 0:
        print(f"FAIL: the block at {where} exited {block.returncode}")
        return False
    expected = option(options, "expect")
    if expected is not None and expected.encode() not in output:
        print(f"FAIL: the block at {where} printed no {expected!r}")
        return False
    print(f"ok: {where}")
    return True


def main(argv) -> int:
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    source, build, devsim = (pathlib.Path(argv[1]).resolve(), pathlib.Path(argv[2]).resolve(),
                             os.path.abspath(argv[3]))
    if not (source / ".git").exists():
        print(f"{source} is no git checkout: nothing to clone; skipped")
        return 77
    with tempfile.TemporaryDirectory() as work_dir:
        work = pathlib.Path(work_dir)
        clone = work / "clone"
        subprocess.run(["git", "clone", "--quiet", str(source), str(clone)], check=True)
        (clone / "build").mkdir()
        (clone / "build" / "linux").symlink_to(build)
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": str(work / "home"),
               "LANG": "C.UTF-8", "PIP_CONFIG_FILE": os.devnull, "TMPDIR": str(work)}
        blocks = marked_blocks("README.md", (clone / "README.md").read_text())
        if not blocks:
            print("FAIL: README.md marks no block for checking")
            return 1
        for document in sorted((clone / "docs").glob("*.md")):
            blocks += marked_blocks(f"docs/{document.name}", document.read_text())
        failed = [b for b in blocks if not run_block(clone, *b, env, devsim, work)]
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
