"""Installation, parameters, settings and identity, as the reports show them back."""
import json

import pytest

import vemo
from vemo import ErrorCode, RecoveryAction, StartType, Status, VemoError


def test_an_installed_service_as_the_list_and_its_configuration_show_it(store):
    vemo.install("web", "/usr/bin/python3", "-m http.server 8080", "Web", "static files",
                 StartType.AUTO)
    [info] = vemo.services()
    assert info == vemo.ServiceInfo(
        name="web", display_name="Web", description="static files",
        start_type=StartType.AUTO, start_name="LocalSystem", start_type_known=True,
        delayed_auto_start=False, dependencies=(), status=Status.STOPPED,
        status_string="SERVICE_STOPPED")
    config = vemo.get_config("web")
    assert config.exe_path == "/usr/bin/python3"
    assert config.start_type is StartType.AUTO and config.status is Status.STOPPED
    assert config.parameters["Application"] == "/usr/bin/python3"
    # The dataclasses hold what the raw documents hold.
    assert json.loads(vemo.list_json())[0]["display_name"] == "Web"
    assert json.loads(vemo.config_json("web"))["parameters"] == config.parameters


def test_the_list_holds_every_service(store):
    names = {f"svc-{i}" for i in range(12)}
    for n in names:
        vemo.install(n, "/bin/true")
    assert {s.name for s in vemo.services()} == names
    for n in sorted(names)[:5]:
        vemo.Service(n).remove()
    assert {s.name for s in vemo.services()} == set(sorted(names)[5:])


def test_a_list_beyond_the_fronts_64_kib_is_still_read_whole(store):
    # 90 services with 1000-byte descriptions make a document of about 100 KiB, which the
    # front's per-thread buffer cannot hold: the package retries through the sized back end.
    for i in range(90):
        vemo.install(f"big-{i:03}", "/bin/true", description="d" * 1000)
    document = vemo.list_json()
    assert len(document) > 65536
    listed = vemo.services()
    assert sorted(s.name for s in listed) == [f"big-{i:03}" for i in range(90)]
    assert all(len(s.description) == 1000 for s in listed)


def test_a_configuration_beyond_64_kib_is_read_whole(store):
    svc = vemo.install("params", "/bin/true")
    for i in range(20):
        svc.params[f"P{i:02}"] = "v" * 4000
    config = svc.config()
    assert len(svc.config_json()) > 65536
    assert all(config.parameters[f"P{i:02}"] == "v" * 4000 for i in range(20))


def test_parameters_behave_as_a_mapping_backed_by_the_store(store):
    svc = vemo.install("map", "/bin/true")
    params = svc.params
    assert set(params) == {"Application", "AppParameters", "AppThrottle", "AppRotateFiles",
                           "AppRotateBytes"}
    params["AppDirectory"] = "/srv"
    assert params["AppDirectory"] == "/srv" and "AppDirectory" in params
    assert len(params) == 6
    # Another handle on the same name sees the same store.
    assert vemo.Service("map").params.get("AppDirectory") == "/srv"
    del params["AppDirectory"]
    assert "AppDirectory" not in params
    with pytest.raises(KeyError):
        params["AppDirectory"]
    with pytest.raises(KeyError):
        del params["AppDirectory"]
    assert params.get("AppDirectory", "none") == "none"
    params.update({"A": "1", "B": "2"})
    assert params.pop("A") == "1" and "A" not in params
    # A failure other than "not set" is no KeyError.
    with pytest.raises(VemoError) as caught:
        params["not a name!"]
    assert caught.value.code == ErrorCode.INVALID_ARGUMENT
    with pytest.raises(VemoError) as caught:
        vemo.Service("ghost").params["X"]
    assert caught.value.code == ErrorCode.NOT_FOUND


def test_settings_and_identity_are_reported_back(store):
    svc = vemo.install("settings", "/bin/true")
    svc.set_start_type(StartType.DISABLED)
    assert svc.delayed_start() is False
    svc.set_delayed_start(True)
    assert svc.delayed_start() is True and vemo.get_delayed_start("settings") is True
    svc.set_identity("Settings Service", "does settings")
    svc.set_dependencies(["db", "cache"])
    config = svc.config()
    assert config.start_type is StartType.DISABLED
    assert config.delayed_auto_start is True
    assert (config.display_name, config.description) == ("Settings Service", "does settings")
    assert config.dependencies == ("db", "cache")
    # Dependencies as one text, a line each; None clears them.
    svc.set_dependencies("a\r\n\nb\n")
    assert svc.config().dependencies == ("a", "b")
    svc.set_dependencies(None)
    assert svc.config().dependencies == ()
    with pytest.raises(ValueError):
        svc.set_dependencies(["two\nlines"])
    # A display name of None means the service's name; the description stays.
    svc.set_identity(None)
    assert (svc.config().display_name, svc.config().description) == ("settings",
                                                                     "does settings")
    with pytest.raises(VemoError) as caught:
        vemo.get_delayed_start("ghost")
    assert caught.value.code == ErrorCode.NOT_FOUND
    with pytest.raises(VemoError) as caught:
        svc.set_start_type(7)
    assert caught.value.code == ErrorCode.INVALID_ARGUMENT


def test_recovery_settings(store):
    svc = vemo.install("recover", "/bin/true")
    assert svc.recovery() == vemo.Recovery()
    svc.set_recovery(RecoveryAction.RESTART, RecoveryAction.RUN_COMMAND,
                     RecoveryAction.REBOOT, 600)
    r = svc.recovery()
    assert (r.first, r.second, r.subsequent, r.reset_seconds) == (
        RecoveryAction.RESTART, RecoveryAction.RUN_COMMAND, RecoveryAction.REBOOT, 600)
    assert isinstance(r.first, RecoveryAction)
    with pytest.raises(VemoError) as caught:
        svc.set_recovery(9, 0, 0, 0)
    assert caught.value.code == ErrorCode.INVALID_ARGUMENT
    assert svc.recovery() == r


def test_accounts_need_a_password_unless_well_known(store):
    svc = vemo.install("acct", "/bin/true")
    svc.set_account("LocalSystem")
    assert svc.config().service_start_name == "LocalSystem"
    with pytest.raises(VemoError) as caught:
        svc.set_account("svc-user")
    assert caught.value.message == "password required for svc-user"
    svc.set_account("svc-user", "s3cret")
    assert svc.config().service_start_name == "svc-user"
    assert "s3cret" not in svc.config_json()
    assert [s.start_name for s in vemo.services()] == ["svc-user"]


def test_remove_and_exists(store):
    svc = vemo.install("gone", "/bin/true")
    assert svc.exists()
    svc.remove()
    assert not svc.exists()
    with pytest.raises(VemoError) as caught:
        svc.remove()
    assert caught.value.code == ErrorCode.NOT_FOUND
    assert vemo.services() == []


def test_an_empty_store_lists_nothing_and_raises_nothing(store):
    assert vemo.services() == [] and vemo.list_json() == "[]"
