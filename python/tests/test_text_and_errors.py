"""Text crosses the boundary whole, in both directions, and every failure is a VemoError
with the library's own message and code."""
import threading

import pytest

import vemo
from vemo import ErrorCode, VemoError


def test_a_str_name_reaches_the_library_whole(store):
    # Plain ctypes passed a str as a wide string, which the library read as its first
    # character: "webapp" became "w".
    vemo.install("w", "/bin/true")
    web = vemo.install("webapp", "/srv/bin/app", "--port 8080", "Web App", "serves")
    config = web.config()
    assert (config.name, config.exe_path, config.display_name, config.description) == (
        "webapp", "/srv/bin/app", "Web App", "serves")
    assert config.parameters["AppParameters"] == "--port 8080"
    vemo.remove("webapp")
    assert [s.name for s in vemo.services()] == ["w"]


def test_bytes_are_accepted_wherever_str_is(store):
    vemo.install(b"raw", b"/bin/true", b"-x", b"Raw", b"desc")
    vemo.set_param(b"raw", b"AppDirectory", b"/srv")
    assert vemo.get_param("raw", "AppDirectory") == "/srv"
    assert vemo.get_param(b"raw", b"AppDirectory") == "/srv"
    assert vemo.Service(b"raw").name == "raw"
    assert vemo.status(b"raw") == vemo.Status.STOPPED


def test_non_ascii_and_undecodable_text_round_trip(store):
    name = "dienst-größe-日本"
    svc = vemo.install(name, "/bin/true", description="café ☕")
    assert svc.config().description == "café ☕"
    assert [s.name for s in vemo.services()] == [name]
    # A value that is not UTF-8 comes back as surrogate escapes, which encode back to the
    # same bytes.
    svc.params["Blob"] = b"\xff\xfe-bytes"
    value = svc.params["Blob"]
    assert value.encode("utf-8", "surrogateescape") == b"\xff\xfe-bytes"
    svc.params["Again"] = value
    assert vemo.get_param(name, "Again") == value


@pytest.mark.parametrize("call", [
    lambda: vemo.install("bad\0name", "/bin/true"),
    lambda: vemo.install("svc", "/bin/tr\0ue"),
    lambda: vemo.set_param("svc", "AppStdout", "/tmp/a\0b"),
    lambda: vemo.Service("sv\0c"),
])
def test_a_nul_inside_text_is_refused_before_the_library_sees_it(store, call):
    vemo.install("svc", "/bin/true")
    before = vemo.get_config("svc")
    with pytest.raises(ValueError, match="NUL"):
        call()
    # Nothing was installed or changed under a cut name.
    assert [s.name for s in vemo.services()] == ["svc"]
    assert vemo.get_config("svc") == before


def test_text_of_another_type_is_a_type_error(store):
    with pytest.raises(TypeError):
        vemo.install(42, "/bin/true")


def test_argument_words_that_would_not_arrive_whole_are_refused(store):
    vemo.install("words", "/bin/echo", ["-n", "a", "b"])
    assert vemo.get_param("words", "AppParameters") == "-n a b"
    for bad in (["two words"], ["tab\there"], [""]):
        with pytest.raises(ValueError, match="one word"):
            vemo.install("bad", "/bin/echo", bad)
    assert not vemo.Service("bad").exists()


@pytest.mark.parametrize("call, code, message", [
    (lambda: vemo.start("ghost"), ErrorCode.NOT_FOUND, "service not found: ghost"),
    (lambda: vemo.install("dup", "/bin/true"), ErrorCode.ALREADY_EXISTS, None),
    (lambda: vemo.get_param("dup", "Missing"), ErrorCode.NOT_SET,
     "parameter not set: Missing"),
    (lambda: vemo.set_param("dup", "bad name!", "x"), ErrorCode.INVALID_ARGUMENT, None),
    (lambda: vemo.install("a/b", "/bin/true"), ErrorCode.INVALID_ARGUMENT, None),
    (lambda: vemo.pause("dup"), ErrorCode.WRONG_STATE, None),
    (lambda: vemo.resume("dup"), ErrorCode.WRONG_STATE, None),
    (lambda: vemo.set_account("dup", "someone-else"), ErrorCode.INVALID_ARGUMENT,
     "password required for someone-else"),
    (lambda: vemo.get_config("ghost"), ErrorCode.NOT_FOUND, None),
    (lambda: vemo.get_recovery("ghost"), ErrorCode.NOT_FOUND, None),
    (lambda: vemo.status("ghost"), ErrorCode.NOT_FOUND, None),
    (lambda: vemo.status_string("ghost"), ErrorCode.NOT_FOUND, None),
])
def test_failures_carry_the_librarys_message_and_code(store, call, code, message):
    vemo.install("dup", "/bin/true")
    with pytest.raises(VemoError) as caught:
        call()
    e = caught.value
    assert e.code == code, repr(e)
    assert e.function.startswith("vemo_")
    assert e.message and str(e) == e.message
    if message is not None:
        assert e.message == message
    # The library's own per-thread record says the same.
    assert vemo.last_error() == e.message
    assert vemo.last_error_code() == code


def test_an_empty_parameter_is_a_value_not_a_failure(store):
    svc = vemo.install("empty", "/bin/true")
    svc.params["Blank"] = ""
    assert svc.params["Blank"] == ""
    vemo.set_param("empty", "None", None)
    assert vemo.get_param("empty", "None") == ""


def test_set_error_takes_the_text_as_it_is_never_as_a_format(store):
    vemo.set_error("100% done: %s%n%x")
    assert vemo.last_error() == "100% done: %s%n%x"
    assert vemo.last_error_code() == ErrorCode.OTHER
    vemo.clear_error()
    assert (vemo.last_error(), vemo.last_error_code()) == ("", ErrorCode.NONE)


def test_each_thread_reads_its_own_failure(store):
    vemo.install("mine", "/bin/true")
    barrier = threading.Barrier(2)
    seen = {}

    def fail(key, call):
        barrier.wait()
        for _ in range(200):
            try:
                call()
            except VemoError as e:
                seen.setdefault(key, set()).add((e.code, e.message))

    threads = [
        threading.Thread(target=fail, args=("a", lambda: vemo.start("ghost-a"))),
        threading.Thread(target=fail, args=("b", lambda: vemo.get_param("mine", "Nope"))),
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen == {"a": {(ErrorCode.NOT_FOUND, "service not found: ghost-a")},
                    "b": {(ErrorCode.NOT_SET, "parameter not set: Nope")}}


def test_status_names_and_version():
    assert vemo.status_name(vemo.Status.RUNNING) == "SERVICE_RUNNING"
    assert vemo.status_name(99) == "UNKNOWN"
    assert vemo.version() == vemo.__version__
