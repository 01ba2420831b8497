#!/usr/bin/env python3
"""Benchmarks of flash-update-cli, radio-sim and the main window; prints one table.

Run by ./bench.sh after it has built the programs. Every figure is a median of several runs
where the runs are short; the two runs at 57600 baud take about 80 s each and are run once (the
lone run of the bench of radios is the wire-ratio run). Work files go to a temporary directory,
removed at the end unless --keep is given.
"""

import argparse
import json
import os
import platform
import random
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BAUD = 57600
BITS_PER_BYTE = 10            # start, 8 data bits, stop
ERASE_MS = 200
MODEL = 731                   # the Heron; the file names start with its code
WIRE_FIRMWARE_BYTES = 256 * 1024
WIRE_SPLIT_BYTES = 16 * 1024  # about 5 s at 57600 baud: enough frames for the split
OVERHEAD_SMALL_BYTES = 16     # one data record: the fixed cost of a run, subtracted
OVERHEAD_RUNS = 5
FRAME_SPLIT_RUNS = 3
TRANSCRIPT_LINES = (10000, 20000)
TRANSCRIPT_RUNS = 7
MEMORY_SMALL_BYTES = 64 * 1024
MEMORY_LARGE_BYTES = 4 * 1024 * 1024
MEMORY_RECORD_BYTES = 64
SIM_FLASH_BYTES = 1 << 20
STARTUP_RUNS = 5
PARALLEL_RADIOS = 8
STATION_RADIOS = 32

TARGET_WIRE_RATIO = 1.03
TARGET_FRAME_US = 100.0
TARGET_TRANSCRIPT_RATIO = 2.2
TARGET_MEMORY_SPREAD_KIB = 1024
TARGET_MEMORY_PEAK_KIB = 32 * 1024
TARGET_PARALLEL_RATIO = 1.1

SIM_START_TIMEOUT_S = 10
SIM_STOP_TIMEOUT_S = 15
RUN_TIMEOUT_S = 300           # no run of the bench comes near this; a hung run is killed


class BenchError(Exception):
    pass


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---- Processes ----

class Sim:
    """A radio-sim serving a pseudo-terminal until stopped."""

    def __init__(self, exe, cwd, args):
        self.cwd = cwd
        self.err = open(os.path.join(cwd, "radio-sim.err"), "wb")
        self.proc = subprocess.Popen([exe, *args], cwd=cwd, stdout=subprocess.PIPE, stderr=self.err)
        ready, _, _ = select.select([self.proc.stdout], [], [], SIM_START_TIMEOUT_S)
        line = self.proc.stdout.readline().decode().strip() if ready else ""
        if not line.startswith("/"):
            self.stop(check=False)
            raise BenchError(f"radio-sim did not start in {cwd}")
        self.pty = line

    def stop(self, check=True):
        """Ends the simulator, which writes its flash image (when it has one) as it goes."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=SIM_STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self.proc.stdout.close()
        self.err.close()
        if check and rc != 0:
            raise BenchError(f"radio-sim in {self.cwd} ended with {rc}")


class Run:
    """One program run, timed from just before it is started to its end, with its peak memory."""

    def __init__(self, cmd, cwd, name="run", env=None):
        self.cwd = cwd
        self.out_path = os.path.join(cwd, name + ".out")
        self.err_path = os.path.join(cwd, name + ".err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.start = time.monotonic()
            self.proc = subprocess.Popen(cmd, cwd=cwd, stdout=out, stderr=err, env=env)
        self.end = None
        self.rc = None
        self.maxrss_kib = None

    def wait(self):
        watchdog = threading.Timer(RUN_TIMEOUT_S, self.proc.kill)
        watchdog.start()
        try:
            _, status, usage = os.wait4(self.proc.pid, 0)
        finally:
            watchdog.cancel()
        self.end = time.monotonic()
        self.rc = os.waitstatus_to_exitcode(status)
        self.proc.returncode = self.rc      # reaped here, not by Popen
        self.maxrss_kib = usage.ru_maxrss
        # The process's own and its reaped children's CPU time.
        self.cpu_s = usage.ru_utime + usage.ru_stime
        return self

    @property
    def seconds(self):
        return self.end - self.start

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def tail(self):
        with open(self.err_path, "rb") as f:
            err = f.read().decode(errors="replace").strip()
        return (err or self.output().strip())[-400:]


def run_cli(exe, mode, ruf, cwd, port=None):
    cmd = [exe, mode, ruf] + (["--port", port] if port else [])
    r = Run(cmd, cwd, "cli").wait()
    if r.rc != 0:   # 0 only when the radio confirmed the run
        raise BenchError(f"flash-update-cli {mode} in {cwd} ended with {r.rc}: {r.tail()}")
    return r


# ---- Files ----

def generate(radio_sim, cwd, name, size, seed, expect_image=None):
    cmd = [radio_sim, "--generate", name, "--size", str(size), "--seed", str(seed), "--model", str(MODEL)]
    if expect_image:
        cmd += ["--expect-image", expect_image]
    r = Run(cmd, cwd, "generate").wait()
    if r.rc != 0:
        raise BenchError(f"radio-sim --generate {name}: {r.tail()}")
    return os.path.join(cwd, name)


def hex_line(count, address, rtype, data):
    body = bytes([count, address >> 8, address & 0xFF, rtype]) + data
    checksum = (-sum(body)) & 0xFF
    return ":" + body.hex().upper() + f"{checksum:02X}\r\n"


def write_large_ruf(path, size, record, seed):
    """An Intel-HEX update file of any size: addresses run through the 1 MiB flash and wrap, so
    that a file larger than the flash can still be streamed through a run."""
    data = random.Random(seed).randbytes(size)
    segment = None
    with open(path, "w", newline="") as f:
        f.write("#VER 1.00\r\n")
        f.write(f"#M{MODEL}\r\n")
        f.write(f"; {size} bytes of test firmware in {record}-byte records, addresses wrapping at 1 MiB\r\n")
        for offset in range(0, size, record):
            flash = offset % SIM_FLASH_BYTES
            seg = (flash >> 16) << 12
            if seg != segment:
                f.write(hex_line(2, 0, 2, bytes([seg >> 8, seg & 0xFF])))
                segment = seg
            f.write(hex_line(record, flash & 0xFFFF, 0, data[offset:offset + record]))
        f.write(":00000001FF\r\n")
    return path


def wire_bytes(comms_path):
    """Bytes sent and received, and frames sent, as the trace of a run records them."""
    sent = received = frames = 0
    with open(comms_path, "rb") as f:
        for line in f:
            if line.startswith(b"R< "):
                frames += 1
                sent += len(line[3:].split())
            elif line.startswith(b"R> "):
                received += len(line[3:].split())
    return sent, received, frames


def same_file(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def median(values):
    return statistics.median(values)


def key_values(text):
    out = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 2:
            try:
                out[parts[0]] = float(parts[1])
            except ValueError:
                pass
    return out


# ---- The figures ----

class Bench:
    def __init__(self, build, work):
        self.build = build
        self.work = work
        self.cli = os.path.join(build, "cli", "flash-update-cli")
        self.sim = os.path.join(build, "sim", "radio-sim")
        self.frame = os.path.join(build, "bench", "bench-frame")
        self.transcript = os.path.join(build, "bench", "bench-transcript")
        self.startup = os.path.join(build, "bench", "bench-startup")
        self.rows = []          # (figure, value, target, verdict)
        self.notes = []
        self.results = {}
        self.failed = False
        self.lone_run_s = None

    def dir(self, name):
        path = os.path.join(self.work, name)
        os.makedirs(path, exist_ok=True)
        return path

    def row(self, figure, value, target, ok):
        verdict = "-" if ok is None else ("pass" if ok else "MISS")
        self.rows.append((figure, value, target, verdict))

    def error(self, figure, err):
        self.failed = True
        self.rows.append((figure, "error", "", "FAIL"))
        self.notes.append(f"{figure}: {err}")
        log(f"  error: {err}")

    # 5. Start-up
    def startup_time(self):
        log("start-up: the program until its main window is shown (offscreen)")
        cwd = self.dir("startup")
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        shown, painted, app = [], [], []
        for _ in range(STARTUP_RUNS):
            t0 = time.monotonic_ns()
            r = Run([self.startup], cwd, "startup", env).wait()
            kv = key_values(r.output())
            if r.rc != 0 or "painted_ns" not in kv:
                raise BenchError(f"bench-startup ended with {r.rc}: {r.tail()}")
            app.append((kv["app_ns"] - t0) / 1e6)
            shown.append((kv["shown_ns"] - t0) / 1e6)
            painted.append((kv["painted_ns"] - t0) / 1e6)
        self.results["startup_ms"] = {"app": median(app), "shown": median(shown), "painted": median(painted)}
        self.row("Start-up to main window shown", f"{median(painted):.0f} ms", "(reported)", None)
        self.notes.append(f"Start-up (median of {STARTUP_RUNS}): application object at {median(app):.0f} ms, "
                          f"window shown at {median(shown):.0f} ms, first painted at {median(painted):.0f} ms "
                          "after the process was started")

    # 3. Transcript growth
    def transcript_growth(self):
        log("transcript: AppendLog of 10000 and 20000 comment lines (offscreen)")
        cwd = self.dir("transcript")
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        cmd = [self.transcript, "--runs", str(TRANSCRIPT_RUNS), *map(str, TRANSCRIPT_LINES)]
        r = Run(cmd, cwd, "transcript", env).wait()
        kv = key_values(r.output())
        if r.rc != 0 or "ratio" not in kv:
            raise BenchError(f"bench-transcript ended with {r.rc}: {r.tail()}")
        small, large = (kv[f"lines_{n}_ms"] for n in TRANSCRIPT_LINES)
        ratio = kv["ratio"]
        self.results["transcript"] = {"small_ms": small, "large_ms": large, "ratio": ratio}
        self.row(f"AppendLog {TRANSCRIPT_LINES[0]} / {TRANSCRIPT_LINES[1]} lines",
                 f"{small:.0f} / {large:.0f} ms", "", None)
        self.row("  growth ratio", f"{ratio:.2f}", f"<= {TARGET_TRANSCRIPT_RATIO}", ratio <= TARGET_TRANSCRIPT_RATIO)

    # 2. Host overhead per frame
    def frame_overhead(self):
        log("overhead: the 256 KiB file into radio-sim without a baud limit")
        cwd = self.dir("overhead")
        big = generate(self.sim, cwd, f"{MODEL}_overhead.ruf", WIRE_FIRMWARE_BYTES, 1)
        small = generate(self.sim, cwd, f"{MODEL}_small.ruf", OVERHEAD_SMALL_BYTES, 1)
        sim = Sim(self.sim, cwd, ["--erase-ms", str(ERASE_MS)])
        try:
            times = {big: [], small: []}
            frames = {}
            for _ in range(OVERHEAD_RUNS):
                for ruf in (big, small):
                    r = run_cli(self.cli, "update", ruf, cwd, sim.pty)
                    times[ruf].append(r.seconds)
                    frames[ruf] = wire_bytes(os.path.join(cwd, "comms.txt"))[2]
        finally:
            sim.stop()
        per_frame_us = (median(times[big]) - median(times[small])) / (frames[big] - frames[small]) * 1e6
        self.results["frame_us"] = per_frame_us
        self.results["frame_runs_s"] = {"big": times[big], "small": times[small], "frames_big": frames[big],
                                        "frames_small": frames[small]}
        self.row("Per frame, no baud limit (CLI + radio-sim)", f"{per_frame_us:.0f} us",
                 f"<= {TARGET_FRAME_US:.0f} us", per_frame_us <= TARGET_FRAME_US)

        log("overhead: the split of one frame (in-process radio)")
        split_cwd = self.dir("split")
        r = Run([self.frame, big, str(FRAME_SPLIT_RUNS)], split_cwd, "split").wait()
        kv = key_values(r.output())
        if r.rc != 0 or "cycle" not in kv:
            raise BenchError(f"bench-frame ended with {r.rc}: {r.tail()}")
        self.results["split_us"] = kv
        host = kv["cycle"] - kv["radio"]
        self.row("  split (medians, in-process radio):", "", "", None)
        for label, key in (("  pause before the line", "pause"),
                           ("  write", "write"),
                           ("  radio answers (not host)", "radio"),
                           ("  listener wake-up", "wakeup"),
                           ("  delivery to the event loop", "delivery"),
                           ("  read", "read")):
            self.row(label, f"{kv[key]:.1f} us", "", None)
        self.row("  reply handling, next line", f"{kv['handling'] - kv['pause']:.1f} us", "", None)
        self.row("  trace line: a write each / buffered", f"{kv['trace_write']:.2f} / {kv['trace_buffered']:.2f} us",
                 "", None)
        self.row("  round trip (median / mean)", f"{kv['cycle']:.0f} / {kv['cycle_mean']:.0f} us", "", None)
        self.row("  host share of the median", f"{host:.0f} us", f"<= {TARGET_FRAME_US:.0f} us",
                 host <= TARGET_FRAME_US)
        self.notes.append(
            "Frame split (bench-frame, medians over the frames of each run, median of "
            f"{FRAME_SPLIT_RUNS} runs): the mean round trip is {kv['cycle_mean']:.0f} us against a median "
            f"of {kv['cycle']:.0f} us; the tail is in the thread wake-ups (radio {kv['radio_mean']:.0f} us, "
            f"listener {kv['wakeup_mean']:.0f} us mean). Without the pause the round trip is "
            f"{kv['cycle_nopause']:.0f} us median, {kv['cycle_mean_nopause']:.0f} us mean.")

    # 4. Memory
    def memory(self):
        log("memory: peak resident size of test runs of a 64 KiB and a 4 MiB file")
        cwd = self.dir("memory")
        files = [write_large_ruf(os.path.join(cwd, f"{MODEL}_mem{size >> 10}k.ruf"), size, MEMORY_RECORD_BYTES, 7)
                 for size in (MEMORY_SMALL_BYTES, MEMORY_LARGE_BYTES)]
        sim = Sim(self.sim, cwd, ["--erase-ms", "0"])
        try:
            peaks = [run_cli(self.cli, "test", ruf, cwd, sim.pty).maxrss_kib for ruf in files]
        finally:
            sim.stop()
        sizes = [os.path.getsize(f) for f in files]
        spread = peaks[1] - peaks[0]
        ok = abs(spread) <= TARGET_MEMORY_SPREAD_KIB and max(peaks) < TARGET_MEMORY_PEAK_KIB
        self.results["memory_kib"] = {"small": peaks[0], "large": peaks[1], "file_bytes": sizes}
        self.row("Peak RSS, 64 KiB / 4 MiB firmware", f"{peaks[0] / 1024:.1f} / {peaks[1] / 1024:.1f} MiB",
                 "< 32 MiB", max(peaks) < TARGET_MEMORY_PEAK_KIB)
        self.row("  difference", f"{spread / 1024:+.2f} MiB", "within 1 MiB", ok)
        self.notes.append(f"Memory: files of {sizes[0] / 1e6:.2f} MB and {sizes[1] / 1e6:.2f} MB "
                          f"({MEMORY_RECORD_BYTES}-byte records), run with flash-update-cli test")

    # 1. Wire ratio
    def wire_ratio(self):
        log("wire: the 256 KiB file into radio-sim --baud 57600 (one run, about 80 s)")
        cwd = self.dir("wire")
        ruf = generate(self.sim, cwd, f"{MODEL}_wire.ruf", WIRE_FIRMWARE_BYTES, 1,
                       expect_image=os.path.join(cwd, "expected.bin"))
        self.wire_ruf = ruf
        sim = Sim(self.sim, cwd, ["--baud", str(BAUD), "--erase-ms", str(ERASE_MS), "--image", "flash.bin"])
        try:
            r = run_cli(self.cli, "update", ruf, cwd, sim.pty)
        finally:
            sim.stop()
        if not same_file(os.path.join(cwd, "flash.bin"), os.path.join(cwd, "expected.bin")):
            raise BenchError("the simulated flash differs from the file")
        sent, received, frames = wire_bytes(os.path.join(cwd, "comms.txt"))
        ideal = (sent + received) * BITS_PER_BYTE / BAUD + ERASE_MS / 1000
        ratio = r.seconds / ideal
        self.lone_run_s = r.seconds
        self.results["wire"] = {"seconds": r.seconds, "ideal": ideal, "ratio": ratio, "sent": sent,
                                "received": received, "frames": frames}
        self.row("Update at 57600 baud, 256 KiB", f"{r.seconds:.2f} s", "", None)
        self.row("  ideal (wire time + erase)", f"{ideal:.2f} s", "", None)
        self.row("  ratio to the ideal (one run)", f"{ratio:.4f}", f"<= {TARGET_WIRE_RATIO}", ratio <= TARGET_WIRE_RATIO)
        self.notes.append(f"Wire: {frames} frames, {sent} bytes sent and {received} received, "
                          f"{ERASE_MS} ms erase; the run's time is the whole flash-update-cli process")

        log("wire: where the time over the ideal goes (in-process simulator at 57600 baud)")
        split_cwd = self.dir("wire-split")
        small = generate(self.sim, split_cwd, f"{MODEL}_wire_split.ruf", WIRE_SPLIT_BYTES, 2)
        r = Run([self.frame, "--baud", str(BAUD), small, "1"], split_cwd, "split").wait()
        kv = key_values(r.output())
        if r.rc != 0 or "excess" not in kv:
            raise BenchError(f"bench-frame --baud ended with {r.rc}: {r.tail()}")
        self.results["wire_split_us"] = kv
        self.row("  per frame over its wire time (median / mean)", f"{kv['excess']:.0f} / {kv['excess_mean']:.0f} us",
                 "", None)
        self.row("    line: radio pacing + listener wake-up", f"{kv['line_late']:.0f} / {kv['line_late_mean']:.0f} us",
                 "", None)
        self.row("    host: delivery, read, pause, next frame", f"{kv['host']:.0f} / {kv['host_mean']:.0f} us", "", None)
        host_ratio = 1 + kv["host_mean"] / kv["wire_mean"]
        self.row("  ratio with the host's share only", f"{host_ratio:.4f}", f"<= {TARGET_WIRE_RATIO}",
                 host_ratio <= TARGET_WIRE_RATIO)

    # 6. A bench of radios
    def parallel(self):
        log(f"bench of radios: {PARALLEL_RADIOS} updates at once at 57600 baud (about 80 s)")
        if self.lone_run_s is None:
            raise BenchError("needs the lone run of the wire figure")
        expected = os.path.join(self.work, "wire", "expected.bin")
        sims, runs = [], []
        try:
            for i in range(PARALLEL_RADIOS):
                cwd = self.dir(f"radio{i + 1}")
                sims.append(Sim(self.sim, cwd, ["--baud", str(BAUD), "--erase-ms", str(ERASE_MS),
                                                "--image", "flash.bin"]))
                # The port comes from the working directory's own settings file.
                with open(os.path.join(cwd, "update.ini"), "w", newline="") as f:
                    f.write(f"[INTERFACE]\r\nCOMPORT={sims[-1].pty}\r\n")
            runs = [Run([self.cli, "update", self.wire_ruf], s.cwd, "cli") for s in sims]
            waiters = [threading.Thread(target=r.wait) for r in runs]
            for w in waiters:
                w.start()
            for w in waiters:
                w.join()
        finally:
            for s in sims:
                s.stop(check=False)
        problems = []
        for i, (r, s) in enumerate(zip(runs, sims)):
            if r.rc != 0:
                problems.append(f"radio {i + 1}: flash-update-cli ended with {r.rc}: {r.tail()}")
            elif s.proc.returncode != 0:
                problems.append(f"radio {i + 1}: radio-sim ended with {s.proc.returncode}")
            elif not same_file(os.path.join(s.cwd, "flash.bin"), expected):
                problems.append(f"radio {i + 1}: the simulated flash differs from the file")
            elif not os.path.exists(os.path.join(s.cwd, "comms.txt")):
                problems.append(f"radio {i + 1}: no comms.txt in its own directory")
            elif wire_bytes(os.path.join(s.cwd, "comms.txt"))[2] != self.results["wire"]["frames"]:
                problems.append(f"radio {i + 1}: its comms.txt does not hold every frame of the run")
        slowest = max(r.seconds for r in runs)
        ratio = slowest / self.lone_run_s
        self.results["parallel"] = {"seconds": [r.seconds for r in runs], "ratio": ratio, "problems": problems}
        self.row(f"{PARALLEL_RADIOS} updates at once: confirmed and flash equal",
                 f"{PARALLEL_RADIOS - len(problems)} of {PARALLEL_RADIOS}", "all", not problems)
        self.row("  slowest / lone run", f"{slowest:.2f} s / {self.lone_run_s:.2f} s = {ratio:.3f}",
                 f"<= {TARGET_PARALLEL_RATIO}", ratio <= TARGET_PARALLEL_RATIO)
        for p in problems:
            self.notes.append(p)

    # 7. One station for many radios
    def station(self):
        log(f"station: {STATION_RADIOS} radios at 57600 baud through one flash-update-cli station (about 100 s)")
        if self.lone_run_s is None:
            raise BenchError("needs the lone run of the wire figure")
        expected = os.path.join(self.work, "wire", "expected.bin")
        cwd = self.dir("station")
        sims = []
        try:
            for i in range(STATION_RADIOS):
                sims.append(Sim(self.sim, self.dir(f"station-radio{i + 1}"),
                                ["--baud", str(BAUD), "--erase-ms", str(ERASE_MS), "--image", "flash.bin"]))
            cmd = [self.cli, "station", "update", self.wire_ruf, "--dir", os.path.join(cwd, "runs")]
            for s in sims:
                cmd += ["--port", s.pty]
            r = Run(cmd, cwd, "station").wait()
        finally:
            for s in sims:
                s.stop(check=False)
        problems = []
        if r.rc != 0:
            problems.append(f"station ended with {r.rc}: {r.tail()}")
        for i, s in enumerate(sims):
            if s.proc.returncode != 0:
                problems.append(f"radio {i + 1}: radio-sim ended with {s.proc.returncode}")
            elif not same_file(os.path.join(s.cwd, "flash.bin"), expected):
                problems.append(f"radio {i + 1}: the simulated flash differs from the file")
        outcomes = []
        with open(os.path.join(cwd, "runs", "station.jsonl")) as f:
            for line in f:
                outcomes.append(json.loads(line).get("outcome"))
        confirmed = sum(1 for o in outcomes if o == "update done")
        if len(outcomes) != STATION_RADIOS:
            problems.append(f"station.jsonl holds {len(outcomes)} lines, not {STATION_RADIOS}")
        ratio = r.seconds / self.lone_run_s
        per_radio = r.cpu_s / STATION_RADIOS
        self.results["station"] = {"seconds": r.seconds, "ratio": ratio, "cpu_s": r.cpu_s,
                                   "cpu_per_radio_s": per_radio, "confirmed": confirmed, "problems": problems}
        ok = not problems and confirmed == STATION_RADIOS
        self.row(f"{STATION_RADIOS} radios, one station: confirmed and flash equal",
                 f"{confirmed} of {STATION_RADIOS}", "all", ok)
        self.row("  whole station / lone run", f"{r.seconds:.2f} s / {self.lone_run_s:.2f} s = {ratio:.3f}",
                 f"<= {TARGET_PARALLEL_RATIO}", ratio <= TARGET_PARALLEL_RATIO)
        self.row("  CPU time per radio (station and its runs)",
                 f"{per_radio:.2f} s = {100 * per_radio / self.lone_run_s:.1f} % of a core", "", None)
        for p in problems:
            self.notes.append(p)

    def run(self, figures):
        steps = {
            "startup": ("Start-up", self.startup_time),
            "transcript": ("Transcript growth", self.transcript_growth),
            "overhead": ("Per frame, no baud limit", self.frame_overhead),
            "memory": ("Peak RSS", self.memory),
            "wire": ("Update at 57600 baud", self.wire_ratio),
            "parallel": ("Updates at once", self.parallel),
            "station": ("Station", self.station),
        }
        for key in figures:
            label, step = steps[key]
            began = time.monotonic()
            try:
                step()
            except (BenchError, OSError, subprocess.SubprocessError) as e:
                self.error(label, e)
            self.results.setdefault("step_seconds", {})[key] = round(time.monotonic() - began, 1)
            log(f"  {time.monotonic() - began:.0f} s")


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{os.cpu_count()} cores, {model}, Linux {platform.release()}"


def print_table(bench, started, load_before):
    rows = [("Figure", "Value", "Target", "Result")] + bench.rows
    widths = [max(len(str(r[i])) for r in rows) for i in range(4)]
    line = "+".join("-" * (w + 2) for w in widths)
    print()
    print(f"Machine: {machine()}")
    print(f"Load average before / after: {load_before:.2f} / {os.getloadavg()[0]:.2f};"
          f" total time {time.monotonic() - started:.0f} s")
    print(line)
    for i, r in enumerate(rows):
        print(" | ".join(str(r[c]).ljust(widths[c]) for c in range(4)))
        if i == 0:
            print(line)
    print(line)
    for n in bench.notes:
        print(f"- {n}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="build directory with the programs")
    parser.add_argument("--quick", action="store_true", help="leave out the 57600-baud figures")
    parser.add_argument("--only", action="append", choices=["startup", "transcript", "overhead", "memory",
                                                            "wire", "parallel", "station"], help="run only these figures")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--strict", action="store_true", help="exit 1 when a target is missed")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    figures = args.only or ["startup", "transcript", "overhead", "memory", "wire", "parallel", "station"]
    if args.quick:
        figures = [f for f in figures if f not in ("wire", "parallel", "station")]
    for needs_wire in ("parallel", "station"):
        if needs_wire in figures and "wire" not in figures:
            figures.insert(figures.index(needs_wire), "wire")

    started = time.monotonic()
    load_before = os.getloadavg()[0]
    work = tempfile.mkdtemp(prefix="flash-bench-")
    bench = Bench(build, work)
    try:
        bench.run(figures)
    finally:
        if args.keep:
            log(f"work files kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    print_table(bench, started, load_before)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"machine": machine(), "results": bench.results, "table": bench.rows,
                       "notes": bench.notes}, f, indent=2)
    missed = any(r[3] == "MISS" for r in bench.rows)
    return 1 if bench.failed or (args.strict and missed) else 0


if __name__ == "__main__":
    sys.exit(main())
