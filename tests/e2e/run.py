#!/usr/bin/env python3
"""End-to-end runner: the built program against scripted loopback log services.

    run.py --program PATH --cases DIR [-k FILTER ...] [-j N] [--skip-slow] [--keep] [-v]

Every *.case file in DIR is one scenario (format: README.md beside this file). Each case
runs in its own temporary directory, which is the program's working directory, against
its own log service on an ephemeral 127.0.0.1 port (the scripted server, or nginx),
optionally behind its own proxy (the scripted proxy of tests/support/proxy.py, or tinyproxy),
with a clean environment (PATH plus what the case sets). One line is printed per failed
check; the last line is "N passed, N failed" and the exit status is 0 only when nothing
failed. Cases marked `slow: yes` (time limits, bodies of hundreds of MiB) all run at once,
beside the others; --skip-slow (or TVE_E2E_SKIP_SLOW=1) leaves them out.

The build settings that the program's texts show (the default -log URL, the key
distribution host) come from --default-log and --key-host, else from the CMakeCache.txt
of the build that holds the program, else the build's own defaults.

Python standard library only; `openssl` (the command-line tool) signs evidence with the
RFC 8032 test key and makes the throwaway TLS test CA; `nginx` and `tinyproxy` are
started only by the cases that ask for them.

Modules: casefile (reading a case and its parts), expand (placeholders), plan (a case
made concrete), material (test key, TLS test CA, gzip), servers (scripted server, nginx),
proxies (scripted proxy, tinyproxy), spawn (runs the program through spawner.py), checks
(what happened against the plan), this file (one case from start to end, and main).
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))  # loopback.py, proxy.py, spawn.py

from casefile import CaseError, is_slow, parse_case  # noqa: E402
from checks import Failures, check_proxy, check_requests, check_run  # noqa: E402
from expand import Expander  # noqa: E402
from loopback import free_port  # noqa: E402
from material import TEST_PUBLIC, Tools  # noqa: E402
from plan import Peers, make_plan  # noqa: E402
from proxies import ScriptedProxy, Tinyproxy  # noqa: E402
from evidence import make_evidence  # noqa: E402
from servers import Nginx, QuietListeners, ScriptedServer, installed  # noqa: E402
from spawn import Spawner  # noqa: E402

# The build's defaults (CMakeLists.txt), for a program whose build cannot be found.
BUILD_DEFAULTS = {"defaultLogURL": "https://transparency.tavrel.invalid",
                  "keyDistributionHost": "keys.tavrel.invalid"}
PROGRAM_TIMEOUT = 60  # seconds; the cases' own delays are far shorter


def shorten(data, keep=2000):
    """Output as --show prints it: long streams cut in the middle."""
    if len(data) <= keep:
        return data
    return data[:keep // 2] + b"[... %d bytes ...]" % (len(data) - keep) + data[-keep // 2:]


def build_settings(program):
    """The build settings of the build folder that holds program (its CMakeCache.txt),
    the defaults where none is found."""
    settings = dict(BUILD_DEFAULTS)
    folder = os.path.dirname(program)
    while True:
        cache = os.path.join(folder, "CMakeCache.txt")
        if os.path.isfile(cache):
            with open(cache, errors="replace") as f:
                for line in f:
                    m = re.match(r"(defaultLogURL|keyDistributionHost):[A-Z]+=(.*)$",
                                 line.rstrip("\n"))
                    if m:
                        settings[m.group(1)] = m.group(2)
            return settings
        parent = os.path.dirname(folder)
        if parent == folder:
            return settings
        folder = parent


class Runner:
    def __init__(self, program, tools, spawner, settings, keep, show=False, memory_limits=True):
        self.show = show
        self.memory_limits = memory_limits
        self.spawner = spawner
        self.program = program
        self.tools = tools
        self.settings = settings   # defaultLogURL, keyDistributionHost
        self.keep = keep

    def run(self, path):
        """Returns the list of failure texts for one case file."""
        failures = Failures()
        try:
            case = parse_case(path)
        except (CaseError, ValueError, UnicodeDecodeError) as e:
            return [f"bad case file: {e}"]
        workdir = tempfile.mkdtemp(prefix=f"e2e-{case.name}-")
        peers = []                 # started servers and proxies, stopped in reverse order
        quiet = QuietListeners()
        try:
            self.run_case(case, workdir, peers, quiet, failures)
        except CaseError as e:
            failures.append(f"bad case file: {e}")
        except Exception as e:  # noqa: BLE001 - a runner bug must not hide other cases
            failures.append(f"runner error: {type(e).__name__}: {e}")
        finally:
            for peer in reversed(peers):
                try:
                    peer.stop()
                except Exception as e:  # noqa: BLE001
                    failures.append(f"runner error while stopping a peer: {e}")
            quiet.close()
            if self.keep and failures:
                failures.append(f"(kept {workdir})")
            else:
                shutil.rmtree(workdir, ignore_errors=True)
        return failures

    def expander(self, case, workdir, tls, port, proxy_port, quiet, tls_mode):
        """The placeholders' values for one run of a case."""
        host = "localhost" if tls_mode != "no" else "127.0.0.1"
        values = {
            "prog": self.program.encode(),
            "base": f"{'https' if tls_mode != 'no' else 'http'}://{host}:{port}".encode(),
            "host": host.encode(),
            "port": str(port).encode(),
            "hostport": f"{host}:{port}".encode(),
            "closedport": str(free_port()).encode(),
            "pk": TEST_PUBLIC.encode(),
            "pk16": TEST_PUBLIC[:16].encode(),
            "eat": b"eat.json",
            "dir": workdir.encode(),
            "ca": (tls["ca"] if tls else "").encode(),
            "cadir": (tls["cadir"] if tls else "").encode(),
            "hashedcadir": (tls["hashedcadir"] if tls else "").encode(),
            "otherca": (tls["otherca"] if tls else "").encode(),
            "defaultlog": self.settings["defaultLogURL"].encode(),
            "keyhost": self.settings["keyDistributionHost"].encode(),
        }
        if proxy_port is not None:
            values["proxy"] = f"http://127.0.0.1:{proxy_port}".encode()
            values["proxyport"] = str(proxy_port).encode()
        lazy = {"silentport": lambda: str(quiet.silent()).encode(),
                "blackholeport": lambda: str(quiet.blackhole()).encode()}
        return Expander(values, lazy, dict(case.defines), {}, self.tools.sign,
                        self.settings["defaultLogURL"])

    def run_case(self, case, workdir, peers, quiet, failures):
        want = Peers(case)
        tls = self.tools.tls_files() if want.needs_tls_files else None
        cert_key = None
        if want.tls == "yes":
            cert_key = (tls["cert"], tls["key"])
        elif want.tls != "no":
            cert_key = tls[want.tls]

        if want.server == "nginx":
            server = Nginx(workdir, cert_key)
            port = server.port
        else:
            context = None
            if cert_key:
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                context.load_cert_chain(*cert_key)
                context.set_alpn_protocols(["http/1.1"])
            server = ScriptedServer(context)
            peers.append(server)
            port = server.server_address[1]
        proxy = None
        if want.proxy == "scripted":
            proxy = ScriptedProxy(workdir)
        elif want.proxy is not None:
            proxy = Tinyproxy(workdir, want.proxy == "tinyproxy-refusing")

        expander = self.expander(case, workdir, tls, port, proxy.port if proxy else None,
                                 quiet, want.tls)
        plan = make_plan(case, want, expander, self.tools,
                         os.environ.get("PATH", "/usr/bin:/bin"))
        make_evidence(plan, os.path.join(workdir, "eat.json"), peers)
        for p in plan.routes:
            if want.server == "nginx":
                server.add(p.key[1], p.body)
            elif p.regex is not None:
                server.families.append((p.route.method, p.regex, p.route, p.headers, p.body))
            else:
                server.routes[p.key] = (p.route, p.headers, p.body)
        if want.server == "nginx":
            peers.append(server)
        server.start()
        if proxy is not None:
            peers.append(proxy)
            proxy.start()

        argv, executable = plan.argv, self.program
        if plan.address_space_mib is not None:
            if not self.memory_limits:
                return  # a sanitizer's shadow memory alone is larger than any such limit
            # prlimit runs the program (argv[0] its path) with the limit in place.
            executable = installed("prlimit", "util-linux")
            argv = [b"prlimit", b"--as=%d" % (plan.address_space_mib << 20), b"--",
                    self.program.encode()] + plan.argv[1:]
        try:
            done = self.spawner.run(argv, executable, workdir, plan.env, plan.timeout or PROGRAM_TIMEOUT)
        except subprocess.TimeoutExpired:
            failures.append(f"program still running after {plan.timeout or PROGRAM_TIMEOUT} s")
            return
        except OSError as e:
            failures.append(f"cannot start the program: {e}")
            return

        if self.show:
            failures.shown = (f"status {done.returncode}, stdout {shorten(done.stdout)!r}, "
                              f"stderr {shorten(done.stderr)!r}, peak RSS {done.peak_mib:.1f} MiB, "
                              f"{done.seconds:.2f} s")
        check_run(plan, done, failures, self.memory_limits)
        # nginx writes its access log as each request ends; stop it to have all of it.
        if want.server == "nginx":
            peers.remove(server)
            server.stop()
        check_requests(plan, server.seen(), failures)
        if proxy is not None:
            check_proxy(plan, proxy.seen(), failures)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True, help="the built tavrel-verify-eat")
    parser.add_argument("--cases", required=True, help="folder of *.case files")
    parser.add_argument("-k", dest="filters", action="append", default=[],
                        help="run only cases whose name contains this text (repeatable)")
    parser.add_argument("-j", "--jobs", type=int, default=3,
                        help="fast cases run at once (slow ones all run at once beside them)")
    parser.add_argument("--skip-slow", action="store_true",
                        default=os.environ.get("TVE_E2E_SKIP_SLOW", "") not in ("", "0"),
                        help="leave out the cases marked 'slow: yes' (also TVE_E2E_SKIP_SLOW=1)")
    parser.add_argument("--default-log",
                        help="the build's defaultLogURL ({defaultlog}; default: read from the "
                             "build's CMakeCache.txt)")
    parser.add_argument("--key-host",
                        help="the build's keyDistributionHost ({keyhost}; default: read from "
                             "the build's CMakeCache.txt)")
    parser.add_argument("--keep", action="store_true", help="keep the temp dirs of failed cases")
    parser.add_argument("-v", "--verbose", action="store_true", help="name passing cases too")
    parser.add_argument("--no-memory-limits", action="store_true",
                        help="do not check max-rss-mib (for a sanitizer build, whose memory is its own)")
    parser.add_argument("--show", action="store_true",
                        help="print every case's exit status and output")
    args = parser.parse_args(argv)

    program = os.path.abspath(args.program)
    settings = build_settings(program)
    if args.default_log is not None:
        settings["defaultLogURL"] = args.default_log
    if args.key_host is not None:
        settings["keyDistributionHost"] = args.key_host
    names = sorted(n for n in os.listdir(args.cases) if n.endswith(".case"))
    if args.filters:
        names = [n for n in names if any(f in n for f in args.filters)]
    slow = {n for n in names if is_slow(os.path.join(args.cases, n))}
    skipped = 0
    if args.skip_slow:
        skipped = len(slow)
        names = [n for n in names if n not in slow]
        slow = set()
    if not names:
        print("no case selected", file=sys.stderr)
        print("0 passed, 0 failed")
        return 1
    if not os.access(program, os.X_OK):
        print(f"warning: {program} is not an executable file", file=sys.stderr)

    workdir = tempfile.mkdtemp(prefix="e2e-runner-")
    passed = failed = 0
    spawner = Spawner()
    try:
        runner = Runner(program, Tools(workdir), spawner, settings, args.keep, args.show,
                        not args.no_memory_limits)

        def one(name):
            return name, runner.run(os.path.join(args.cases, name))

        # Slow cases mostly wait for the program's time limits: each gets its own thread,
        # started first, so the whole suite takes about as long as the slowest of them.
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(slow))) as waiting, \
                concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            futures = [waiting.submit(one, n) for n in names if n in slow]
            futures += [pool.submit(one, n) for n in names if n not in slow]
            for future in concurrent.futures.as_completed(futures):
                name, failures = future.result()
                case = name[:-len(".case")]
                if args.show and getattr(failures, "shown", None):
                    print(f"---- {case}: {failures.shown}", flush=True)
                if failures:
                    failed += 1
                    for failure in failures:
                        print(f"FAIL {case}: {failure}", flush=True)
                else:
                    passed += 1
                    if args.verbose:
                        print(f"ok   {case}", flush=True)
    finally:
        spawner.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    note = f", {skipped} slow skipped" if skipped else ""
    print(f"{passed} passed, {failed} failed{note}", flush=True)
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
