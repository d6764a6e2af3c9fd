#!/usr/bin/env python3
"""Times decls against tar and the system-call floor, side by side.

For each size (entries in the packed file) it generates a packed file with
bench/make_packed.py, then in every round runs, in an order that turns
round by round:

  unpack:  decls u FILE DIR    tar -xf TREE.tar -C DIR    floor_unpack FILE DIR
  pack:    decls p OUT TREE    tar -cf OUT -C TREE .      floor_pack -s TREE OUT
  over:    decls u FILE DIR    rm -rf DIR && mkdir DIR && tar -xf TREE.tar -C DIR
  inspect: decls t FILE, decls l FILE > LIST, decls d FILE FILE2 against
           decls u FILE DIR; decls d FILE TREE against decls p OUT TREE
  apply:   decls a MOD TREE against decls u FILE DIR; decls a MOD FILE
           against decls u FILE DIR and decls p OUT TREE together

(the target is removed before each run, outside the time; for "over", the
unpack over a synced old tree, the tree of an earlier unpack is then
extracted there, the disk synced and, where allowed, the caches dropped). The floor
programs (bench/floor_*.c) do only the system calls the job needs; the pack
floor forces its output to the device as decls does (-s), tar does not.

It checks that the outputs are exact (the tree decls unpacked equals the
one tar extracted; the packed file decls wrote equals the input), and
prints per direction the median time per entry, the ratios decls/tar and
decls/floor of every round, their medians with their spread (min-max) and
the one command that reproduces the row (also for decls held to one
and to two cores with taskset: with one it runs without worker threads), the system calls per entry
(strace -c -f) and the peak resident memory against the size of the packed
file (/usr/bin/time -v). With hyperfine present each round's runs are
timed by it, otherwise by this script. The results go to a JSON file
(--results); with --plot FILE.svg, bench/plot.py draws them: µs per entry
against entries, per direction, for decls, decls on one core, tar and the
floor.

It only measures: nothing builds on its outcome, and CI does not run it.
What it needs and is missing (Debian packages strace, time, hyperfine,
gcc, tar, and python3-matplotlib for --plot) it installs with apt-get when
run as root, and says so; without them it leaves out what they measure.

Every figure is the median of at least three rounds (--rounds >= 3).

With --windows EXE (the cross-built decls.exe) each size also gets rows of
the Windows build under wine, on all cores and held to one (taskset; it
then counts one core and runs without worker threads), against the Linux
build and tar on the same input: ratios only, as wine is not Windows. The
tree decls.exe unpacks must equal the Linux build's, and its packed file
the input. The prefix is set up as .ci/run does (WINEPREFIX, default
build/wine; dot files shown), and one wine server serves every run. Its
rows also give the start of wine itself (decls.exe with no arguments) and
the native file calls per entry (Nt*, counted in a WINEDEBUG=+relay log).
No Windows tar runs here: Debian packages none for wine64 (cpio-win32 is a
32-bit build, which needs the 32-bit wine).

Usage: python3 bench/run.py [--sizes 10000,100000,500000] [--rounds 5]
           [--cases unpack,pack,over,inspect,apply]
           [--work DIR] [--seed N] [--decls PROGRAM] [--floor-threads N]
           [--cores 1,2] [--floats MB] [--no-hyperfine] [--results FILE.json]
           [--plot FILE.svg] [--windows build/windows/decls.exe]
"""

import argparse
import json
import os
import shlex
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

# The peer of unpacking over an old tree: removing it, then extracting.
PEER_OVER = "rm+tar"
# The fewest rounds a published figure is the median of.
FEWEST_ROUNDS = 3

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def say(text):
    print(text, flush=True)


def plotting_python():
    """A Python that has matplotlib: this one, or the system's (where
    Debian's python3-matplotlib goes). None when neither has it."""
    for python in (sys.executable, "/usr/bin/python3"):
        if python and os.path.exists(python) and subprocess.run(
                [python, "-c", "import matplotlib"],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL).returncode == 0:
            return python
    return None


def ensure_tools(want_hyperfine, want_plot):
    """Installs the Debian packages for missing tools, when that is possible."""
    needed = {"strace": "strace", "/usr/bin/time": "time", "cc": "gcc",
              "tar": "tar"}
    if want_hyperfine:
        needed["hyperfine"] = "hyperfine"
    missing = [pkg for tool, pkg in needed.items()
               if not (os.path.exists(tool) if tool.startswith("/")
                       else shutil.which(tool))]
    if want_plot and not plotting_python():
        missing.append("python3-matplotlib")
    if not missing:
        return
    if os.geteuid() != 0 or not shutil.which("apt-get"):
        say("bench: missing %s; install the Debian packages to measure "
            "everything" % " ".join(missing))
        return
    say("bench: installing the Debian packages %s (apt-get)" %
        " ".join(missing))
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    result = subprocess.run(["apt-get", "install", "-y",
                             "--no-install-recommends"] + missing, env=env,
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    if result.returncode != 0:
        say("bench: apt-get could not install them; going on without")


def build(args, work):
    if args.decls:
        decls = os.path.abspath(args.decls)
    else:
        say("bench: building decls (cmake --preset release)")
        for step in (["cmake", "--preset", "release"],
                     ["cmake", "--build", "--preset", "release"]):
            subprocess.run(step, cwd=ROOT, check=True,
                           stdout=subprocess.DEVNULL)
        decls = os.path.join(ROOT, "build", "release", "decls")
    floors = {}
    for name in ("floor_unpack", "floor_pack"):
        out = os.path.join(work, name)
        subprocess.run(["cc", "-O2", "-pthread", "-o", out,
                        os.path.join(HERE, name + ".c")], check=True)
        floors[name] = out
    return decls, floors


def remove(path):
    if os.path.lexists(path):
        subprocess.run(["rm", "-rf", path], check=True)


DROP_CACHES = "/proc/sys/vm/drop_caches"


def drop_caches():
    """Drops the kernel's page, dentry and inode caches where that is
    allowed (as root); elsewhere the synced data stays cached."""
    try:
        with open(DROP_CACHES, "w") as f:
            f.write("3\n")
    except OSError:
        pass


class Program:
    """One command of a direction, with what must happen before each run."""

    def __init__(self, name, argv, target, make_target=False, ok=0,
                 old_tree=None):
        self.name = name
        self.argv = argv
        self.target = target
        self.make_target = make_target
        self.ok = ok  # the exit status of success
        # A tarball of an earlier unpack that is extracted at the target,
        # synced and (where allowed) dropped from the caches before each
        # run, as an old tree sits on the disk days later.
        self.old_tree = old_tree

    # Each run starts with what the one before wrote on the device, so
    # that no run pays for another's write-back.
    def prepare(self):
        remove(self.target)
        if self.make_target or self.old_tree:
            os.mkdir(self.target)
        if self.old_tree:
            subprocess.run(["tar", "-xf", self.old_tree, "-C", self.target],
                           check=True)
        os.sync()
        if self.old_tree:
            drop_caches()

    def prepare_command(self):
        q = shlex.quote(self.target)
        script = "rm -rf %s" % q
        if self.make_target or self.old_tree:
            script += " && mkdir %s" % q
        if self.old_tree:
            script += " && tar -xf %s -C %s" % (shlex.quote(self.old_tree), q)
        script += " && sync"
        if self.old_tree:
            script += " && { echo 3 > %s; } 2>/dev/null; true" % DROP_CACHES
        return "sh -c %s" % shlex.quote(script)


def run_own(program):
    """Wall, user and system seconds of one run."""
    program.prepare()
    start = time.perf_counter()
    child = subprocess.Popen(program.argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code != program.ok:
        raise SystemExit("bench: %s exited with %d" % (program.name, code))
    return wall, usage.ru_utime, usage.ru_stime


def run_round_hyperfine(programs, work):
    report = os.path.join(work, "hyperfine.json")
    argv = ["hyperfine", "-N", "-i", "--runs", "1", "--style", "none",
            "--export-json", report]
    for program in programs:
        argv += ["--prepare", program.prepare_command()]
    argv += [" ".join(shlex.quote(a) for a in p.argv) for p in programs]
    # -i: decls succeeds with 1; the exit codes are checked below.
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    with open(report) as f:
        results = json.load(f)["results"]
    times = {}
    for program, result in zip(programs, results):
        code = result.get("exit_codes", [program.ok])[0]
        if code != program.ok:
            raise SystemExit("bench: %s exited with %d" % (program.name, code))
        times[program.name] = (result["mean"], result["user"],
                               result["system"])
    return times


def syscalls(program, work):
    if not shutil.which("strace"):
        return None
    program.prepare()
    out = os.path.join(work, "strace.txt")
    subprocess.run(["strace", "-c", "-f", "-o", out] + program.argv,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as f:
        for line in f:
            words = line.split()
            if words and words[-1] == "total":
                return int(words[3])
    return None


def peak_rss(program, work):
    """Peak resident memory of one run, in bytes."""
    out = os.path.join(work, "time.txt")
    program.prepare()
    if os.path.exists("/usr/bin/time"):
        subprocess.run(["/usr/bin/time", "-v", "-o", out] + program.argv,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as f:
            for line in f:
                if "Maximum resident set size" in line:
                    return int(line.split(":")[1]) * 1024
    child = subprocess.Popen(program.argv, stdout=subprocess.DEVNULL)
    _, _, usage = os.wait4(child.pid, 0)
    return usage.ru_maxrss * 1024


def same_tree(a, b):
    result = subprocess.run(["diff", "-r", "-q", a, b],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    return result.returncode == 0, result.stdout[:2000]


def same_file(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def median(values):
    return statistics.median(values)


def measure(direction, programs, rounds, entries, work, use_hyperfine):
    """Times the programs round by round; the time of each run per name."""
    runs = {p.name: [] for p in programs}
    for r in range(rounds):
        shift = r % len(programs)
        order = programs[shift:] + programs[:shift]
        if use_hyperfine:
            for name, t in run_round_hyperfine(order, work).items():
                runs[name].append(t)
        else:
            for program in order:
                runs[program.name].append(run_own(program))
        line = "  %s round %d:" % (direction, r + 1)
        for p in programs:
            line += " %s %.2f s" % (p.name, runs[p.name][-1][0])
        say(line)
    return runs


def ratio_pairs(names):
    """Each decls program against each peer (tar and the floor programs)."""
    ours = [n for n in names if n.startswith("decls")]
    peers = [n for n in names if not n.startswith("decls")]
    return [(o, p) for o in ours for p in peers]


def report(direction, programs, runs, entries, calls, rss, file_size,
           command):
    names = [p.name for p in programs]
    row = {"direction": direction, "names": names, "command": command,
           "spread": {}}
    for name in names:
        row[name] = median(t[0] for t in runs[name]) / entries * 1e6
    for ours, peer in ratio_pairs(names):
        ratios = [d[0] / o[0] for d, o in zip(runs[ours], runs[peer])]
        row[ours + "/" + peer] = median(ratios)
        row["spread"][ours + "/" + peer] = [min(ratios), max(ratios)]
        say("  %s %s/%s per round: %s" % (
            direction, ours, peer, " ".join("%.3f" % x for x in ratios)))
    row["user"] = {n: median(t[1] for t in runs[n]) for n in names}
    row["sys"] = {n: median(t[2] for t in runs[n]) for n in names}
    row["calls"] = {n: (calls[n] / entries if calls.get(n) else None)
                    for n in names}
    row["rss"] = rss / file_size
    row["rss_mib"] = rss / (1 << 20)
    return row


def print_table(entries, file_size, rows, rounds):
    """One table per direction (each has its own programs): medians of the
    rounds, every ratio with its spread (min-max), and the command that
    reproduces the row."""
    say("")
    say("%d entries, packed file %.1f MB, %d cores; medians of %d rounds, "
        "ratios with their spread (min-max)" % (
            entries, file_size / 1e6, os.cpu_count(), rounds))
    for row in rows:
        names = row["names"]
        pairs = ratio_pairs(names)
        say("")
        head = "| direction | " + " | ".join(
            ("%s µs/entry" % n) if n == "decls" else n for n in names)
        head += " | " + " | ".join("%s/%s" % pair for pair in pairs)
        head += " | syscalls per entry (%s) | decls peak RSS / file |" % \
            " / ".join(names)
        say(head)
        say("|" + "---|" * (head.count("|") - 1))
        line = "| %s | " % row["direction"]
        line += " | ".join("%.1f" % row[n] for n in names)
        line += " | " + " | ".join(
            "%.2f (%.2f-%.2f)" % ((row["%s/%s" % pair],) +
                                  tuple(row["spread"]["%s/%s" % pair]))
            for pair in pairs)
        calls = [row["calls"][n] for n in names]
        line += " | " + " / ".join("%.2f" % c if c is not None else "-"
                                   for c in calls)
        line += " | %.2f (%.0f MiB) |" % (row["rss"], row["rss_mib"])
        say(line)
        say("user / system seconds (median): " + ", ".join(
            "%s %.2f/%.2f" % (n, row["user"][n], row["sys"][n])
            for n in names))
        say("reproduce: %s" % row["command"])


def bench_size(args, entries, decls, floors, work, use_hyperfine):
    packed = os.path.join(work, "packed-%d-%d.decls" % (entries, args.seed))
    if not os.path.exists(packed):
        say("bench: generating %d entries" % entries)
        subprocess.run([sys.executable, os.path.join(HERE, "make_packed.py"),
                        str(entries), packed, str(args.seed)], check=True)
    file_size = os.path.getsize(packed)

    # The tree tar packs and extracts is the one decls unpacked.
    tree = os.path.join(work, "tree")
    tarball = os.path.join(work, "tree.tar")
    remove(tree)
    subprocess.run([decls, "u", packed, tree], stdout=subprocess.DEVNULL)
    subprocess.run(["tar", "-cf", tarball, "-C", tree, "."], check=True)

    out_u = {n: os.path.join(work, "u-" + n) for n in ("decls", "tar", "floor")}
    out_p = {n: os.path.join(work, "p-" + n) for n in ("decls", "tar", "floor")}
    unpack = [
        Program("decls", [decls, "u", packed, out_u["decls"]], out_u["decls"],
                ok=1),
        Program("tar", ["tar", "-xf", tarball, "-C", out_u["tar"]],
                out_u["tar"], make_target=True),
        Program("floor", [floors["floor_unpack"], packed, out_u["floor"]],
                out_u["floor"]),
    ]
    pack = [
        Program("decls", [decls, "p", out_p["decls"], tree], out_p["decls"],
                ok=1),
        Program("tar", ["tar", "-cf", out_p["tar"], "-C", tree, "."],
                out_p["tar"]),
        Program("floor", [floors["floor_pack"], "-s", tree, out_p["floor"]],
                out_p["floor"]),
    ]
    # decls held to fewer cores (taskset): with one it runs without worker
    # threads, as on a machine of one core.
    for cores in args.cores:
        name = "decls-%dc" % cores
        pin = ["taskset", "-c", "0-%d" % (cores - 1)]
        out_u[name] = os.path.join(work, "u-" + name)
        out_p[name] = os.path.join(work, "p-" + name)
        unpack.insert(1, Program(name, pin + [decls, "u", packed, out_u[name]],
                                 out_u[name], ok=1))
        pack.insert(1, Program(name, pin + [decls, "p", out_p[name], tree],
                               out_p[name], ok=1))
    if args.floor_threads > 1:
        n = str(args.floor_threads)
        out_u["floor-" + n] = os.path.join(work, "u-floor-" + n)
        out_p["floor-" + n] = os.path.join(work, "p-floor-" + n)
        unpack.append(Program("floor-" + n, [
            floors["floor_unpack"], "-t", n, packed, out_u["floor-" + n]],
            out_u["floor-" + n]))
        pack.append(Program("floor-" + n, [
            floors["floor_pack"], "-s", "-t", n, tree, out_p["floor-" + n]],
            out_p["floor-" + n]))

    # Unpacking over the tree of an earlier unpack, synced to the disk:
    # decls writes the new tree beside it, swaps it in and removes the old
    # one; the peer removes the old tree and extracts the new.
    out_o = {n: os.path.join(work, "o-" + n) for n in ("decls", PEER_OVER)}
    over = [
        Program("decls", [decls, "u", packed, out_o["decls"]], out_o["decls"],
                ok=1, old_tree=tarball),
        Program(PEER_OVER, ["sh", "-c", "rm -rf %s && mkdir %s && "
                            "tar -xf %s -C %s" % ((shlex.quote(
                                out_o[PEER_OVER]),) * 2 + (shlex.quote(
                                    tarball), shlex.quote(out_o[PEER_OVER])))],
                out_o[PEER_OVER], old_tree=tarball),
    ]
    for cores in args.cores:
        name = "decls-%dc" % cores
        pin = ["taskset", "-c", "0-%d" % (cores - 1)]
        out_o[name] = os.path.join(work, "o-" + name)
        over.insert(1, Program(name, pin + [decls, "u", packed, out_o[name]],
                               out_o[name], ok=1, old_tree=tarball))

    rows = []
    exact = True
    cases = {"unpack": unpack, "pack": pack, "over": over}
    for direction in args.cases:
        programs = cases[direction]
        runs = measure(direction, programs, args.rounds, entries, work,
                       use_hyperfine)
        for p in programs:
            if not p.name.startswith("decls"):
                continue
            if direction == "over":
                same, diff = same_tree(out_o[p.name], out_o[PEER_OVER])
                left = [n for n in os.listdir(work) if n.startswith("~decls")]
                say("  over: %s tree %s %s's%s" % (
                    p.name, "equals" if same else "DIFFERS FROM", PEER_OVER,
                    "" if not left else "; LEFT BESIDE IT: " +
                    " ".join(left)))
                if not same:
                    say(diff)
                same = same and not left
            elif direction == "unpack":
                same, diff = same_tree(out_u[p.name], out_u["tar"])
                say("  unpack: %s tree %s tar's" % (
                    p.name, "equals" if same else "DIFFERS FROM"))
                if not same:
                    say(diff)
            else:
                same = same_file(out_p[p.name], packed)
                say("  pack: %s output %s the input" % (
                    p.name, "equals" if same else "DIFFERS FROM"))
            exact = exact and same
        calls = {p.name: syscalls(p, work) for p in programs}
        decls_program = programs[0]
        rss = peak_rss(decls_program, work)
        rows.append(report(direction, programs, runs, entries, calls, rss,
                           file_size, row_command(args, entries, direction)))
        for p in programs:
            remove(p.target)
    print_table(entries, file_size, rows, args.rounds)
    return rows, exact


# The native file calls a +relay log counts for the Windows rows.
NT_FILE_CALLS = ("NtCreateFile", "NtOpenFile", "NtClose", "NtReadFile",
                 "NtWriteFile", "NtQueryInformationFile",
                 "NtSetInformationFile", "NtQueryVolumeInformationFile",
                 "NtQueryDirectoryFile", "NtFlushBuffersFile",
                 "NtQueryAttributesFile", "NtQueryFullAttributesFile")
RELAY_KEY = "HKCU\\Software\\Wine\\Debug"


def wine_setup(args):
    """Sets up the wine prefix as .ci/run does and starts the one server
    that serves every run; False where wine is missing."""
    if not shutil.which("wine") or not shutil.which("wineserver"):
        say("bench: no wine; no Windows rows")
        return False
    os.environ.setdefault("WINEPREFIX", os.path.join(ROOT, "build", "wine"))
    os.environ["WINEDEBUG"] = "-all"
    os.environ["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL,
             "stdin": subprocess.DEVNULL}
    subprocess.run(["wine", "reg", "add", "HKCU\\Software\\Wine", "/v",
                    "ShowDotFiles", "/d", "Y", "/f"], **quiet)
    # The prefix is set up once its server is idle; a server made to stay
    # (wineserver -p, as by .ci/run) never is, and serves as it is.
    try:
        subprocess.run(["wineserver", "-w"], timeout=60, **quiet)
    except subprocess.TimeoutExpired:
        pass
    subprocess.run(["wineserver", "-p"], **quiet)
    subprocess.run(["wine", "cmd", "/c", "exit", "0"], **quiet)
    return True


def wine_path(path):
    result = subprocess.run(["winepath", "-w", path], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, check=True)
    return result.stdout.strip()


def nt_calls(program, work):
    """The native file calls of one run, by the +relay log of wine."""
    program.prepare()
    log = os.path.join(work, "relay.txt")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    subprocess.run(["wine", "reg", "add", RELAY_KEY, "/v", "RelayInclude",
                    "/d", ";".join("ntdll." + c for c in NT_FILE_CALLS),
                    "/f"], **quiet)
    try:
        with open(log, "w") as f:
            subprocess.run(program.argv, stdout=subprocess.DEVNULL, stderr=f,
                           env=dict(os.environ, WINEDEBUG="+relay"))
    finally:
        subprocess.run(["wine", "reg", "delete", RELAY_KEY, "/v",
                        "RelayInclude", "/f"], **quiet)
    counts = {}
    with open(log, errors="replace") as f:
        for line in f:
            at = line.find(":Call ntdll.")
            if at < 0:
                continue
            name = line[at + len(":Call ntdll."):].split("(", 1)[0]
            if name in NT_FILE_CALLS:
                counts[name] = counts.get(name, 0) + 1
    os.remove(log)
    return counts


def bench_windows(args, entries, decls, work, use_hyperfine):
    """The Windows rows of one size: decls.exe under wine on all cores and
    on one, against the Linux build and tar, unpack and pack."""
    packed = os.path.join(work, "packed-%d-%d.decls" % (entries, args.seed))
    tree = os.path.join(work, "tree")
    tarball = os.path.join(work, "tree.tar")
    exe = args.windows
    names = ("decls.exe", "decls.exe-1c", "decls", "tar")
    out_u = {n: os.path.join(work, "wu-" + n) for n in names}
    out_p = {n: os.path.join(work, "wp-" + n) for n in names}
    pin = ["taskset", "-c", "0"]
    w = wine_path
    unpack = [
        Program("decls.exe", ["wine", exe, "u", w(packed), w(out_u["decls.exe"])],
                out_u["decls.exe"], ok=1),
        Program("decls.exe-1c", pin + ["wine", exe, "u", w(packed),
                                       w(out_u["decls.exe-1c"])],
                out_u["decls.exe-1c"], ok=1),
        Program("decls", [decls, "u", packed, out_u["decls"]], out_u["decls"],
                ok=1),
        Program("tar", ["tar", "-xf", tarball, "-C", out_u["tar"]],
                out_u["tar"], make_target=True),
    ]
    pack = [
        Program("decls.exe", ["wine", exe, "p", w(out_p["decls.exe"]),
                              w(tree)], out_p["decls.exe"], ok=1),
        Program("decls.exe-1c", pin + ["wine", exe, "p",
                                       w(out_p["decls.exe-1c"]), w(tree)],
                out_p["decls.exe-1c"], ok=1),
        Program("decls", [decls, "p", out_p["decls"], tree], out_p["decls"],
                ok=1),
        Program("tar", ["tar", "-cf", out_p["tar"], "-C", tree, "."],
                out_p["tar"]),
    ]
    # The start of wine and of the program alone: decls.exe without
    # arguments prints its usage and ends with 6.
    start = Program("wine-start", ["wine", exe],
                    os.path.join(work, "wine-start"), ok=6)
    ours = ("decls.exe", "decls.exe-1c")
    peers = ("decls", "tar")
    rows = []
    exact = True
    for direction, programs in (("unpack", unpack), ("pack", pack)):
        if direction not in args.cases:
            continue
        runs = measure("windows " + direction, programs + [start],
                       args.rounds, entries, work, use_hyperfine)
        for name in ours:
            if direction == "unpack":
                same, diff = same_tree(out_u[name], out_u["decls"])
                say("  windows unpack: %s tree %s the Linux build's" % (
                    name, "equals" if same else "DIFFERS FROM"))
                if not same:
                    say(diff)
            else:
                same = same_file(out_p[name], packed)
                say("  windows pack: %s output %s the input" % (
                    name, "equals" if same else "DIFFERS FROM"))
            exact = exact and same
        row = {"direction": direction, "ratios": {}, "spread": {},
               "wine_start": median(t[0] for t in runs["wine-start"]),
               "calls": {}}
        for o in ours:
            for peer in peers:
                ratios = [a[0] / b[0] for a, b in zip(runs[o], runs[peer])]
                key = o + "/" + peer
                row["ratios"][key] = median(ratios)
                row["spread"][key] = [min(ratios), max(ratios)]
                say("  windows %s %s per round: %s" % (
                    direction, key, " ".join("%.3f" % x for x in ratios)))
        for o in ours:
            counts = nt_calls(next(p for p in programs if p.name == o), work)
            row["calls"][o] = {c: n / entries for c, n in counts.items()}
        rows.append(row)
        for p in programs + [start]:
            remove(p.target)
    say("")
    say("Windows build under wine, %d entries: ratios of the medians of %d "
        "rounds, with their spread (min-max); wine is not Windows" % (
            entries, args.rounds))
    pairs = ["%s/%s" % (o, peer) for o in ours for peer in peers]
    say("")
    say("| direction | " + " | ".join(pairs) +
        " | wine's own start, s | Nt file calls per entry (%s) |" %
        " / ".join(ours))
    say("|" + "---|" * (len(pairs) + 3))
    for row in rows:
        calls = " / ".join("%.2f" % sum(row["calls"][o].values())
                           for o in ours)
        say("| %s | " % row["direction"] + " | ".join(
            "%.1f (%.1f-%.1f)" % ((row["ratios"][k],) +
                                  tuple(row["spread"][k])) for k in pairs) +
            " | %.2f | %s |" % (row["wine_start"], calls))
    for row in rows:
        for o in ours:
            say("%s, %s calls per entry: %s" % (
                row["direction"], o, ", ".join(
                    "%s %.2f" % (c, n) for c, n in
                    sorted(row["calls"][o].items(), key=lambda i: -i[1]))))
    argv = ["python3", "bench/run.py", "--sizes", str(entries), "--rounds",
            str(args.rounds), "--cases", ",".join(
                c for c in args.cases if c != "over"), "--cores", "",
            "--seed", str(args.seed), "--windows",
            os.path.relpath(args.windows, ROOT)]
    say("reproduce: %s" % " ".join(shlex.quote(a) for a in argv))
    return rows, exact


def tree_bytes(tree):
    """The bytes of the files below tree."""
    total = 0
    for top, _, files in os.walk(tree):
        for name in files:
            total += os.path.getsize(os.path.join(top, name))
    return total


def bench_inspect(args, entries, decls, work, use_hyperfine):
    """The case "inspect": the verbs that only read, each against the run
    it is held to, side by side in the same rounds. t FILE, l FILE (to a
    file) and d FILE FILE2 against u FILE into a fresh directory; d FILE
    TREE against p of TREE. FILE2 is FILE with one entry in a hundred
    edited and packed again. Targets: t <= 0.05 x u, l <= 0.10 x u, d of
    two files <= 0.10 x u, d of a file and its tree <= 1.0 x p, and the
    peak memory of each <= the inputs' size + 16 MiB."""
    packed = os.path.join(work, "packed-%d-%d.decls" % (entries, args.seed))
    if not os.path.exists(packed):
        say("bench: generating %d entries" % entries)
        subprocess.run([sys.executable, os.path.join(HERE, "make_packed.py"),
                        str(entries), packed, str(args.seed)], check=True)
    tree = os.path.join(work, "inspect-tree")
    edited = os.path.join(work, "inspect-edited")
    packed2 = os.path.join(work, "inspect-edited.decls")
    for path in (tree, edited, packed2):
        remove(path)
    subprocess.run([decls, "u", packed, tree], stdout=subprocess.DEVNULL,
                   check=False)
    subprocess.run([decls, "u", packed, edited], stdout=subprocess.DEVNULL,
                   check=False)
    files = []
    for top, _, names in os.walk(edited):
        files += [os.path.join(top, n) for n in names if n != "_floats.txt"]
    files.sort()
    for path in files[::100]:
        with open(path, "ab") as f:
            f.write(b" edited")
    subprocess.run([decls, "p", packed2, edited], stdout=subprocess.DEVNULL,
                   check=False)
    remove(edited)
    listing = os.path.join(work, "inspect-listing.txt")
    out_u = os.path.join(work, "inspect-u")
    out_p = os.path.join(work, "inspect-p.decls")
    # The exit status of "they differ" on POSIX.
    differ = 8
    q = shlex.quote
    programs = [
        Program("u", [decls, "u", packed, out_u], out_u, ok=1),
        Program("t", [decls, "t", packed], os.path.join(work, "none-t"),
                ok=1),
        Program("l", ["sh", "-c", "%s l %s > %s" % (q(decls), q(packed),
                                                    q(listing))],
                listing, ok=1),
        Program("d", [decls, "d", packed, packed2],
                os.path.join(work, "none-d"), ok=differ),
        Program("p", [decls, "p", out_p, tree], out_p, ok=1),
        Program("d-tree", [decls, "d", packed, tree],
                os.path.join(work, "none-dt"), ok=1),
    ]
    runs = measure("inspect", programs, args.rounds, entries, work,
                   use_hyperfine)
    pairs = [("t", "u", 0.05), ("l", "u", 0.10), ("d", "u", 0.10),
             ("d-tree", "p", 1.0)]
    inputs = {"t": os.path.getsize(packed), "l": os.path.getsize(packed),
              "d": os.path.getsize(packed) + os.path.getsize(packed2),
              "d-tree": os.path.getsize(packed) + tree_bytes(tree)}
    row = {"direction": "inspect", "command": row_command(args, entries,
                                                          "inspect"),
           "ratios": {}, "rss_mib": {}, "inputs_mib": {}}
    say("")
    say("%d entries, packed file %.1f MB, %d cores; medians of %d rounds, "
        "ratios with their spread (min-max)" % (
            entries, os.path.getsize(packed) / 1e6, os.cpu_count(),
            args.rounds))
    say("")
    say("| verb | against | ratio | target | peak RSS | inputs + 16 MiB |")
    say("|---|---|---|---|---|---|")
    met = True
    for ours, peer, target in pairs:
        ratios = [a[0] / b[0] for a, b in zip(runs[ours], runs[peer])]
        program = next(p for p in programs if p.name == ours)
        rss = peak_rss(program, work)
        bound = inputs[ours] + 16 * 2**20
        row["ratios"][ours + "/" + peer] = [median(ratios), min(ratios),
                                            max(ratios)]
        row["rss_mib"][ours] = rss / 2**20
        row["inputs_mib"][ours] = inputs[ours] / 2**20
        ok = median(ratios) <= target and rss <= bound
        met = met and ok
        say("| %s | %s | %.3f (%.3f-%.3f) | <= %.2f | %.1f MiB | %.1f MiB "
            "| %s" % (ours, peer, median(ratios), min(ratios), max(ratios),
                      target, rss / 2**20, bound / 2**20,
                      "met" if ok else "NOT MET"))
    say("reproduce: %s" % row["command"])
    for p in programs:
        remove(p.target)
    for path in (tree, packed2, listing):
        remove(path)
    return [row], met


class Restored(Program):
    """A run that changes its target in place: before each run the target
    is put back from a copy (a tree from its tarball, a file from its
    copy), synced, and left in the caches, as a tree a modder works on is."""

    def __init__(self, name, argv, target, source, ok=0):
        super().__init__(name, argv, target, ok=ok)
        self.source = source

    def prepare(self):
        remove(self.target)
        if self.source.endswith(".tar"):
            os.mkdir(self.target)
            subprocess.run(["tar", "-xf", self.source, "-C", self.target],
                           check=True)
        else:
            shutil.copyfile(self.source, self.target)
        os.sync()

    def prepare_command(self):
        q = shlex.quote
        if self.source.endswith(".tar"):
            script = "rm -rf %s && mkdir %s && tar -xf %s -C %s && sync" % (
                q(self.target), q(self.target), q(self.source), q(self.target))
        else:
            script = "rm -rf %s && cp %s %s && sync" % (
                q(self.target), q(self.source), q(self.target))
        return "sh -c %s" % q(script)


def bench_apply(args, entries, decls, work, use_hyperfine):
    """The case "apply": a mod of 1,000 changed entries (one line edited in
    each) carried onto the game's next version, which changed other lines of
    the same entries: a MOD TREE against u of the tree's packed file into a
    fresh directory, and a MOD FILE against u and p of that file. Targets:
    a into a tree <= 0.10 x u, a into a packed file <= 1.0 x (u + p)."""
    packed = os.path.join(work, "packed-%d-%d.decls" % (entries, args.seed))
    if not os.path.exists(packed):
        say("bench: generating %d entries" % entries)
        subprocess.run([sys.executable, os.path.join(HERE, "make_packed.py"),
                        str(entries), packed, str(args.seed)], check=True)
    names = {k: os.path.join(work, "apply-" + k) for k in (
        "mine", "next", "mod", "next.decls", "tree.tar", "u", "p.decls",
        "target", "target.decls")}
    for path in names.values():
        remove(path)
    for tree in ("mine", "next"):
        subprocess.run([decls, "u", packed, names[tree]],
                       stdout=subprocess.DEVNULL, check=False)
    files = []
    for top, _, found in os.walk(names["mine"]):
        # Entries of several lines, so that the two edits stay apart.
        files += [os.path.relpath(os.path.join(top, n), names["mine"])
                  for n in found if n != "_floats.txt" and
                  os.path.getsize(os.path.join(top, n)) > 300]
    files.sort()
    step = max(1, len(files) // 1000)
    for rel in files[::step][:1000]:
        for tree, mark in (("mine", b"mod"), ("next", b"game")):
            path = os.path.join(names[tree], rel)
            with open(path, "rb") as f:
                lines = f.read().split(b"\n")
            # The mod edits the first line, the game the last one.
            at = 0 if mark == b"mod" else len(lines) - 1
            lines[at] = lines[at] + b" " + mark
            with open(path, "wb") as f:
                f.write(b"\n".join(lines))
    subprocess.run([decls, "d", packed, names["mine"], names["mod"]],
                   stdout=subprocess.DEVNULL, check=False)
    subprocess.run([decls, "p", names["next.decls"], names["next"]],
                   stdout=subprocess.DEVNULL, check=False)
    subprocess.run(["tar", "-cf", names["tree.tar"], "-C", names["next"], "."],
                   check=True)
    programs = [
        Program("u", [decls, "u", names["next.decls"], names["u"]],
                names["u"], ok=1),
        Program("p", [decls, "p", names["p.decls"], names["next"]],
                names["p.decls"], ok=1),
        Restored("a-tree", [decls, "a", names["mod"], names["target"]],
                 names["target"], names["tree.tar"], ok=1),
        Restored("a-file", [decls, "a", names["mod"], names["target.decls"]],
                 names["target.decls"], names["next.decls"], ok=1),
    ]
    runs = measure("apply", programs, args.rounds, entries, work,
                   use_hyperfine)
    say("")
    say("%d entries, a mod of 1,000 entries; medians of %d rounds, ratios "
        "with their spread (min-max)" % (entries, args.rounds))
    say("")
    say("| run | against | ratio | target |")
    say("|---|---|---|---|")
    tree = [a[0] / u[0] for a, u in zip(runs["a-tree"], runs["u"])]
    whole = [a[0] / (u[0] + p[0]) for a, u, p in zip(
        runs["a-file"], runs["u"], runs["p"])]
    row = {"direction": "apply", "command": row_command(args, entries,
                                                        "apply"),
           "ratios": {"a-tree/u": [median(tree), min(tree), max(tree)],
                      "a-file/(u+p)": [median(whole), min(whole),
                                       max(whole)]}}
    met = median(tree) <= 0.10 and median(whole) <= 1.0
    say("| a MOD TREE | u | %.3f (%.3f-%.3f) | <= 0.10 | %s" % (
        median(tree), min(tree), max(tree),
        "met" if median(tree) <= 0.10 else "NOT MET"))
    say("| a MOD FILE | u + p | %.3f (%.3f-%.3f) | <= 1.00 | %s" % (
        median(whole), min(whole), max(whole),
        "met" if median(whole) <= 1.0 else "NOT MET"))
    say("reproduce: %s" % row["command"])
    for path in names.values():
        remove(path)
    return [row], met


def row_command(args, entries, direction):
    """The one command that measures that row again."""
    argv = ["python3", "bench/run.py", "--sizes", str(entries), "--rounds",
            str(args.rounds), "--cases", direction, "--cores",
            ",".join(str(c) for c in args.cores), "--seed", str(args.seed)]
    if args.floor_threads > 1 and direction != "over":
        argv += ["--floor-threads", str(args.floor_threads)]
    if args.no_hyperfine:
        argv.append("--no-hyperfine")
    return " ".join(shlex.quote(a) for a in argv)


def bench_floats(args, decls, work):
    """The float case (--floats MB): packed files of MB megabytes of floats
    and no trunks, one of random finite 32-bit patterns, one of subnormals
    (the longest lines) and one of values from 100 to 1000 (the shortest
    lines a value of "%f" makes, 12 bytes). Unpack is timed against copying
    the _floats.txt it writes (cp, the copy removed before each run); pack
    is timed too. The peak resident memory of both is held against the
    packed file's size. Targets: unpack <= 3 x the copy, peak memory of
    unpack <= 1.1 x the packed file + 16 MiB, of pack <= 1.2 x + 16 MiB."""
    import array
    import random
    count = int(args.floats * 1000000) // 4
    exact = True
    for kind in ("random", "subnormal", "short"):
        rng = random.Random(args.seed)
        bits = array.array("I")
        if kind == "short":
            bits = array.array("I", array.array(
                "f", (rng.uniform(100, 999.9) for _ in range(count))).tobytes())
        while len(bits) < count:
            b = rng.getrandbits(32)
            if kind == "subnormal":
                b &= 0x807FFFFF
            elif (b >> 23) & 0xFF == 0xFF:
                continue
            bits.append(b)
        if sys.byteorder != "little":
            bits.byteswap()
        packed = os.path.join(work, "floats-%s.decls" % kind)
        with open(packed, "wb") as f:
            f.write(struct.pack("<II", 0, count))
            f.write(bits.tobytes())
        del bits
        tree = os.path.join(work, "floats-%s" % kind)
        text = os.path.join(tree, "_floats.txt")
        copy = os.path.join(work, "floats-copy.txt")
        repacked = os.path.join(work, "floats-repacked.decls")
        unpack, cp, ratios, pack = [], [], [], []
        rss = {"u": [], "p": []}

        def timed(argv, letter):
            """Runs decls under /usr/bin/time: its seconds, its peak RSS
            kept."""
            start = time.perf_counter()
            run = subprocess.run(["/usr/bin/time", "-f", "%M", decls] + argv,
                                 stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True)
            seconds = time.perf_counter() - start
            rss[letter].append(
                int(run.stderr.strip().splitlines()[-1]) * 1024)
            return seconds

        for _ in range(args.rounds):
            remove(tree)
            unpack.append(timed(["u", packed, tree], "u"))
            remove(copy)
            start = time.perf_counter()
            subprocess.run(["cp", text, copy], check=True)
            cp.append(time.perf_counter() - start)
            ratios.append(unpack[-1] / cp[-1])
            remove(repacked)
            pack.append(timed(["p", repacked, tree], "p"))
            if not same_file(packed, repacked):
                exact = False
        size = os.path.getsize(packed)
        say("floats, %s: %d values, %.1f MB packed, _floats.txt %.1f MB" % (
            kind, count, size / 1e6, os.path.getsize(text) / 1e6))
        say("  decls u %.3f s (%.3f-%.3f), cp %.3f s (%.3f-%.3f): "
            "%.2f x (%.2f-%.2f; target <= 3.0)" % (
                median(unpack), min(unpack), max(unpack), median(cp),
                min(cp), max(cp), median(ratios), min(ratios), max(ratios)))
        say("  decls p %.3f s (%.3f-%.3f)" % (median(pack), min(pack),
                                               max(pack)))
        for letter, factor in (("u", 1.1), ("p", 1.2)):
            bound = factor * size + 16 * 1024 * 1024
            peaks = rss[letter]
            say("  decls %s peak RSS %.1f MiB (%.1f-%.1f) = %.2f x the "
                "packed file; target <= %.1f x + 16 MiB = %.1f MiB: %s" % (
                    letter, median(peaks) / 2**20, min(peaks) / 2**20,
                    max(peaks) / 2**20, median(peaks) / size, factor,
                    bound / 2**20,
                    "met" if max(peaks) <= bound else "NOT MET"))
        say("  round trip byte-exact: %s" % ("yes" if exact else "NO"))
        say("  again: python3 bench/run.py --floats %s --rounds %d --seed %d"
            % (args.floats, args.rounds, args.seed))
        for path in (tree, copy, repacked, packed):
            remove(path)
    return 0 if exact else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="10000,100000,500000")
    parser.add_argument("--rounds", type=int, default=5,
                        help="rounds per case, at least %d: every figure "
                             "is their median" % FEWEST_ROUNDS)
    parser.add_argument("--cases", default="unpack,pack,over",
                        help="which cases to time: unpack (into nothing), "
                             "pack, over (unpack over a synced old tree), "
                             "inspect (t, l and d against u and p), "
                             "apply (a against u and p)")
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--decls", help="the decls program to time")
    parser.add_argument("--floor-threads", type=int, default=0,
                        help="also time the floor programs with N threads")
    parser.add_argument("--cores", default="1,2",
                        help="also time decls held to each of these numbers "
                             "of cores (taskset); empty for none")
    parser.add_argument("--floats", type=float, metavar="MB",
                        help="time only the float case: MB megabytes of "
                             "floats unpacked and packed back")
    parser.add_argument("--no-hyperfine", action="store_true")
    parser.add_argument("--windows", metavar="EXE",
                        help="also time this Windows build of decls under "
                             "wine against the Linux build and tar")
    parser.add_argument("--results",
                        help="where the results go as JSON (default: "
                             "results.json in the work directory)")
    parser.add_argument("--plot", metavar="FILE.svg",
                        help="draw µs per entry against entries "
                             "(bench/plot.py)")
    args = parser.parse_args()
    args.cores = [int(c) for c in args.cores.split(",") if c]
    if args.rounds < FEWEST_ROUNDS:
        parser.error("--rounds must be at least %d: a figure is the median "
                     "of that many rounds at least" % FEWEST_ROUNDS)
    args.cases = [c for c in args.cases.split(",") if c]
    unknown = [c for c in args.cases
               if c not in ("unpack", "pack", "over", "inspect", "apply")]
    if unknown or not args.cases:
        parser.error("--cases takes unpack, pack, over, inspect and apply")
    if args.cores and not shutil.which("taskset"):
        say("bench: no taskset; decls is timed on all cores only")
        args.cores = []

    ensure_tools(not args.no_hyperfine, bool(args.plot))
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    use_hyperfine = not args.no_hyperfine and shutil.which("hyperfine")
    decls, floors = build(args, work)
    if args.floats:
        say("bench: %d cores; %d rounds" % (os.cpu_count(), args.rounds))
        say("bench: %s" % " ".join(shlex.quote(a) for a in sys.argv))
        return bench_floats(args, decls, work)
    sizes = [int(s) for s in args.sizes.split(",")]
    say("bench: %d cores; timing with %s; %d rounds" % (
        os.cpu_count(), "hyperfine" if use_hyperfine else "its own loop",
        args.rounds))
    say("bench: %s" % " ".join(shlex.quote(a) for a in sys.argv))

    if args.windows:
        args.windows = os.path.abspath(args.windows)
        if not wine_setup(args):
            args.windows = None
    results = {}
    windows = {}
    all_exact = True
    inspect = "inspect" in args.cases
    apply = "apply" in args.cases
    args.cases = [c for c in args.cases if c not in ("inspect", "apply")]
    for entries in sizes:
        results[entries], exact = [], True
        if args.cases:
            results[entries], exact = bench_size(args, entries, decls, floors,
                                                 work, use_hyperfine)
        if inspect:
            rows, _ = bench_inspect(args, entries, decls, work, use_hyperfine)
            results[entries] += rows
        if apply:
            rows, _ = bench_apply(args, entries, decls, work, use_hyperfine)
            results[entries] += rows
        all_exact = all_exact and exact
        if args.windows:
            windows[entries], exact = bench_windows(args, entries, decls,
                                                    work, use_hyperfine)
            all_exact = all_exact and exact

    if len(sizes) > 1:
        small, large = min(sizes), max(sizes)
        say("")
        for direction in ("unpack", "pack"):
            if direction not in args.cases:
                continue
            i = args.cases.index(direction)
            for ours in ["decls"] + ["decls-%dc" % c for c in args.cores]:
                key = ours + "/floor"
                a = results[small][i][key]
                b = results[large][i][key]
                say("growth, %s: %s %.3f at %d, %.3f at %d: %.3f x" % (
                    direction, key, a, small, b, large, b / a))
    results_path = os.path.abspath(
        args.results or os.path.join(work, "results.json"))
    with open(results_path, "w") as f:
        json.dump({"command": sys.argv, "cores": os.cpu_count(),
                   "rounds": args.rounds,
                   "sizes": {str(n): rows for n, rows in results.items()},
                   **({"windows": {str(n): rows for n, rows in
                                   windows.items()}} if windows else {})},
                  f, indent=1)
    say("bench: results in %s" % results_path)
    if args.plot:
        python = plotting_python()
        if python is None:
            say("bench: no matplotlib (Debian: python3-matplotlib); "
                "no plot drawn")
            return 1
        subprocess.run([python, os.path.join(HERE, "plot.py"), results_path,
                        args.plot], check=True)
        say("bench: plot in %s" % args.plot)
    if not all_exact:
        say("bench: AN OUTPUT WAS NOT EXACT")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
