"""The test runner's side of spawner.py: every measured run of a program goes through it
(the end-to-end runner, the signers' tool's cases, the batch and mirror tests)."""

import os
import pickle
import socket
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))


class Finished:
    """A finished run of the program."""

    def __init__(self, returncode, stdout, stderr, peak_mib, seconds):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr
        self.peak_mib, self.seconds = peak_mib, seconds


class Spawner:
    """spawner.py, a small process that starts every run of the program and reports the
    program's own peak resident memory (see there why not run.py itself). Started once,
    while run.py is still small; runs from several threads go to it side by side."""

    def __init__(self):
        self.sock, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "spawner.py"), str(theirs.fileno())],
            pass_fds=[theirs.fileno()], stdin=subprocess.DEVNULL)
        theirs.close()
        self.lock = threading.Lock()
        self.next_id = 0
        self.waiting = {}          # id -> [threading.Event, answer]
        threading.Thread(target=self.read_answers, daemon=True).start()

    def read_answers(self):
        while True:
            message = self.sock.recv(1 << 16)
            with self.lock:
                if not message:  # the spawner has ended: no answer will come
                    for slot in self.waiting.values():
                        slot[1] = {"error": "the spawner ended"}
                        slot[0].set()
                    self.waiting.clear()
                    return
                answer = pickle.loads(message)
                slot = self.waiting.pop(answer["id"])
            slot[1] = answer
            slot[0].set()

    def run(self, argv, executable, cwd, env, timeout):
        """Runs the program to its end. Raises subprocess.TimeoutExpired when it was
        killed for taking longer than timeout, OSError when it could not be started."""
        slot = [threading.Event(), None]
        with self.lock:
            self.next_id += 1
            request = {"id": self.next_id, "argv": argv, "executable": executable, "cwd": cwd,
                       "env": env, "timeout": timeout}
            self.waiting[self.next_id] = slot
        out = {}
        pipes = {name: os.pipe() for name in ("stdout", "stderr")}  # (read end, write end)
        try:
            socket.send_fds(self.sock, [pickle.dumps(request)], [w for _, w in pipes.values()])
        except OSError:
            with self.lock:
                self.waiting.pop(request["id"], None)
            for r, _ in pipes.values():
                os.close(r)
            raise
        finally:
            for _, w in pipes.values():
                os.close(w)

        def drain(name, read_end):
            with open(read_end, "rb") as stream:
                out[name] = stream.read()

        readers = [threading.Thread(target=drain, args=(name, r), daemon=True)
                   for name, (r, _) in pipes.items()]
        for reader in readers:
            reader.start()
        slot[0].wait()
        for reader in readers:
            reader.join()
        answer = slot[1]
        if "error" in answer:
            raise OSError(answer["error"])
        if answer["killed"]:
            raise subprocess.TimeoutExpired(argv, timeout)
        return Finished(answer["returncode"], out.get("stdout", b""), out.get("stderr", b""),
                        answer["peak_kib"] / 1024, answer["seconds"])

    def stop(self):
        # A close alone leaves the answer thread's recv holding the socket open, and the
        # spawner never sees the end: shutting it down ends both.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
