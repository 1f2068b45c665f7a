#!/usr/bin/env python3
"""Turns the benchmark's result files into the one table scripts/bench.sh prints.

  report.py table RESULTS              the table, from calls.tsv, scaling.tsv, memory.tsv,
                                       hostile.tsv, micro.json and callgrind/ in RESULTS
  report.py callgrind-profile RESULTS  annotates the library's unlockDocument dump
"""
import glob
import json
import os
import re
import subprocess
import sys

PRIMARY_TARGET = {"https": 1.05, "http": 1.10}
# Plain HTTP CPU per call against raw libcurl: every export, and the library's copy without its
# own wiping of its buffers.
HTTP_CPU_TARGET = 1.10
UNWIPED_CPU_TARGET = 1.05
MICRO_TARGET_NS = {"BM_DocumentJson_Typical": 5000}
READER_TARGET_NS = 10000  # readers of a body of a few hundred bytes
# CPU per call ratios of the TLS rows (at most) and the bundle's throughput against raw
# libcurl with one certificate (at least, at these thread counts).
TLS_RATIO_TARGET = {"library-bundle/library-1-cert": 1.10, "library-1-cert/raw-1-cert": 0.50,
                    "library-bundle/raw-bundle": 0.05}
TLS_SCALING_TARGET = {8: 1.5, 15: 1.5}
# Client CPU per call, library / raw libcurl with a shared CA store, TLS sessions and names.
SHARED_FLOOR_TARGET = 1.10


def rows(path, tag):
    if not os.path.exists(path):
        return []
    out = []
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if fields and fields[0] == tag:
                out.append(fields[1:])
    return out


def callgrind_dumps(results, folder="callgrind"):
    """{(side, call, scheme): instructions per call} from the client-request dumps."""
    counts = {}
    batch = 5
    for path in glob.glob(os.path.join(results, folder, "calls.*")):
        desc = None
        summary = None
        totals = None
        with open(path, errors="replace") as f:
            for line in f:
                if line.startswith("desc: Trigger: Client Request: "):
                    desc = line.split("Client Request: ", 1)[1].strip()
                elif line.startswith("summary:"):
                    summary = int(line.split()[1])
                elif line.startswith("totals:"):
                    totals = int(line.split()[1])
        # The summary is what the dump counted since the last zeroing (callgrind_annotate's
        # program total); the cost lines' totals can also hold costs of calls still running
        # at the dump.
        total = summary if summary is not None else totals
        parts = (desc or "").split()
        if len(parts) == 3 and total is not None:
            counts[tuple(parts)] = (total / batch, path)
    return counts


def fmt(value, digits=1):
    return f"{value:,.{digits}f}"


class Table:
    def __init__(self):
        self.lines = []

    def add(self, *cells):
        self.lines.append([str(c) for c in cells])

    def rule(self, title):
        self.lines.append(title)

    def render(self):
        cells = [line for line in self.lines if isinstance(line, list)]
        widths = [max(len(row[i]) for row in cells) for i in range(len(cells[0]))]
        total = sum(widths) + 3 * (len(widths) - 1)
        out = []
        for line in self.lines:
            if isinstance(line, str):
                out.append("-" * total)
                out.append(line)
            else:
                out.append(" | ".join(c.ljust(w) if i < 2 else c.rjust(w)
                                      for i, (c, w) in enumerate(zip(line, widths))))
        return "\n".join(out)


def table(results):
    t = Table()
    t.add("Measure", "Case", "Library", "Raw libcurl / floor", "Ratio median [q1-q3]",
          "Target", "Result")
    machine = rows(os.path.join(results, "machine.tsv"), "machine")
    load_end = rows(os.path.join(results, "machine.tsv"), "load")
    if machine:
        cpus, load, kernel = machine[0]
        end = load_end[0][0] if load_end else "?"
        t.rule(f"Machine: {cpus} CPUs online, load average (1/5/15 min) {load} at start, "
               f"{end} at the end; kernel {kernel}")

    calls = rows(os.path.join(results, "calls.tsv"), "call")
    checks = rows(os.path.join(results, "calls.tsv"), "check")
    if checks:
        same = sum(1 for c in checks if c[2] == "same")
        bad = [f"{c[0]} {c[1]}: {c[2]} {c[5]}" for c in checks if c[2] != "same"]
        t.rule(f"Same request on both sides (server log: method, target, request bytes, body "
               f"bytes, status): {same} of {len(checks)} cases" +
               ("" if not bad else "; differ: " + "; ".join(bad)))
    if calls:
        n = calls[0][-1]
        t.rule(f"Per call, interleaved batches ({n} calls per side and case); wall and CPU "
               f"time of the client process in microseconds")
        for kind, lib_i, raw_i, med_i in (("wall", 3, 4, 5), ("CPU", 8, 9, 10)):
            for c in calls:
                call, scheme, primary = c[0], c[1], c[2] == "1"
                ratio, q1, q3 = float(c[med_i]), float(c[med_i + 1]), float(c[med_i + 2])
                target = PRIMARY_TARGET[scheme] if primary else None
                if kind == "CPU" and scheme == "http":
                    target = HTTP_CPU_TARGET
                verdict = "" if target is None else ("met" if ratio <= target else "MISSED")
                failures = int(c[17])
                if failures:
                    verdict += f" ({failures} failed calls)"
                t.add(f"{kind} us/call", f"{call} {scheme}", fmt(float(c[lib_i])),
                      fmt(float(c[raw_i])), f"{ratio:.3f} [{q1:.3f}-{q3:.3f}]",
                      f"<= {target:.2f}" if target else "-", verdict)
        wiping = rows(os.path.join(results, "wiping.tsv"), "wiping")
        if wiping:
            t.rule("Wiping libcurl's blocks: the library's CPU us/call with libcurl's memory "
                   "functions the library's (wiping) and libcurl's own (libcurl initialised "
                   "first), interleaved batches in one process; raw libcurl above shares the "
                   "process's libcurl, so the ratios above do not show this")
            for call, scheme, wiped, unwiped, ratio, q1, q3 in wiping:
                t.add("wiping CPU us", f"{call} {scheme}", f"{fmt(float(wiped))} wiped",
                      f"{fmt(float(unwiped))} unwiped",
                      f"{float(ratio):.3f} [{float(q1):.3f}-{float(q3):.3f}]", "-", "")
        dumps = callgrind_dumps(results)
        if dumps:
            t.rule("Instructions per call in the client process (callgrind, 5 calls per side "
                   "and case; independent of machine load)")
            for c in calls:
                call, scheme = c[0], c[1]
                lib = dumps.get(("library", call, scheme))
                raw = dumps.get(("raw", call, scheme))
                if lib and raw:
                    t.add("instructions/call", f"{call} {scheme}", fmt(lib[0], 0), fmt(raw[0], 0),
                          f"{lib[0] / raw[0]:.3f}", "-", f"{lib[0] - raw[0]:+,.0f}")
        unwiped = callgrind_dumps(results, "callgrind-unwiped")
        if dumps and unwiped:
            t.rule("Wiping libcurl's blocks: library instructions per call with libcurl's memory "
                   "functions the library's (wiping) against libcurl's own (initialised first)")
            for c in calls:
                call, scheme = c[0], c[1]
                wiped = dumps.get(("library", call, scheme))
                plain = unwiped.get(("library", call, scheme))
                if wiped and plain:
                    t.add("wiping/call", f"{call} {scheme}", fmt(wiped[0], 0), fmt(plain[0], 0),
                          f"{wiped[0] / plain[0]:.3f}", "-", f"{wiped[0] - plain[0]:+,.0f}")
        t.rule("Heap blocks per call (counting malloc family; libcurl, OpenSSL and the C++ "
               "runtime included)")
        for c in calls:
            call, scheme = c[0], c[1]
            la, ra, lb, rb = float(c[13]), float(c[14]), float(c[15]), float(c[16])
            t.add("allocations/call", f"{call} {scheme}", fmt(la), fmt(ra),
                  f"{la / ra:.3f}" if ra else "-", "-",
                  f"+{fmt(la - ra)} blocks, +{fmt(lb - rb, 0)} bytes")

    unwiped_rows = rows(os.path.join(results, "unwiped.tsv"), "unwiped")
    if unwiped_rows:
        n = unwiped_rows[0][-1]
        t.rule(f"Plain HTTP, three sides interleaved in one process ({n} calls per side and "
               f"case): the library, its copy built without its own wiping of its buffers "
               f"(bench/no_wipe.cpp), raw libcurl; libcurl's blocks are wiped for all three; "
               f"CPU us per call")
        for c in unwiped_rows:
            call, scheme = c[0], c[1]
            lib, copy, raw = (float(x) for x in c[2:5])
            fails = int(c[11])
            for label, value, (med, q1, q3), target in (
                    ("CPU us/call", lib, c[5:8], HTTP_CPU_TARGET),
                    ("CPU unwiped", copy, c[8:11], UNWIPED_CPU_TARGET)):
                ratio = float(med)
                verdict = "met" if ratio <= target else "MISSED"
                if fails:
                    verdict += f" ({fails} failed calls)"
                t.add(label, f"{call} {scheme}", fmt(value), fmt(raw),
                      f"{ratio:.3f} [{float(q1):.3f}-{float(q3):.3f}]", f"<= {target:.2f}",
                      verdict)
    scaling = rows(os.path.join(results, "scaling.tsv"), "scaling")
    if scaling:
        cpus = int(machine[0][0]) if machine else 1
        t.rule("Scaling: unlockDocument, calls per second (median of rounds; range of the "
               "library's rounds under Result), ratio to one thread, cores busy in the client process; target >= 0.8 x threads up "
               f"to {cpus} CPUs over HTTPS; the http rows show the same calls without TLS")
        base = {}
        for s in scaling:
            if int(s[1]) == 1:
                base[s[0]] = (float(s[2]), float(s[5]))
        for s in scaling:
            route, threads = s[0], int(s[1])
            lib, raw = float(s[2]), float(s[5])
            lib_ratio = lib / base[route][0] if base.get(route) else 0
            raw_ratio = raw / base[route][1] if base.get(route) else 0
            target = 0.8 * threads if threads <= cpus and route.startswith("https") else None
            verdict = "" if target is None else ("met" if lib_ratio >= target else "MISSED")
            fails = int(s[8]) + int(s[9])
            if fails:
                verdict += f" ({fails} failed calls)"
            lib_cores = f", {float(s[10]):.1f} cores" if len(s) > 10 else ""
            raw_cores = f", {float(s[11]):.1f} cores" if len(s) > 11 else ""
            spread = f"lib {fmt(float(s[3]), 0)}-{fmt(float(s[4]), 0)}/s"
            t.add(f"scaling {route}", f"{threads} threads",
                  f"{fmt(lib, 0)}/s x{lib_ratio:.2f}{lib_cores}",
                  f"{fmt(raw, 0)}/s x{raw_ratio:.2f}{raw_cores}",
                  f"{lib / raw:.3f} lib/raw" if raw else "-",
                  f">= x{target:.1f}" if target else "-", f"{verdict} {spread}".strip())

    tls_table(t, results, "tls.tsv", True,
              "OpenSSL configured with P-384 first (OPENSSL_CONF), as on this machine")
    tls_table(t, results, "tls-defaults.tsv", False,
              "OpenSSL's defaults (raw libcurl gets X25519 too), no targets")
    round_trip_table(t, results)
    reuse = rows(os.path.join(results, "reuse-floor.tsv"), "reuse-floor")
    if reuse:
        n = reuse[0][-1]
        t.rule(f"The floor below the fresh handle per call: the library against raw libcurl on "
               f"one reused easy handle (its connection stays open), CPU us per call, "
               f"interleaved batches ({n} calls per side); no target")
        for call, scheme, lib, raw, median, q1, q3, fails, _ in reuse:
            t.add("CPU vs reused", f"{call} {scheme}", fmt(float(lib)), fmt(float(raw)),
                  f"{float(median):.2f} [{float(q1):.2f}-{float(q3):.2f}]", "-",
                  f"({fails} failed calls)" if fails != "0" else "")

    memory = rows(os.path.join(results, "memory.tsv"), "memory")
    if memory:
        t.rule("Memory: one process, the five calls over HTTPS in turn (VmHWM = peak resident, "
               "live = heap blocks taken and not given back)")
        first = memory[0]
        for m in memory:
            growth = int(m[1]) - int(first[1])
            t.add("memory", f"after {m[0]} calls", f"peak {fmt(int(m[1]), 0)} kB",
                  f"resident {fmt(int(m[2]), 0)} kB", f"live blocks {m[3]}",
                  "no growth", f"peak +{growth} kB" + (f", {m[4]} failed" if m[4] != "0" else ""))

    hostile = rows(os.path.join(results, "hostile.tsv"), "hostile")
    if hostile:
        t.rule("Hostile peers: one call each in a process of its own against the test service's "
               "streams (bounded at 256 MiB and 20 s); result and status, peak resident growth "
               "over the call, body bytes the peer got out")
        for label, result, status, ms, before, after, sent in hostile:
            sent_text = f"{fmt(int(sent), 0)} B sent" if sent.isdigit() else "sent ?"
            t.add("hostile peer", label, f"{result} / {status}, {fmt(float(ms), 0)} ms",
                  f"peak +{fmt(int(after) - int(before), 0)} kB", sent_text, "-", "")

    micro_path = os.path.join(results, "micro.json")
    if os.path.exists(micro_path):
        with open(micro_path) as f:
            micro = json.load(f)
        t.rule("In-process (Google Benchmark, 5 repetitions; median CPU time per operation, "
               "spread = coefficient of variation)")
        medians = {}
        cvs = {}
        for b in micro.get("benchmarks", []):
            name = b.get("run_name", b["name"])
            if b.get("aggregate_name") == "median":
                medians[name] = b
            elif b.get("aggregate_name") == "cv":
                cvs[name] = b
        for name, b in medians.items():
            ns = b["cpu_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b.get("time_unit", "ns")]
            cv = cvs.get(name, {}).get("cpu_time")
            target = MICRO_TARGET_NS.get(name)
            if target is None and name.startswith("BM_Read"):
                target = READER_TARGET_NS
            verdict = "" if target is None else ("met" if ns <= target else "MISSED")
            extra = f" ({int(b['bytes'])} B)" if "bytes" in b else ""
            t.add("in-process", name[3:] + extra, f"{fmt(ns)} ns", "-",
                  f"cv {cv * 100:.1f}%" if cv is not None else "-",
                  f"<= {target / 1000:.0f} us" if target else "-", verdict)
    print(t.render())


def round_trip_table(t, results):
    path = os.path.join(results, "round-trips.tsv")
    trips = rows(path, "rtt")
    delay = rows(path, "rtt-delay")
    floor_cpu = rows(path, "shared-floor")
    checks = rows(path, "check")
    if trips:
        rt = delay[0][0] if delay else "?"
        n = trips[0][-1]
        t.rule(f"Round trips: wall time per call through the delay relay (one round trip "
               f"{rt} ms; the relay answers TCP's handshake at once, so TCP's round trip is not "
               f"in these figures), median [q1-q3] of {n} calls per side, one at a time; raw "
               f"libcurl keeps one CA store, TLS sessions and names. Floor beyond TCP: TLS 1 + "
               f"HTTP 1, + CONNECT 1 through a proxy, + the NTLM challenge 1")
        by = {(r[0], r[1], r[2]): r for r in trips}
        for route, call, side in [(r[0], r[1], r[2]) for r in trips if r[2] == "library"]:
            lib = by[(route, call, "library")]
            raw = by.get((route, call, "raw"))
            floor = int(lib[3])
            median, q1, q3 = (float(x) for x in lib[4:7])
            fails = int(lib[9]) + (int(raw[9]) if raw else 0)
            raw_text = f"{float(raw[4]):.2f} RT" if raw else "-"
            over = median - floor
            t.add("round trips", f"{call}, {route}", f"{median:.2f} RT, {fmt(float(lib[7]), 0)} ms",
                  f"{raw_text} / floor {floor}", f"{median:.2f} [{q1:.2f}-{q3:.2f}]",
                  f"floor {floor}",
                  f"{over:+.2f} RT over the floor" + (f" ({fails} failed calls)" if fails else ""))
    if floor_cpu:
        same = sum(1 for c in checks if c[2] == "same")
        bad = [f"{c[0]}: {c[2]} {c[5]}" for c in checks if c[2] != "same"]
        n = floor_cpu[0][-1]
        t.rule(f"CPU per call against raw libcurl with the same shared CA store, TLS-session "
               f"share and DNS share, direct over HTTPS without delay, interleaved batches ({n} "
               f"calls per side); same request on both sides: {same} of {len(checks)}" +
               ("" if not bad else "; differ: " + "; ".join(bad)))
        for call, lib, raw, median, q1, q3, fails, _ in floor_cpu:
            ratio = float(median)
            verdict = "met" if ratio <= SHARED_FLOOR_TARGET else "MISSED"
            if fails != "0":
                verdict += f" ({fails} failed calls)"
            t.add("CPU us/call shared", call, fmt(float(lib)), fmt(float(raw)),
                  f"{ratio:.3f} [{float(q1):.3f}-{float(q3):.3f}]",
                  f"<= {SHARED_FLOOR_TARGET:.2f}", verdict)


def tls_table(t, results, name, targets, groups):
    path = os.path.join(results, name)
    cells = rows(path, "tls")
    ratios = rows(path, "tls-ratio")
    scaling = rows(path, "tls-scaling")
    if not cells:
        return
    bundle = rows(os.path.join(results, "bundle.tsv"), "bundle")
    certs = bundle[0][0] if bundle else "?"
    n = cells[0][-1]
    t.rule(f"TLS, {groups}: a real CA bundle ({certs} certificates) and a one-certificate file, "
           f"nginx TLS 1.3: the library reads the file once and resumes sessions, raw libcurl "
           f"parses it and makes a full handshake per request; CPU and wall us per call, "
           f"medians of interleaved batches ({n} calls per side and cell)")
    for c in cells:
        call, label = c[0], c[1]
        lib, raw, lib_wall, raw_wall = (float(x) for x in c[2:6])
        failures = int(c[6])
        t.add("tls CPU us/call", f"{call} {label}", fmt(lib), fmt(raw), f"{lib / raw:.3f}",
              "-", f"wall {fmt(lib_wall, 0)} / {fmt(raw_wall, 0)} us" +
              (f" ({failures} failed calls)" if failures else ""))
    dumps = callgrind_dumps(results) if targets else {}
    for call in sorted({c[0] for c in cells}):
        one = dumps.get(("library", call, "https"))
        lib = dumps.get(("library", call, "https-bundle"))
        raw = dumps.get(("raw", call, "https-bundle"))
        if one and lib and raw:
            t.add("tls instructions", f"{call} bundle (callgrind)", fmt(lib[0], 0), fmt(raw[0], 0),
                  f"{lib[0] / raw[0]:.3f}", "-",
                  f"library 1-cert {fmt(one[0], 0)}: x{lib[0] / one[0]:.3f}")
    for r in ratios:
        call, name = r[0], r[1]
        median, q1, q3 = (float(x) for x in r[2:5])
        target = TLS_RATIO_TARGET.get(name) if targets else None
        verdict = "" if target is None else ("met" if median <= target else "MISSED")
        t.add("tls CPU ratio", f"{call} {name.replace('/', ' / ')}", "-", "-",
              f"{median:.3f} [{q1:.3f}-{q3:.3f}]", f"<= {target:.2f}" if target else "-",
              verdict)
    if scaling:
        t.rule(f"TLS throughput, {groups}: unlockDocument calls per second (median of rounds), library with "
               "the bundle against raw libcurl with one certificate; the other two sides under "
               "Result")
        rate = {(s[0], int(s[1])): s for s in scaling}
        for threads in sorted({int(s[1]) for s in scaling}):
            lib = rate.get(("library-bundle", threads))
            raw = rate.get(("raw-1-cert", threads))
            if not lib or not raw:
                continue
            ratio = float(lib[2]) / float(raw[2]) if float(raw[2]) else 0
            target = TLS_SCALING_TARGET.get(threads) if targets else None
            verdict = "" if target is None else ("met" if ratio >= target else "MISSED")
            others = []
            for side in ("library-1-cert", "raw-bundle"):
                o = rate.get((side, threads))
                if o:
                    others.append(f"{side} {fmt(float(o[2]), 0)}/s")
            fails = sum(int(s[6]) for s in scaling if int(s[1]) == threads)
            if fails:
                others.append(f"{fails} failed calls")
            t.add("tls scaling", f"{threads} threads",
                  f"{fmt(float(lib[2]), 0)}/s, {float(lib[5]):.1f} cores",
                  f"{fmt(float(raw[2]), 0)}/s, {float(raw[5]):.1f} cores", f"{ratio:.2f}",
                  f">= {target:.1f}" if target else "-", f"{verdict} " + "; ".join(others))


def callgrind_profile(results):
    dumps = callgrind_dumps(results)
    for call in ("unlockDocument",):
        for scheme in ("https", "http"):
            entry = dumps.get(("library", call, scheme))
            if not entry:
                continue
            out = subprocess.run(["callgrind_annotate", "--inclusive=yes", entry[1]],
                                 capture_output=True, text=True).stdout
            keep = out.splitlines()[:80]
            with open(os.path.join(results, f"profile-{call}-{scheme}.txt"), "w") as f:
                f.write("\n".join(keep) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("table", "callgrind-profile"):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    if sys.argv[1] == "table":
        table(sys.argv[2])
    else:
        callgrind_profile(sys.argv[2])
