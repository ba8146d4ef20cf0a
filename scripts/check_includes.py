#!/usr/bin/env python3
"""Every quoted include resolves to exactly one file; no format folder reaches the dispatch
or another format (directly or through the headers it includes)."""
import os, re, sys, subprocess
root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
os.chdir(root)
files = [f for f in subprocess.check_output(["git", "ls-files"], text=True).split() if f.endswith((".hpp", ".cpp", ".h"))]
libs = {"core": "core/src", "io": "io/src", "py": "py/src"}
inc = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
def candidates(f, name):
    out = []
    rel = os.path.normpath(os.path.join(os.path.dirname(f), name))
    if os.path.isfile(rel): out.append(rel)
    lib = name.split("/")[0]
    if lib in libs:
        p = os.path.normpath(os.path.join(libs[lib], name[len(lib) + 1:]))
        if os.path.isfile(p) and p not in out: out.append(p)
    if f.startswith("tests/fuzz/"):
        p = os.path.join("tests/fuzz", name)
        if os.path.isfile(p) and p not in out: out.append(p)
    return out
graph = {}
bad = 0
for f in files:
    text = open(f).read()
    graph[f] = []
    for name in inc.findall(text):
        c = candidates(f, name)
        if len(c) != 1:
            print(f"{f}: \"{name}\" resolves to {c}"); bad += 1
        else:
            graph[f].append(c[0])
def closure(f, seen=None):
    seen = set() if seen is None else seen
    for g in graph.get(f, []):
        if g not in seen:
            seen.add(g); closure(g, seen)
    return seen
def format_of(path):
    m = re.match(r"io/src/formats/(vcf/(?:text|bcf)|[^/]+)/", path)
    return m.group(1) if m else None
for f in files:
    fmt = format_of(f)
    if not fmt: continue
    for g in closure(f):
        if g.startswith("io/src/dispatch/"):
            print(f"{f} reaches the dispatch through {g}"); bad += 1
        other = format_of(g)
        # the VCF family's shared files (io/src/formats/vcf/*.hpp) serve text and bcf
        if other and other != fmt and not (fmt.startswith("vcf") and other == "vcf"):
            print(f"{f} ({fmt}) includes {g} ({other})"); bad += 1
print("include audit:", "clean" if bad == 0 else f"{bad} problems")
