"""The comparison logic of the vemo_service module: what it plans to change from vemoctl's
reports and a task's options, and what it masks."""
import importlib.util
import os

import pytest

pytest.importorskip("ansible.module_utils.basic", reason="ansible-core is not installed")

MODULE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ansible",
                      "ansible_collections", "vemo", "vemo", "plugins", "modules",
                      "vemo_service.py")
spec = importlib.util.spec_from_file_location("vemo_service", MODULE)
vs = importlib.util.module_from_spec(spec)
spec.loader.exec_module(vs)

SHOW = {
    "name": "web", "display_name": "Web", "description": "", "service_start_name": "LocalSystem",
    "dependencies": ["db"], "delayed_auto_start": False, "start_type": 3, "status": 1,
    "status_string": "SERVICE_STOPPED", "exe_path": "/bin/sleep",
    "parameters": {"AppParameters": "1000", "AppThrottle": "1500", "Application": "/usr/bin/env",
                   "AppStdout": "/var/log/web.log", "TOKEN": "abc"},
}
RECOVERY = {"reset_seconds": 60, "first": 1, "second": 3, "subsequent": 0}
NO_OPTIONS = {f: None for f in vs.CONFIG_FIELDS + ("executable", "args", "argv", "stdout_log",
                                                    "stderr_log", "process_group", "recovery",
                                                    "parameters")}


def plan(**options):
    current = vs.current_config(SHOW, RECOVERY)
    return vs.plan_changes(current, vs.desired_config(dict(NO_OPTIONS, **options)))


def test_current_config_reads_the_reports():
    c = vs.current_config(SHOW, RECOVERY)
    # Application wins over the exe_path of install; the option parameters leave "parameters".
    assert c["executable"] == "/usr/bin/env"
    assert c["args"] == "1000" and c["argv"] is None
    assert c["start_type"] == "manual" and c["account"] == "LocalSystem"
    assert c["recovery"] == {"first": "restart", "second": "command", "subsequent": "none",
                             "reset_seconds": 60}
    assert c["parameters"] == {"AppThrottle": "1500", "TOKEN": "abc"}
    argv = vs.current_config(dict(SHOW, parameters={"AppArgv": "-c\nprint(1)"}), RECOVERY)
    assert argv["argv"] == ["-c", "print(1)"] and argv["executable"] == "/bin/sleep"


@pytest.mark.parametrize("options, changes", [
    # What the service has already is no change, in whatever type YAML gives it.
    ({}, []),
    ({"display_name": "Web", "start_type": "manual", "dependencies": ["db"],
      "executable": "/usr/bin/env", "args": "1000", "stdout_log": "/var/log/web.log",
      "process_group": False, "recovery": {"first": "restart", "reset_seconds": 60},
      "parameters": {"AppThrottle": 1500, "TOKEN": "abc\n"}}, []),
    ({"display_name": "Web 2", "delayed_start": True},
     [("config", "display_name", "Web 2"), ("config", "delayed_start", True)]),
    ({"dependencies": []}, [("config", "dependencies", [])]),
    ({"recovery": {"second": "restart", "reset_seconds": 0}},
     [("recovery", "second", "restart"), ("recovery", "reset_seconds", 0)]),
    ({"executable": "/bin/sleep"}, [("param", "Application", "/bin/sleep")]),
    # argv replaces the string; the string given again drops argv.
    ({"argv": ["-c", "a b"]}, [("param", "AppArgv", "-c\na b")]),
    ({"args": ""}, [("param", "AppParameters", "")]),
    ({"stdout_log": ""}, [("param", "AppStdout", None)]),
    ({"stderr_log": "/var/log/web.log"}, [("param", "AppStderr", "/var/log/web.log")]),
    ({"process_group": True}, [("param", "AppProcessGroup", "1")]),
    ({"parameters": {"TOKEN": None, "NEW": True, "GONE": None}},
     [("param", "NEW", "1"), ("param", "TOKEN", None)]),
])
def test_plan(options, changes):
    assert plan(**options) == changes


def test_args_given_again_drops_argv():
    show = dict(SHOW, parameters={"AppArgv": "-c\nx", "AppParameters": "1000"})
    current = vs.current_config(show, RECOVERY)
    want = vs.desired_config(dict(NO_OPTIONS, args="1000"))
    assert vs.plan_changes(current, want) == [("param", "AppArgv", None)]


def test_a_new_service_gets_everything_given():
    want = vs.desired_config(dict(NO_OPTIONS, executable="/bin/sleep", start_type="manual",
                                  parameters={"K": "v"}))
    changes = vs.plan_changes(None, want)
    assert ("config", "start_type", "manual") in changes and ("param", "K", "v") in changes
    after = vs.apply_to_config(None, changes)
    assert after["parameters"]["K"] == "v" and after["executable"] == "/bin/sleep"


@pytest.mark.parametrize("argv, fault", [
    (["a", "b c"], None),
    (["a\nb"], "line feed"),
    (["a", ""], "empty"),
    (["a\r"], "carriage return"),
    (["x"] * 63, "at most 62"),
])
def test_check_argv(argv, fault):
    reason = vs.check_argv(argv)
    assert (reason is None) if fault is None else (fault in reason)


def test_masked_hides_values_and_tells_changes_apart():
    before = {"parameters": {"SAME": "s1", "CHANGED": "old", "GONE": "g"}}
    after = {"parameters": {"SAME": "s1", "CHANGED": "new", "ADDED": "a"}}
    b, a = vs.masked(before, after)
    assert b["parameters"] == {"SAME": vs.MASK, "CHANGED": vs.MASK, "GONE": vs.MASK}
    assert a["parameters"] == {"SAME": vs.MASK, "CHANGED": vs.MASK_CHANGED, "ADDED": vs.MASK}
    assert before["parameters"]["SAME"] == "s1"  # the inputs are left as they are
    b, a = vs.masked(before, after, reveal={"CHANGED"})
    assert b["parameters"]["CHANGED"] == "old" and a["parameters"]["CHANGED"] == "new"
    assert a["parameters"]["SAME"] == vs.MASK
    assert vs.masked(None, {}) == ({}, {})


@pytest.mark.parametrize("state, status, verbs, after", [
    ("started", "stopped", ["start"], "running"),
    ("started", "running", [], "running"),
    ("started", "paused", ["continue"], "running"),
    ("stopped", "running", ["stop"], "stopped"),
    ("stopped", "paused", ["stop"], "stopped"),
    ("stopped", "stopped", [], "stopped"),
    ("restarted", "stopped", ["restart"], "running"),
    ("reloaded", "running", ["reload"], "running"),
    ("reloaded", "stopped", ["start"], "running"),
    ("present", "running", [], "running"),
])
def test_state_actions(state, status, verbs, after):
    assert vs.state_actions(state, status) == (verbs, after)
