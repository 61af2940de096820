"""Runs the vemo.vemo collection's playbooks with ansible-playbook against two hosts, each
with a store of its own, and checks what they did to the stores and what they printed.

usage: run_playbooks.py VEMOCTL HELPER_CHILD COLLECTIONS_DIR VEMOD
Exits 77 (skipped) when ansible-playbook is not installed. Run under the subreaper harness,
which reaps the services that outlive the vemoctl that started them.

alpha is given the built vemoctl by path; beta finds it in a PATH of its own, which holds a
script that notes its command lines and runs it, so that neither can reach an installed vemoctl; a vemod manages beta's store, so
that its starts, stops, reloads and status go through vemod. Both use the local connection:
ansible-core ships no chroot or namespace connection, and ssh would need a server.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

RECAP = re.compile(r"^(\S+)\s+:\s+ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)"
                   r"\s+skipped=(\d+)\s+rescued=(\d+)\s+ignored=(\d+)", re.M)
HERE = os.path.dirname(os.path.abspath(__file__))
SECRET = "s3cr3t-token-4711"
PASSWORD = "pa55-w0rd-0815"
SHOWN = "shown-value-42"
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what, flush=True)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    vemoctl, child, collections, vemod = (os.path.abspath(a) for a in sys.argv[1:])
    playbook_bin = shutil.which("ansible-playbook")
    if not playbook_bin:
        print("skipped: ansible-playbook is not installed (Debian's ansible-core; scripts/setup "
              "installs it)")
        sys.exit(77)

    tmp = tempfile.mkdtemp(prefix="vemo-ansible-")
    daemon = []
    try:
        run(tmp, playbook_bin, vemoctl, child, collections, vemod, daemon)
    finally:
        for p in daemon:
            p.terminate()
            check(p.wait(timeout=60) == 0, "vemod exited with %s" % p.returncode)
        log = os.path.join(tmp, "vemod.log")
        if os.path.exists(log):
            with open(log) as f:
                text = f.read()
            check(" internal: " not in text and "Sanitizer" not in text,
                  "vemod's log has faults:\n" + text)
        cleanup(tmp, vemoctl)
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("all checks passed")


def hosts_of(tmp):
    return {"alpha": os.path.join(tmp, "alpha"), "beta": os.path.join(tmp, "beta")}


def vemo(vemoctl, store, *args, ok=(0,)):
    p = subprocess.run([vemoctl, "--store", store] + list(args), capture_output=True, text=True)
    if p.returncode not in ok:
        raise RuntimeError("vemoctl %s: %d %s" % (" ".join(args), p.returncode, p.stderr))
    return p.stdout


def snapshot(vemoctl, store):
    """Every service of the store with its configuration, recovery and status."""
    services = {}
    for entry in json.loads(vemo(vemoctl, store, "list", "--json")):
        name = entry["name"]
        show = json.loads(vemo(vemoctl, store, "show", "--json", "--", name))
        show["recovery"] = json.loads(vemo(vemoctl, store, "recovery", "--json", "--", name))
        status = json.loads(vemo(vemoctl, store, "status", "--json", "--", name, ok=(0, 3)))[0]
        show["running"] = status["status_string"]
        show["vemod"] = status["vemod"]
        services[name] = show
    return services


def start_vemod(tmp, vemod, store, daemon):
    log_path = os.path.join(tmp, "vemod.log")
    with open(log_path, "a") as log:
        daemon.append(subprocess.Popen([vemod, "--store", store], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=log))
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with open(log_path) as f:
            if "vemod: ready" in f.read():
                return
        time.sleep(0.05)
    raise RuntimeError("vemod did not get ready")


def run(tmp, playbook_bin, vemoctl, child, collections, vemod, daemon):
    hosts = hosts_of(tmp)
    bindir = os.path.join(tmp, "bin")
    os.mkdir(bindir)
    # beta's vemoctl notes its command lines, which other users of a host can read, and which
    # must therefore hold no secret.
    argv_log = os.path.join(tmp, "vemoctl-argv.log")
    with open(os.path.join(bindir, "vemoctl"), "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s"\nexec "%s" "$@"\n' % (argv_log, vemoctl))
    os.chmod(os.path.join(bindir, "vemoctl"), 0o755)
    inventory = {"all": {"hosts": {}}}
    for host, scratch in hosts.items():
        os.makedirs(os.path.join(scratch, "store"), mode=0o700)
        vars_ = {
            "ansible_connection": "local",
            "ansible_python_interpreter": "/usr/bin/python3",
            "vemo_store": os.path.join(scratch, "store"),
            "vemo_scratch": scratch,
            "vemo_child": child,
            "vemo_secret": SECRET,
            "vemo_password": PASSWORD,
            "vemo_shown": SHOWN,
        }
        if host == "alpha":
            vars_["vemo_ctl"] = vemoctl
        else:
            vars_["vemo_path"] = bindir + ":/usr/bin:/bin"
        inventory["all"]["hosts"][host] = vars_
        # A service that the converge removes.
        vemo(vemoctl, vars_["vemo_store"], "install", "old", "/bin/true")
    with open(os.path.join(tmp, "inventory.json"), "w") as f:
        json.dump(inventory, f)
    start_vemod(tmp, vemod, os.path.join(hosts["beta"], "store"), daemon)
    home = os.path.join(tmp, "ansible-home")
    os.mkdir(home)
    config = os.path.join(tmp, "ansible.cfg")
    open(config, "w").close()
    env = {k: v for k, v in os.environ.items() if not k.startswith("ANSIBLE_")}
    env.update({
        "ANSIBLE_CONFIG": config,
        "ANSIBLE_HOME": home,
        "ANSIBLE_LOCAL_TEMP": os.path.join(home, "tmp"),
        "ANSIBLE_REMOTE_TEMP": os.path.join(home, "remote-tmp"),
        "ANSIBLE_COLLECTIONS_PATH": collections,
        "ANSIBLE_COLLECTIONS_SCAN_SYS_PATH": "false",
        "ANSIBLE_NOCOLOR": "1",
        "ANSIBLE_RETRY_FILES_ENABLED": "false",
        "ANSIBLE_FORKS": "2",
        "LC_ALL": "C.UTF-8",
        "VALDORIN_VEMO_MOCK_DIR": os.path.join(tmp, "no-default-store"),
    })

    def playbook(name, *options):
        cmd = [playbook_bin, "-i", os.path.join(tmp, "inventory.json"),
               os.path.join(HERE, name)] + list(options)
        p = subprocess.run(cmd, env=env, cwd=tmp, capture_output=True, text=True, timeout=600)
        out = p.stdout + p.stderr
        recap = {m.group(1): dict(zip(("ok", "changed", "unreachable", "failed", "skipped",
                                        "rescued", "ignored"), map(int, m.groups()[1:])))
                 for m in RECAP.finditer(p.stdout)}
        label = "%s %s" % (name, " ".join(options))
        check(set(recap) == set(hosts), "%s: recap of both hosts, got %s" % (label, recap))
        for secret in (SECRET, PASSWORD):
            at = out.find(secret)
            check(at < 0, "%s: a secret is in the output: ...%s..." % (label, out[max(0, at - 300):at + 50]))
        return p.returncode, out, recap

    def stores():
        return {host: snapshot(vemoctl, os.path.join(scratch, "store"))
                for host, scratch in hosts.items()}

    def ok(label, rc, out, recap, changed=None):
        good = rc == 0 and all(r["failed"] == 0 and r["unreachable"] == 0 for r in recap.values())
        check(good, "%s: failed (exit %d)\n%s" % (label, rc, out))
        for host, want in (changed or {}).items():
            got = recap.get(host, {}).get("changed")
            check(got == want if isinstance(want, int) else bool(got),
                  "%s: %s changed=%s, expected %s" % (label, host, got, want))

    # Check mode first: it says what it would change and changes nothing.
    before = stores()
    rc, out, recap = playbook("converge.yml", "--check", "--diff", "-vvv")
    ok("converge --check", rc, out, recap, {"alpha": "some", "beta": "some"})
    check(recap.get("alpha", {}).get("changed") == 3, "converge --check: three tasks change")
    check(stores() == before, "converge --check changed the stores")
    check('"API_TOKEN": "********"' in out, "converge --check --diff: API_TOKEN not masked")

    # The converge, then again: the second run changes nothing.
    rc, out, recap = playbook("converge.yml", "--diff", "-vvv")
    ok("converge", rc, out, recap, {"alpha": 3, "beta": 3})
    check('"API_TOKEN": "********"' in out, "converge --diff: API_TOKEN not masked")
    converged = stores()
    for host, scratch in hosts.items():
        services = converged[host]
        check(sorted(services) == ["db", "web"], "%s: services %s" % (host, sorted(services)))
        web, db = services.get("web", {}), services.get("db", {})
        p = web.get("parameters", {})
        check(p.get("API_TOKEN") == SECRET and p.get("AppThrottle") == "2000" and
              p.get("AppRotateFiles") == "1" and p.get("FailureCommand") == "/bin/true" and
              p.get("AppParameters") == "--sleep 600000" and p.get("Application") == child and
              p.get("AppStdout") == scratch + "/logs/web.out.log" and
              p.get("AppStderr") == scratch + "/logs/web.err.log",
              "%s: web's parameters %s" % (host, p))
        check((web.get("display_name"), web.get("description"), web.get("start_type"),
               web.get("delayed_auto_start"), web.get("dependencies"),
               web.get("service_start_name"), web.get("running"), web.get("vemod")) ==
              ("Web " + host, "the web front of " + host, 2, True, ["db"], "LocalSystem",
               "SERVICE_RUNNING", host == "beta"), "%s: web's settings %s" % (host, web))
        check(web.get("recovery") == {"reset_seconds": 3600, "first": 1, "second": 3,
                                      "subsequent": 0}, "%s: web's recovery" % host)
        dp = db.get("parameters", {})
        check(dp.get("AppArgv", "").split("\n")[0] == "-c" and dp.get("AppProcessGroup") == "1"
              and db.get("running") == "SERVICE_RUNNING", "%s: db %s" % (host, db))
    rc, out, recap = playbook("converge.yml", "--diff")
    ok("converge, second run", rc, out, recap, {"alpha": 0, "beta": 0})

    # A value changed behind Ansible's back on beta alone: check mode finds it, masked, and
    # leaves it.
    beta_store = os.path.join(hosts["beta"], "store")
    vemo(vemoctl, beta_store, "param", "set", "web", "API_TOKEN", "drifted-" + SECRET)
    drifted = stores()
    rc, out, recap = playbook("converge.yml", "--check", "--diff")
    ok("converge --check after a drift", rc, out, recap, {"alpha": 0, "beta": 1})
    check('"API_TOKEN": "******** (changed)"' in out, "drift: the diff shows no masked change")
    check("drifted-" not in out, "drift: the drifted value is in the output")
    check(stores() == drifted, "drift: check mode changed the stores")
    rc, out, recap = playbook("converge.yml")
    ok("converge after a drift", rc, out, recap, {"alpha": 0, "beta": 1})
    check(vemo(vemoctl, beta_store, "param", "get", "web", "API_TOKEN").rstrip("\n") == SECRET,
          "drift: the value is not put back")

    # Every state's action and the failures, which the playbook asserts itself.
    rc, out, recap = playbook("actions.yml", "--diff", "-v")
    ok("actions", rc, out, recap)
    for host in hosts:
        check(recap.get(host, {}).get("ignored") == 2, "actions: %s ignored %s, expected the "
              "two failures" % (host, recap.get(host, {}).get("ignored")))
    check(SHOWN in out, "actions: the parameter with show_parameter_values is not shown")
    for host, scratch in hosts.items():
        hup = os.path.join(scratch, "db.hup")
        check(os.path.exists(hup), "%s: db got no reload signal" % host)

    with open(argv_log) as f:
        argv = f.read()
    check("param set --stdin -- web API_TOKEN" in argv, "beta: no parameter set through --stdin")
    check(SECRET not in argv and PASSWORD not in argv, "beta: a secret on vemoctl's command line")

    rc, out, recap = playbook("absent.yml")
    ok("absent", rc, out, recap, {"alpha": "some", "beta": "some"})
    check(all(not services for services in stores().values()), "absent: services are left")
    rc, out, recap = playbook("absent.yml")
    ok("absent, second run", rc, out, recap, {"alpha": 0, "beta": 0})


def cleanup(tmp, vemoctl):
    """Kills what a failed run left running."""
    for scratch in hosts_of(tmp).values():
        store = os.path.join(scratch, "store")
        if not os.path.isdir(store):
            continue
        for name in os.listdir(store):
            try:
                with open(os.path.join(store, name, "pid")) as f:
                    os.kill(int(f.read()), signal.SIGKILL)
            except (OSError, ValueError):
                pass


if __name__ == "__main__":
    main()
