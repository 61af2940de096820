"""The package's error, its enumerations and the dataclasses of the JSON reports."""

from __future__ import annotations

import enum
import json
from dataclasses import dataclass, field
from typing import Any, Dict, Optional, Tuple, Type, TypeVar, Union


class ErrorCode(enum.IntEnum):
    """The kinds of failure (``VEMO_ERR_*``), as ``vemo_last_error_code`` reports them."""

    NONE = 0
    INVALID_ARGUMENT = 1
    NOT_INITIALIZED = 2
    NOT_FOUND = 3
    ALREADY_EXISTS = 4
    NOT_SET = 5
    BUFFER_TOO_SMALL = 6
    WRONG_STATE = 7
    ACCESS = 8
    BAD_DATA = 9
    SYSTEM = 10
    OTHER = 11


class VemoError(Exception):
    """A call of libvemo failed.

    ``message`` is the library's own text (``vemo_last_error``), ``code`` its kind
    (an :class:`ErrorCode`, or the plain number for a kind this package does not know) and
    ``function`` the C function that failed. Tell failures apart by ``code``, never by the
    text.
    """

    def __init__(self, message: str, code: Union[ErrorCode, int] = ErrorCode.OTHER,
                 function: str = "") -> None:
        super().__init__(message)
        self.message = message
        self.code = code
        self.function = function

    def __repr__(self) -> str:
        code = self.code.name if isinstance(self.code, ErrorCode) else self.code
        return f"VemoError({self.message!r}, code={code}, function={self.function!r})"


_Known = TypeVar("_Known", bound=enum.IntEnum)


def _known(kind: Type[_Known], value: int) -> Union[_Known, int]:
    """value as a member of kind when it names one; any other number as it is."""
    try:
        return kind(value)
    except ValueError:
        return value


def error_code(value: int) -> Union[ErrorCode, int]:
    return _known(ErrorCode, value)


class Status(enum.IntEnum):
    """Service status codes (``VEMO_SERVICE_*``); ``UNKNOWN`` stands for any other value."""

    UNKNOWN = 0
    STOPPED = 1
    START_PENDING = 2
    STOP_PENDING = 3
    RUNNING = 4
    CONTINUE_PENDING = 5
    PAUSE_PENDING = 6
    PAUSED = 7


def status_of(value: int) -> Status:
    known = _known(Status, value)
    return known if isinstance(known, Status) else Status.UNKNOWN


class StartType(enum.IntEnum):
    """Start types (``VEMO_START_*``). Stored and reported only."""

    AUTO = 2
    MANUAL = 3
    DISABLED = 4


def start_type_of(value: int) -> Union[StartType, int]:
    """A known start type as :class:`StartType`; a hand-edited other number as it is."""
    return _known(StartType, value)


class RecoveryAction(enum.IntEnum):
    """Recovery actions. Stored and reported only: none is ever carried out."""

    NONE = 0
    RESTART = 1
    REBOOT = 2
    RUN_COMMAND = 3


def _action_of(value: int) -> Union[RecoveryAction, int]:
    return _known(RecoveryAction, value)


@dataclass(frozen=True)
class ServiceInfo:
    """One entry of the service list (``vemo_service_list_json``)."""

    name: str
    display_name: str = ""
    description: str = ""
    start_type: Union[StartType, int] = 0
    start_name: str = ""
    start_type_known: bool = False
    delayed_auto_start: bool = False
    dependencies: Tuple[str, ...] = ()
    status: Status = Status.UNKNOWN
    status_string: str = "UNKNOWN"

    @classmethod
    def from_json(cls, obj: Dict[str, Any]) -> "ServiceInfo":
        """Builds one from a decoded list entry; a member the report left out keeps its
        default."""
        return cls(
            name=obj["name"],
            display_name=obj.get("display_name", ""),
            description=obj.get("description", ""),
            start_type=start_type_of(obj.get("start_type", 0)),
            start_name=obj.get("start_name", ""),
            start_type_known=bool(obj.get("start_type_known", False)),
            delayed_auto_start=bool(obj.get("delayed_auto_start", False)),
            dependencies=tuple(obj.get("dependencies", ())),
            status=status_of(obj.get("status", 0)),
            status_string=obj.get("status_string", "UNKNOWN"),
        )


@dataclass(frozen=True)
class ServiceConfig:
    """The configuration of one service (``vemo_service_get_config_json``).

    ``exe_path`` is ``None`` when the service has no program file; ``parameters`` maps every
    named parameter to its value.
    """

    name: str
    display_name: str = ""
    description: str = ""
    service_start_name: str = ""
    dependencies: Tuple[str, ...] = ()
    delayed_auto_start: bool = False
    start_type: Union[StartType, int] = 0
    status: Status = Status.UNKNOWN
    status_string: str = "UNKNOWN"
    exe_path: Optional[str] = None
    parameters: Dict[str, str] = field(default_factory=dict)

    @classmethod
    def from_json(cls, obj: Dict[str, Any]) -> "ServiceConfig":
        """Builds one from a decoded configuration document."""
        return cls(
            name=obj["name"],
            display_name=obj.get("display_name", ""),
            description=obj.get("description", ""),
            service_start_name=obj.get("service_start_name", ""),
            dependencies=tuple(obj.get("dependencies", ())),
            delayed_auto_start=bool(obj.get("delayed_auto_start", False)),
            start_type=start_type_of(obj.get("start_type", 0)),
            status=status_of(obj.get("status", 0)),
            status_string=obj.get("status_string", "UNKNOWN"),
            exe_path=obj.get("exe_path"),
            parameters=dict(obj.get("parameters", {})),
        )


@dataclass(frozen=True)
class Recovery:
    """A service's recovery settings (``vemo_service_get_recovery_json``)."""

    first: Union[RecoveryAction, int] = RecoveryAction.NONE
    second: Union[RecoveryAction, int] = RecoveryAction.NONE
    subsequent: Union[RecoveryAction, int] = RecoveryAction.NONE
    reset_seconds: int = 0

    @classmethod
    def from_json(cls, obj: Dict[str, Any]) -> "Recovery":
        return cls(first=_action_of(obj.get("first", 0)),
                   second=_action_of(obj.get("second", 0)),
                   subsequent=_action_of(obj.get("subsequent", 0)),
                   reset_seconds=int(obj.get("reset_seconds", 0)))


def parse_json(document: bytes) -> Any:
    """Decodes a report; the library only writes valid UTF-8, so a failure is its fault."""
    try:
        return json.loads(document)
    except ValueError as e:
        raise VemoError(f"the library's report is not JSON: {e}", ErrorCode.BAD_DATA) from e
