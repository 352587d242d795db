#!/usr/bin/env python3
"""Include rules of src/: dependencies point one way, and the build says which.

Reads the layer table the build writes (build/layers.txt: "folder=dep,dep"),
one line per library, and checks every source file under src/:
  - a file includes only its own folder and the folders its library links,
    directly or through another library;
  - the links form no cycle;
  - a file's namespace follows its folder (src/original_save -> rilo::original_save;
    src/common is the root namespace rilo).
Prints each violation and exits 1 if there is any.
"""
import pathlib
import re
import sys


def main() -> int:
    if len(sys.argv) != 3:
        print("usage: check-layers.py LAYERS_FILE SRC_DIR", file=sys.stderr)
        return 2
    layers_file, src = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    deps: dict[str, set[str]] = {}
    for line in layers_file.read_text().splitlines():
        if "=" not in line:
            continue
        folder, _, listed = line.partition("=")
        deps.setdefault(folder, set()).update(d for d in listed.split(",") if d)

    problems: list[str] = []

    # Cycles, and each folder's reachable set.
    reach: dict[str, set[str]] = {}

    def visit(folder: str, path: list[str]) -> set[str]:
        if folder in path:
            problems.append("cycle: " + " -> ".join(path[path.index(folder):] + [folder]))
            return set()
        if folder in reach:
            return reach[folder]
        found: set[str] = set()
        for dep in deps.get(folder, ()):
            if dep not in deps:
                problems.append(f"{folder} links {dep}, which is not a layer")
                continue
            found |= {dep} | visit(dep, path + [folder])
        reach[folder] = found
        return found

    for folder in sorted(deps):
        visit(folder, [])

    known = sorted(deps, key=len, reverse=True)

    def folder_of(relative: str) -> str | None:
        for folder in known:
            if relative.startswith(folder + "/"):
                return folder
        return None

    include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
    opens = re.compile(r"^namespace (rilo(?:::\w+)*) \{", re.M)
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        relative = path.relative_to(src).as_posix()
        owner = folder_of(relative)
        if owner is None:
            problems.append(f"src/{relative}: its folder is not a layer of the build")
            continue
        allowed = {owner} | reach.get(owner, set())
        text = path.read_text()
        for number, line in enumerate(text.splitlines(), 1):
            m = include.match(line)
            if not m:
                continue
            target = folder_of(m.group(1))
            if target is None:
                if m.group(1).startswith("rilo/") and owner == "core":
                    continue  # the generated build settings
                if "/" not in m.group(1):
                    continue  # a header beside the file
                problems.append(f"src/{relative}:{number}: includes {m.group(1)}, outside every layer")
            elif target not in allowed:
                problems.append(f"src/{relative}:{number}: {owner} may not include {m.group(1)} "
                                f"({owner} links {', '.join(sorted(reach.get(owner, set()))) or 'nothing'})")
        expected = "rilo" if owner == "common" else "rilo::" + owner.replace("/", "::")
        for name in opens.findall(text):
            if name != expected and not name.startswith(expected + "::"):
                problems.append(f"src/{relative}: namespace {name} in a file of {owner} (expected {expected})")

    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include-rule violation(s)", file=sys.stderr)
        return 1
    print(f"include rules hold for {len(deps)} layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
