"""Read by mypy --strict (the python.typing test), never run: the public interface as a typed
caller uses it, so that a wrong or missing hint fails the check."""
from typing import Dict, List, Optional

import vemo


def typed_caller() -> None:
    svc: vemo.Service = vemo.install("web", b"/usr/bin/python3", ["-m", "http.server"],
                                     start_type=vemo.StartType.AUTO)
    svc.params["AppStdout"] = "/var/tmp/web.log"
    value: str = svc.params["AppStdout"]
    params: Dict[str, str] = dict(svc.params)
    status: vemo.Status = svc.status()
    infos: List[vemo.ServiceInfo] = vemo.services()
    config: vemo.ServiceConfig = vemo.get_config("web")
    exe: Optional[str] = config.exe_path
    recovery: vemo.Recovery = svc.recovery()
    svc.start(wait=0.5)
    svc.restart(timeout_ms=1000, wait=0)
    try:
        vemo.start("ghost")
    except vemo.VemoError as e:
        message: str = e.message
        print(message, e.code)
    with vemo.supervise("/bin/sleep", "1", env_extra={"A": "1"}) as run:
        running: bool = run.running
    result: int = run.wait(timeout=1.0)
    dispatch: vemo.Dispatch = svc.dispatch()
    code: int = dispatch.stop()
    exit_status: Optional[int] = vemo.reaper.exit_status(1)
    print(value, params, status, infos, exe, recovery, running, result, code, exit_status)
