#!/usr/bin/env python3
"""Starts the program for a test runner (spawn.py) and reports its peak resident memory.

    spawner.py FD

FD is one end of a SOCK_SEQPACKET socket pair. Each request on it is a pickled dict
(id, argv, executable, cwd, env, timeout) with two file descriptors attached, the write
ends of the pipes for the program's standard output and standard error. The program runs
with them, standard input from /dev/null; when it has ended, the answer is a pickled dict:
id, returncode, peak_kib (its ru_maxrss), seconds, killed (ran past its timeout), or id and
error when it could not be started. Requests run side by side, each in a thread.

Why a process of its own: Linux counts the memory of a process before it executes a new
program into its peak, and a child of run.py starts out as a copy of run.py (which grows
to tens of MiB, and never shrinks in that figure). A child of this small process starts at
this process's size, about 14 MiB: the floor of every figure, far below the limits that
cases set.
"""

import os
import pickle
import signal
import socket
import subprocess
import sys
import threading
import time


def run_one(sock, send_lock, request, fds):
    answer = {"id": request["id"]}
    start = time.monotonic()
    try:
        process = subprocess.Popen(request["argv"], executable=request["executable"],
                                   cwd=request["cwd"], env=request["env"],
                                   stdin=subprocess.DEVNULL, stdout=fds[0], stderr=fds[1])
    except OSError as e:
        answer["error"] = str(e)
        process = None
    finally:
        for fd in fds:
            os.close(fd)
    if process is not None:
        lock = threading.Lock()
        state = {"exited": False, "killed": False}

        def kill():
            with lock:
                if not state["exited"]:  # not reaped yet: the pid is still the program's
                    state["killed"] = True
                    os.kill(process.pid, signal.SIGKILL)

        timer = threading.Timer(request["timeout"], kill)
        timer.start()
        # Waits without reaping, so that the timer never signals a pid given away since.
        os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT)
        with lock:
            state["exited"] = True
        timer.cancel()
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        answer.update(returncode=process.returncode, peak_kib=usage.ru_maxrss,
                      seconds=time.monotonic() - start, killed=state["killed"])
    with send_lock:
        sock.send(pickle.dumps(answer))


def main():
    sock = socket.socket(fileno=int(sys.argv[1]))
    send_lock = threading.Lock()
    while True:
        message, fds, _, _ = socket.recv_fds(sock, 1 << 20, 2)
        if not message:
            return 0  # run.py closed its end
        threading.Thread(target=run_one, args=(sock, send_lock, pickle.loads(message), fds),
                         daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
