"""Running a tool once and timing it, and the statistics over the rounds.

Every time is in milliseconds, every memory figure in KiB.
"""

import dataclasses
import os
import statistics
import subprocess
import tempfile
import time


@dataclasses.dataclass
class Run:
    wall: float  # from start to exit, ms
    cpu: float  # user and system time, ms
    rss: int  # peak resident set, KiB
    status: int  # exit status, or minus the signal that ended it


def timed(command, stdout=None, log=None, preexec_fn=None, peak=True):
    """Runs `command`, its standard output into the file named by `stdout`
    (made anew; the null device when None) and its standard error appended
    to `log`. The times come from wait4. The peak resident set comes from
    /usr/bin/time, a small process that forks the command: a process
    started from this one carries this one's peak across exec. Without
    `peak` the command runs alone, and its peak is taken as 0."""
    out = open(stdout, "wb") if stdout else subprocess.DEVNULL
    err = open(log, "ab") if log else subprocess.DEVNULL
    report = None
    if peak:
        fd, report = tempfile.mkstemp(prefix="time.", suffix=".log")
        os.close(fd)
        command = ["/usr/bin/time", "-f", "%M", "-o", report, *command]
    try:
        start = time.perf_counter()
        process = subprocess.Popen(command, stdout=out, stderr=err, preexec_fn=preexec_fn)
        _, wait_status, usage = os.wait4(process.pid, 0)
        wall = (time.perf_counter() - start) * 1000
        # Reaped here: Popen must not wait for it again.
        process.returncode = os.waitstatus_to_exitcode(wait_status)
        rss = 0
        if report:
            with open(report, encoding="utf-8") as text:
                # "Command exited with non-zero status N" and the like come first.
                lines = text.read().split()
            rss = int(lines[-1]) if lines and lines[-1].isdigit() else 0
    finally:
        for stream in (out, err):
            if stream is not subprocess.DEVNULL:
                stream.close()
        if report:
            os.remove(report)
    return Run(wall, (usage.ru_utime + usage.ru_stime) * 1000, rss, process.returncode)


def median(values):
    return statistics.median(values)


def ratio(a, b):
    """The median of the ratios a[i] / b[i] of two lists of times taken in
    the same rounds. Pairing each time with the other one of its round
    cancels the drift of a shared machine, which moves both alike."""
    return statistics.median(x / y for x, y in zip(a, b, strict=True))


def difference(a, b):
    """The median of the differences a[i] - b[i] of times taken in the same
    rounds."""
    return statistics.median(x - y for x, y in zip(a, b, strict=True))


def floor_times(binary, packed, cases, cwd, log):
    """One in-process run of the given cases of an orepack_floor binary on
    one packed file; returns {case: ms}. The cases are named
    <case>/<file name without .packed>."""
    with open(log, "ab") as err:
        output = subprocess.run(
            [binary, "--benchmark_filter=^(%s)/" % "|".join(cases), "--benchmark_min_time=0",
             "--benchmark_format=csv", packed],
            stdout=subprocess.PIPE, stderr=err, cwd=cwd, check=False, text=True).stdout
    times = {}
    for line in output.splitlines():
        fields = line.split(",")
        # name,iterations,real_time,cpu_time,time_unit,...
        if len(fields) > 2 and fields[0].startswith('"') and "/" in fields[0]:
            times[fields[0].strip('"').split("/")[0]] = float(fields[2])
    return times
