#!/usr/bin/env python3
"""Writes a generated single-page app of the size of a real one into a folder:

    make_web_app.py <out-dir> <files> <MiB> <page-dir>

The page of <page-dir> (index.html and its files) stays at the top; the rest
are nested folders of scripts and style sheets (compressible text), fonts,
images and PDF character maps (incompressible bytes), about 60 % text by size.
Deterministic: the same arguments give the same bytes."""
import os
import random
import shutil
import sys


def main():
    out, files, mib, page = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    rng = random.Random(20261216)
    if os.path.isdir(out):
        shutil.rmtree(out)
    shutil.copytree(page, out)
    kinds = [("assets/js/chunk-{}.js", "text"), ("assets/css/style-{}.css", "text"),
             ("assets/fonts/face-{}.woff2", "binary"), ("assets/img/picture-{}.png", "binary"),
             ("pdf/cmaps/map-{}.bcmap", "binary"), ("pdf/standard_fonts/font-{}.ttf", "binary")]
    left = files - len(os.listdir(page))
    per_file = mib * 1024 * 1024 // left
    words = ["function", "return", "const", "state", "render", "props", "workspace", "export", "import",
             "await", "value", "member", "session", "original", "save", "=>", "{", "}", "(", ")", ";"]
    for i in range(left):
        pattern, kind = kinds[i % len(kinds)]
        path = os.path.join(out, pattern.format(i))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if kind == "text":
            size = per_file * 3 // 2
            parts, total = [], 0
            while total < size:
                w = rng.choice(words) + ("\n" if rng.random() < 0.1 else " ")
                parts.append(w)
                total += len(w)
            data = "".join(parts).encode()
        else:
            data = rng.randbytes(per_file * 2 // 3)
        with open(path, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
